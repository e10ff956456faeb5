// The update check against a local HTTP server on 127.0.0.1 that the test runs in-process: the
// version file newer, the same, older, malformed, empty, too large, not UTF-8, slower than the
// time-out, and no server at all; the once-a-day rule under the test's clock; the alert's buttons,
// suppression, help and second attempts through a fake alert port; and the browser opener started
// without a shell.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/app/UpdateCheck.h"
#include "engine/platform/OpenURL.h"
#include "testing/LocalHttpServer.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;

class FakeAlerts : public UpdateAlertPort {
 public:
  std::vector<std::string> shown;  // messages of update alerts
  std::vector<std::string> failures;
  std::function<void(Closed)> closed;
  std::function<void()> help;
  bool open = false;
  bool tick = false;
  bool hasHelp = false;

  void showUpdateAlert(const Alert& alert, std::function<void(Closed)> onClosed, std::function<void()> onHelp) override {
    shown.push_back(alert.message);
    hasHelp = alert.hasHelp;
    closed = std::move(onClosed);
    help = std::move(onHelp);
    open = true;
  }
  void closeUpdateAlert() override { press(Button::kNone); }
  void showFailureAlert(const std::string& message, const std::string&) override { failures.push_back(message); }
  void press(Button button) {
    if (!open) return;
    open = false;
    closed(Closed{button, tick});
  }
};

constexpr double kNow = 1'765'800'000.0;  // a wall-clock time in seconds

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() : settings(dir / "settings") {}

  std::unique_ptr<UpdateCheck> makeCheck(std::chrono::milliseconds totalTimeout = 20s) {
    UpdateCheck::Ports ports;
    ports.fetch = [this, totalTimeout](const std::string& address) {
      ++fetches;
      HttpGetOptions options;
      options.totalTimeout = totalTimeout;
      options.maxBodyBytes = UpdateCheck::kLargestVersionFile;
      return httpGet(address, options);
    };
    ports.open = [this](const std::string& address) {
      std::lock_guard lock(openedMutex);
      opened.push_back(address);
      return openWorks;
    };
    ports.now = [this] { return now; };
    ports.alerts = &alerts;
    return std::make_unique<UpdateCheck>(loop, settings, ports);
  }
  // The check's queue and the main loop, until both are idle.
  void settle(UpdateCheck& check) {
    for (int i = 0; i < 4; ++i) {
      check.drain();
      loop.after(std::chrono::nanoseconds(0), [this] { loop.quit(0); });  // after the timers due now
      loop.run();
    }
  }
  void advance(UpdateCheck& check, std::chrono::milliseconds by) {
    clock.advanceMs(static_cast<double>(by.count()));
    loop.clockChanged();
    settle(check);
  }
  // The lines the check wrote after "docheck".
  std::vector<std::string> resultLines() const {
    std::vector<std::string> out;
    bool after = false;
    for (const std::string& line : log.lines()) {
      if (line == "updatecheck: docheck") after = true;
      else if (after && line.rfind("updatecheck:", 0) == 0) out.push_back(line);
    }
    return out;
  }

  testing::TempDir dir;
  Settings settings;
  testing::LogCapture log;
  testing::FakeClock clock;
  MainLoop loop;
  LocalHttpServer server;
  FakeAlerts alerts;
  std::atomic<int> fetches{0};
  std::mutex openedMutex;
  std::vector<std::string> opened;
  bool openWorks = true;
  double now = kNow;
};

