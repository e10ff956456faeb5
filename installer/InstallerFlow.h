#pragma once
// TolvaneInstaller's pages and install steps, without a window: the wizard (Wizard.h) draws the
// state kept here and calls the button operations; the headless driver (runHeadless) answers
// with fixed choices, and the tests drive it step by step.
//
// Pages run in a fixed row: welcome, licence agreement, User Library, install, done. The flow
// finds the User Library through Live's "Library.cfg" (getLiveUserLib), waits for it while its
// volume is not mounted, backs up and trashes an earlier suite folder, installs the fonts,
// unpacks the bundled archives (ZipArchive.h), hides the engine bundle and verifies the result.
//
// Where things go on Linux (InstallerPaths::fromEnvironment):
//   suite "Tolvane"        the User Library (from Library.cfg; -prefsdir names Live's
//                          preferences folder when Live runs under a compatibility layer)
//   fonts                  $XDG_DATA_HOME/fonts, then `fc-cache` on that folder
//   tLiveSetTool           ~/Applications/Tolvane, with a .desktop entry in
//                          $XDG_DATA_HOME/applications
//   example shaders        /usr/local/share/Tolvane when it can be made writable, else the
//                          documents folder's Tolvane (XDG documents folder, ~/Documents)
//   replaced items         the freedesktop Trash ($XDG_DATA_HOME/Trash)
//
// The suite archive is unpacked into a staging folder in the User Library before anything else
// changes (before an earlier suite folder goes to the Trash, before the fonts), and moved into
// place once every entry is written and checked: a suite that does not unpack leaves the
// earlier installation, and its backup, as they were.
//
// Contract: main thread only; every step is synchronous. A fatal error (fatalMessage, with
// fatalDetail naming what failed) ends the installation: no later step of the page or of the
// install runs, and the only way on is to quit. Nothing is rolled back.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/ZipUnpack.h"
#include "tolvane_generated/Version.h"

namespace tolvane::installer {

// The version the welcome page shows ("v2.2").
inline constexpr const char* kVersionText = generated::kVersionTag;

// Fatal messages, shown in a sheet with one "Quit" button.
inline constexpr const char* kFatalBundleCorrupt =
    "Installer bundle corrupt, please dowload the installer again or contact support.";
inline constexpr const char* kFatalNoLiveApp = "Installer can be run only through the provided Live Set";
inline constexpr const char* kFatalNoUserLibrary = "Couldn't get user library path.";
inline constexpr const char* kFatalBackup =
    "Couldn't make automatic backup of the current installation.\n\nPlease backup and delete Tolvane folder from "
    "the user library and run the installer again.";
inline constexpr const char* kFatalTrash = "Couldn't move Tolvane folder to trash.";
inline constexpr const char* kFatalStillThere = "Old Tolvane folder still presists, aborting.";
inline constexpr const char* kFatalApplications = "Could not access /Applications folder, aborting.";
inline constexpr const char* kFatalUtilities = "Could not install utilities, aborting.";
inline constexpr const char* kFatalSharedData = "Could not access shared user data, aborting.";
inline constexpr const char* kFatalUserFiles = "Could not install user files, aborting.";
inline constexpr const char* kFatalHide = "Install failed";
inline constexpr const char* kFatalVerify = "Install failed to verify, aborting.";
inline constexpr const char* kFatalUnknownState =
    "The installer reached an unkown state, please try restarting the installer.\nIf the problem persists, "
    "please contact support.";

// Texts of the sheets and the User Library page.
inline constexpr const char* kEarlierInstallationMessage = "Previous installation of Tolvane must be deleted.";
inline constexpr const char* kBackupCheckTitle =
    "Make a zip backup of the current Tolvane folder.\nBackups are located in the user library folder.";
inline constexpr const char* kLibraryUnavailableMessage = "User Library is currently not available";
inline constexpr const char* kLibraryUnavailableInfo =
    "If you are using external or network drive please make sure that it is connected.\nOnce it's connected the "
    "installation will proceed.";
inline constexpr const char* kWaitingText = "Status: Waiting for the volume to become available...";
inline constexpr const char* kLibraryAvailableText = "User library available, click next to proceed";
inline constexpr double kLibraryPollSeconds = 5.0;

// The demo set below the "app" folder prefix.
inline constexpr const char* kDemoSetName = "Tolvane Basic Demo Project/Tolvane Basic Demo.als";

// Where the installer reads and writes. fromEnvironment fills it for the current user; tests
// point every folder into a temporary home.
struct InstallerPaths {
  std::filesystem::path home;
  std::filesystem::path resources;           // the installer's bundle resources
  std::filesystem::path fontsFolder;         // the user's fonts
  std::filesystem::path applicationsFolder;  // the user's applications; the tool goes to "Tolvane" in it
  std::filesystem::path desktopEntries;      // .desktop files of the user's applications
  std::filesystem::path sharedFolder;        // data shared by all users; the shaders go to "Tolvane" in it
  std::filesystem::path documentsFolder;     // the user's documents (the shaders' fallback)
  std::filesystem::path trash;               // the freedesktop home trash
  std::string fontCacheTool = "fc-cache";    // run on the fonts folder after fonts were copied
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  UnpackLimits unpackLimits;                 // sizes and free space every archive is held to

