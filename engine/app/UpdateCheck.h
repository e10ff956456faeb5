#pragma once
// The update notice. At start the engine asks once whether a newer Tolvane exists: when the last
// check ("lastCheck" in the settings) is more than a day old, it fetches a small version file
// ("<version> <download address>", UTF-8, words separated by single blanks) and, when the version
// there is newer than the engine's and is not the one the user chose to ignore
// ("suppressedVersion"), shows the update alert: Download, Not Now, "Don't show again for this
// version", and a help button that opens the changelog page.
//
// The two addresses are settings (kVersionFileAddressKey, kChangelogAddressKey); the engine names no
// server of its own. Without a version-file address the check is off and says so once in the log.
// Only http and https addresses are fetched or opened.
//
// Threads: start(), the decision, the alerts and the second attempts run on the main loop. The
// fetch and the browser openings block, on the check's own serial queue "UpdateCheck" (bounded
// by the fetch's time-outs), so neither start-up nor the render loop waits for the network.
// The owner keeps the check; its destructor waits for work under way on its queue.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/platform/HttpGet.h"
#include "engine/platform/MainLoop.h"
#include "engine/platform/SerialQueue.h"
#include "engine/platform/Settings.h"
#include "tolvane_generated/Version.h"

namespace tolvane {

// The update alert and the failure alert, as windows. Main thread.
class UpdateAlertPort {
 public:
  enum class Button { kDownload, kNotNow, kNone };
  struct Closed {
    Button button = Button::kNone;
    bool suppress = false;  // "Don't show again for this version" was ticked
  };
  struct Alert {
    std::string message;
    bool hasHelp = false;  // a help button (a changelog address is set)
  };
  virtual ~UpdateAlertPort() = default;
  // Shows the update alert; closed runs once when it closes (a button, the window's close box, or
  // closeUpdateAlert()); help runs each time the help button is pressed.
  virtual void showUpdateAlert(const Alert& alert, std::function<void(Closed)> closed, std::function<void()> help) = 0;
  // Closes the update alert without a button (its suppression box still counts).
  virtual void closeUpdateAlert() = 0;
  // A message with one OK button.
  virtual void showFailureAlert(const std::string& message, const std::string& text) = 0;
};

class UpdateCheck {
 public:
  // The engine's own version, as it announces it.
  static constexpr const char* kOwnVersion = generated::kVersionTag;
  static constexpr const char* kLastCheckKey = "lastCheck";                  // seconds since 1970
  static constexpr const char* kSuppressedVersionKey = "suppressedVersion";
  static constexpr const char* kVersionFileAddressKey = "updateVersionFileAddress";
  static constexpr const char* kChangelogAddressKey = "updateChangelogAddress";
  static constexpr double kCheckIntervalSeconds = 86400.0;
  static constexpr std::chrono::seconds kRetryDelay{1};
  // The version file's largest accepted size.
  static constexpr size_t kLargestVersionFile = 4096;

  struct Ports {
    // Blocking fetch of the version file (the check's queue). Default: httpGet with time-outs.
    std::function<HttpGetResult(const std::string& address)> fetch;
    // Blocking opening in the browser (the check's queue); true when opened. Default: xdg-open.
    std::function<bool(const std::string& address)> open;
    // Wall-clock seconds since 1970 (main thread). Default: the system clock.
    std::function<double()> now;
    UpdateAlertPort* alerts = nullptr;  // not owned; without one no alert is shown (logged)
  };

  UpdateCheck(MainLoop& mainLoop, Settings& settings, Ports ports);
  ~UpdateCheck();
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;

  // Reads the settings and, when shouldCheck() says so, starts the check. Main thread, once.
  void start();

  bool shouldCheck();
  bool longerThanADayAgo(double dateSeconds);
  // The version word read as the engine compares versions: its leading number as a float
  // ("v" first removed); 0 when there is none.
  static float versionNumber(const std::string& version);
  // The version file's words, or the log line that says why it is not usable.
  struct VersionFile {
    std::string version;
    std::string address;
  };
  static std::optional<VersionFile> parseVersionFile(const HttpGetResult& answer, std::string* why);

  // Waits until the work queued on the check's queue so far has run (tests).
  bool drain();
  // The version file read last (main thread; tests).
  const std::string& currentCheckVersion() const { return currentCheckVersion_; }

 private:
  void doCheck();
  void processResult();
  void showDialog();
  void alertShowHelp();
  void urlRetry(const std::string& address);
  void urlRetry2(const std::string& address);
  // Opens the address on the check's queue; done(opened) runs on the main loop.
  void openAsync(const std::string& address, std::function<void(bool)> done);

  MainLoop& mainLoop_;
  Settings& settings_;
  Ports ports_;
  std::string lastSuppressedVersion_;
  std::optional<double> lastCheck_;
  std::string currentCheckVersion_;
  std::string currentCheckURL_;
  std::string changelogAddress_;
  // Work posted to the main loop and timers check this before touching the check.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace tolvane