TEST_F(UpdateCheckTest, VersionFilesFromTheServer) {
  const std::string kWillNot = "updatecheck: will NOT show dialog";
  const std::string kSameOrLower = "updatecheck: version from online file is same or lower than current version";
  const struct {
    const char* name;
    LocalHttpServer::Answer answer;
    std::vector<std::string> lines;
    bool alert;
  } cases[] = {
      {"newer", {200, "2.3 http://127.0.0.1/download/Tolvane-2.3.tar.gz\n"}, {"updatecheck: will show dialog"}, true},
      {"newer with more words", {200, "v2.4 https://example.invalid/dl rest ignored"}, {"updatecheck: will show dialog"}, true},
      {"same", {200, "2.2 http://127.0.0.1/dl"}, {kSameOrLower, kWillNot}, false},
      {"older", {200, "2.10 http://127.0.0.1/dl"}, {kSameOrLower, kWillNot}, false},  // 2.10 reads 2.1
      {"one word", {200, "2.3"}, {"updatecheck: contents of version txt file does not contain enough elements"}, false},
      {"empty", {200, ""}, {"updatecheck: contents of version txt file does not contain enough elements"}, false},
      {"malformed version", {200, "latest http://127.0.0.1/dl"},
       {"updatecheck: version txt file does not begin with a version number; ignored"}, false},
      {"not a web address", {200, "9.9 file:///etc/passwd"},
       {"updatecheck: download address in version txt file is not an http or https address; ignored"}, false},
      {"not UTF-8", {200, "2.3 http://127.0.0.1/\xff\xfe"}, {"updatecheck: failed to get contents of version txt file"}, false},
      {"huge", {200, "2.3 http://127.0.0.1/" + std::string(1 << 20, 'a')},
       {"updatecheck: version txt file is larger than 4096 bytes; ignored"}, false},
      {"not found", {404, "2.3 http://127.0.0.1/dl"}, {"updatecheck: failed to connect to version txt file (status: 404)"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/version.txt", c.answer);
    settings.setString(UpdateCheck::kVersionFileAddressKey, server.address("/version.txt"));
    settings.remove(UpdateCheck::kLastCheckKey);
    log.clear();
    alerts.shown.clear();
    auto check = makeCheck();
    check->start();
    settle(*check);
    EXPECT_EQ(resultLines(), c.lines);
    EXPECT_EQ(alerts.shown.size(), c.alert ? 1u : 0u);
    // The date is stored before the request, whatever the answer.
    EXPECT_EQ(settings.getDouble(UpdateCheck::kLastCheckKey), std::optional<double>(kNow));
  }
}

TEST_F(UpdateCheckTest, ASlowServerOrNoServerEndsTheCheckWithOneLine) {
  // Slower than the time-out: the check gives up after it; start() itself returned at once.
  settings.setString(UpdateCheck::kVersionFileAddressKey, server.address("/slow"));
  auto slow = makeCheck(300ms);
  slow->start();
  settle(*slow);
  std::vector<std::string> lines = resultLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("updatecheck: failed to connect to version txt file (status: 0)", 0), 0u) << lines[0];
  EXPECT_TRUE(alerts.shown.empty());

  // Nothing listens on the port any more.
  int port = 0;
  {
    LocalHttpServer gone;
    port = std::stoi(gone.address("").substr(17));
  }
  settings.remove(UpdateCheck::kLastCheckKey);
  settings.setString(UpdateCheck::kVersionFileAddressKey, "http://127.0.0.1:" + std::to_string(port) + "/version.txt");
  log.clear();
  auto unreachable = makeCheck();
  unreachable->start();
  settle(*unreachable);
  lines = resultLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("updatecheck: failed to connect to version txt file (status: 0)", 0), 0u) << lines[0];
}

TEST_F(UpdateCheckTest, OnceADayAndOffWithoutAnAddress) {
  // No address: off, said once, nothing fetched.
  auto off = makeCheck();
  off->start();
  settle(*off);
  EXPECT_EQ(log.count("updatecheck: off, no version file address is set (setting \"updateVersionFileAddress\")"), 1u);
  EXPECT_EQ(fetches.load(), 0);

  server.set("/version.txt", {200, "2.2 http://127.0.0.1/dl"});
  settings.setString(UpdateCheck::kVersionFileAddressKey, server.address("/version.txt"));
  const struct {
    std::optional<double> lastCheck;
    bool checks;
  } cases[] = {
      {std::nullopt, true},
      {kNow - 86400.0, false},  // exactly a day: not yet
      {kNow - 86401.0, true},
      {kNow - 10.0, false},
      {kNow + 3600.0, false},  // a date in the future (the clock was set back)
  };
  for (const auto& c : cases) {
    if (c.lastCheck)
      settings.setDouble(UpdateCheck::kLastCheckKey, *c.lastCheck);
    else
      settings.remove(UpdateCheck::kLastCheckKey);
    log.clear();
    const int before = fetches.load();
    auto check = makeCheck();
    check->start();
    settle(*check);
    EXPECT_EQ(fetches.load() - before, c.checks ? 1 : 0) << (c.lastCheck ? *c.lastCheck - kNow : 0);
    if (!c.lastCheck) {
      EXPECT_TRUE(log.contains("updatecheck: no previous date stored, do check"));
    }
    EXPECT_EQ(settings.getDouble(UpdateCheck::kLastCheckKey), c.checks ? std::optional<double>(kNow) : c.lastCheck);
  }
  EXPECT_TRUE(log.contains("updatecheck: seconds since previous check ("));
}