  static InstallerPaths fromEnvironment(const std::filesystem::path& resources);
};

// Command-line options: "-liveapp <path>", "-app <folder prefix>" and, on Linux, "-prefsdir
// <Live's preferences folder>".
struct InstallerOptions {
  std::optional<std::string> liveapp;
  std::optional<std::string> app;
  std::optional<std::string> prefsdir;
};

enum class Page { initial, welcome, license, settings, doInstall, postInstall };

class TolvaneInstallerViewController {
 public:
  TolvaneInstallerViewController(InstallerPaths paths, InstallerOptions options);

  // Called with a short status text before each install step (the wizard redraws on it).
  void setProgressListener(std::function<void(const std::string&)> listener) { progress_ = std::move(listener); }

  // --- events of the window ---
  // The window definition is loaded: check the bundle, show the welcome page.
  void viewDidLoad();
  void welcomeButton();           // to the agreement page
  void licenseAcceptedButton();   // to the User Library page
  // The "User Library is currently not available" sheet was dismissed: the 5-second poll starts.
  void libraryUnavailableSheetDismissed();
  // One tick of the poll (every kLibraryPollSeconds while waitingForLibrary()).
  void userLibraryTimerTick();
  void beginInstallButton();      // Next: to the install page
  // The earlier-installation sheet's answer: "Continue" (true) or "Quit", with the check box.
  void earlierInstallationAnswer(bool continueInstall, bool makeBackup);
  // Runs work queued for after a sheet has gone (the install after the earlier installation).
  void runQueuedWork();
  void setOpenDemoSetChecked(bool on) { demoSetCheckOn_ = on && demoSetCheckEnabled_; }
  // Finish: opens the demo set when the check box is on, then asks to quit.
  void installDoneButton();
  // Any page not in the row (a programming error of a window).
  void unknownStateReached();

  // --- state the window shows ---
  Page page() const { return page_; }
  const std::optional<std::string>& fatalMessage() const { return fatal_; }
  // What failed, under the fatal message (the archive and entry of a failed unpack), or empty.
  const std::string& fatalDetail() const { return fatalDetail_; }
  bool quitRequested() const { return quit_; }
  bool resourcesLoaded() const { return resourcesLoaded_; }
  const std::string& licenseText() const { return licenseText_; }
  const std::string& welcomeVersionString() const { return welcomeVersionString_; }
  const std::string& settingsInfoText() const { return settingsInfoText_; }
  const std::string& settingsUserLibLabel() const { return settingsUserLibLabel_; }
  bool settingsNextEnabled() const { return settingsNextEnabled_; }
  bool settingsIndicatorRunning() const { return libraryUnavailableSheet_ || waiting_; }
  bool libraryUnavailableSheetShown() const { return libraryUnavailableSheet_; }
  bool waitingForLibrary() const { return waiting_; }
  bool earlierInstallationSheetShown() const { return earlierInstallationSheet_; }
  bool installing() const { return installing_; }
  bool demoSetCheckEnabled() const { return demoSetCheckEnabled_; }
  bool demoSetCheckHidden() const { return !demoSetCheckEnabled_; }
  bool demoSetCheckOn() const { return demoSetCheckOn_; }
  const std::string& userLibPath() const { return userLibPath_; }
  const std::string& demoSetPath() const { return demoSetPath_; }
  // The process that opened the demo set, or -1.
  pid_t demoSetProcess() const { return demoSetProcess_; }