TEST_F(UpdateCheckTest, SuppressionDownloadAndSecondAttempts) {
  server.set("/version.txt", {200, "2.3 http://127.0.0.1/dl/Tolvane-2.3\n"});
  settings.setString(UpdateCheck::kVersionFileAddressKey, server.address("/version.txt"));
  settings.setString(UpdateCheck::kChangelogAddressKey, "https://example.invalid/changelog");

  // Ticked and "Not Now": the version is stored and nothing opened.
  auto first = makeCheck();
  first->start();
  settle(*first);
  ASSERT_EQ(alerts.shown, (std::vector<std::string>{"There is a new version of Tolvane available (2.3)"}));
  EXPECT_TRUE(alerts.hasHelp);
  alerts.tick = true;
  alerts.press(UpdateAlertPort::Button::kNotNow);
  settle(*first);
  EXPECT_EQ(settings.getString(UpdateCheck::kSuppressedVersionKey), std::optional<std::string>("2.3"));
  EXPECT_TRUE(opened.empty());

  // The same version the next day: no alert. A newer one: shown again.
  now += 2 * 86400.0;
  settings.remove(UpdateCheck::kLastCheckKey);
  auto second = makeCheck();
  second->start();
  settle(*second);
  EXPECT_TRUE(log.contains("updatecheck: version from online file is same as suppressed version"));
  EXPECT_EQ(alerts.shown.size(), 1u);
  server.set("/version.txt", {200, "2.4 http://127.0.0.1/dl/Tolvane-2.4\r\n"});
  settings.remove(UpdateCheck::kLastCheckKey);
  auto third = makeCheck();
  third->start();
  settle(*third);
  ASSERT_EQ(alerts.shown.size(), 2u);

  // "Download": the address without its line break; opening fails twice: a second attempt after a
  // second, then the failure alert.
  alerts.tick = false;
  openWorks = false;
  alerts.press(UpdateAlertPort::Button::kDownload);
  settle(*third);
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1/dl/Tolvane-2.4"}));
  advance(*third, 999ms);
  EXPECT_EQ(opened.size(), 1u);
  advance(*third, 1ms);
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(alerts.failures, (std::vector<std::string>{"Could not download new version"}));

  // Help that cannot open the changelog: the alert closes (the ticked box is stored), a second
  // attempt a second later, the failure alert, and the update alert again.
  opened.clear();
  alerts.failures.clear();
  settle(*third);
  alerts.shown.clear();
  third.reset();
  settings.remove(UpdateCheck::kLastCheckKey);
  settings.remove(UpdateCheck::kSuppressedVersionKey);
  auto fourth = makeCheck();
  fourth->start();
  settle(*fourth);
  ASSERT_EQ(alerts.shown.size(), 1u);
  alerts.tick = true;
  alerts.help();
  settle(*fourth);
  EXPECT_FALSE(alerts.open);
  EXPECT_EQ(settings.getString(UpdateCheck::kSuppressedVersionKey), std::optional<std::string>("2.4"));
  advance(*fourth, 1s);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/changelog", "https://example.invalid/changelog"}));
  EXPECT_EQ(alerts.failures, (std::vector<std::string>{"Could not open changelog"}));
  EXPECT_EQ(alerts.shown.size(), 2u);
  EXPECT_TRUE(alerts.open);

  // Help that works leaves the alert open.
  openWorks = true;
  alerts.help();
  settle(*fourth);
  EXPECT_TRUE(alerts.open);
}

TEST(OpenURLTest, StartsTheProgramWithoutAShellAndOnlyForWebAddresses) {
  testing::TempDir dir;
  // A stand-in for xdg-open that writes its arguments, one a line.
  const std::filesystem::path out = dir / "arguments";
  const std::filesystem::path program =
      dir.write("opener", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  OpenURLOptions options;
  options.program = program.string();
  options.wait = 60s;
  // Shell syntax in the address reaches the program as one plain argument.
  const std::string address = "http://127.0.0.1/a;touch${IFS}x`id`$(id)|&";
  ASSERT_TRUE(openURLInBrowser(address, options));
  std::ifstream in(out);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{address}));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "http://", "-h",
                              "http://host/a b", "http://host/\n"}) {
    EXPECT_FALSE(openURLInBrowser(refused, options)) << refused;
  }
  options.program = "false";
  EXPECT_FALSE(openURLInBrowser("https://example.invalid/", options));
  options.program = (dir / "no-such-program").string();
  EXPECT_FALSE(openURLInBrowser("https://example.invalid/", options));
}

}  // namespace
}  // namespace tolvane