  // --- steps (each returns success; also called by the tests) ---
  bool checkAndLoadResources();
  bool setUserLibUsingLiveApp(const std::string& liveAppPath);
  bool installFontList(const std::vector<std::string>& names);
  bool makeZipBackup();
  bool moveToTrash(const std::filesystem::path& item);
  bool decompressResource(const std::string& name, const std::filesystem::path& folder);
  bool hideApp(const std::filesystem::path& suiteFolder);
  bool checkInstall(const std::filesystem::path& suiteFolder);
  bool openDemoSet();
  // The Live version of a Live executable or application bundle path ("CFBundleVersion" of the
  // bundle's Contents/Info.plist up to the first blank), or nothing.
  static std::optional<std::string> liveVersionOfApp(const std::string& liveAppPath);
  // "TolvaneBackup-yyyy-MM-dd(HHmmss).zip" for the local time.
  static std::string backupFileName(std::time_t when);

 private:
  void showPage(Page page);
  void viewDidAppear();
  void welcomeViewAppeared();
  void settingsViewAppeared();
  void doInstallViewAppeared();
  void waitForUserLibraryAndProceedToInstall();
  void startInstall();
  void installTo(const std::filesystem::path& suiteFolder);
  void endInstall();
  void enableOpenDemoSetUI(bool enable);
  void terminateAppWithAlertSheet(const std::string& message, const std::string& detail = {});
  bool stageSuite();
  void writeDesktopEntry(const std::filesystem::path& toolsFolder);
  void updateFontCache();
  void step(const std::string& status);

  InstallerPaths paths_;
  InstallerOptions options_;
  std::function<void(const std::string&)> progress_;

  Page page_ = Page::initial;
  std::optional<std::string> fatal_;
  std::string fatalDetail_;
  std::string unpackFailure_;  // the last failed unpack, for the fatal sheet
  std::unique_ptr<StagedUnpack> stagedSuite_;
  bool quit_ = false;
  bool resourcesLoaded_ = false;
  std::string licenseText_;
  std::string welcomeVersionString_;
  std::string settingsInfoText_;
  std::string settingsUserLibLabel_;
  bool settingsNextEnabled_ = false;
  bool libraryUnavailableSheet_ = false;
  bool waiting_ = false;
  std::string waitingFor_;
  bool earlierInstallationSheet_ = false;
  bool installQueued_ = false;
  bool installing_ = false;
  bool demoSetCheckEnabled_ = false;
  bool demoSetCheckOn_ = false;
  std::string liveAppPath_;
  std::string userLibPath_;
  std::filesystem::path destinationURL_;
  std::string demoSetPath_;
  pid_t demoSetProcess_ = -1;
};

// Answers of a run without a window.
struct HeadlessAnswers {
  bool continueOverEarlierInstallation = true;
  bool makeBackup = true;
  bool openDemoSet = false;
  // Called between polls while the User Library is not reachable; false gives up the wait.
  std::function<bool()> waitForLibrary;
};

// Runs the whole row of pages with the answers. Returns 0 when the install finished, 1 after a
// fatal error, 2 when the answers quit (earlier installation kept, or the wait given up).
int runHeadless(TolvaneInstallerViewController& controller, const HeadlessAnswers& answers);

}  // namespace tolvane::installer
