/*
 * Runs the installer's pages as a state machine over the controller's fields, together with the
 * install steps those pages trigger. showPage sets page_, and viewDidAppear dispatches to that
 * page's handler. Each button method moves on only from its own page and only while no fatal error
 * is set. Installing stages the suite archive, installs the fonts, commits the staged suite,
 * unpacks the tool and the shaders, hides the engine bundle and verifies the result.
 * terminateAppWithAlertSheet records the first fatal error, and later steps check it; runHeadless
 * drives the same calls with fixed answers.
 */
#include "installer/InstallerFlow.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/platform/Log.h"
#include "installer/Files.h"
#include "installer/RichText.h"
#include "installer/Trash.h"
#include "installer/ZipArchive.h"
#include "shared/livelibrary/getLiveUserLib.h"

extern char** environ;

namespace tolvane::installer {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLicenseResource = "license.rtf";
constexpr const char* kSuiteArchive = "tolvane.zip";
constexpr const char* kToolArchive = "tLiveSetTool.zip";
constexpr const char* kShaderArchive = "ISF.zip";
constexpr const char* kSuiteFolderName = "Tolvane";
constexpr const char* kToolName = "tLiveSetTool";
constexpr const char* kDesktopEntryName = "tolvane-tLiveSetTool.desktop";
// kFonts are copied by installFontList. The tool and shader archives are not in the required list,
// so their absence is only found by decompressResource, as a fatal error in the middle of the
// install.
const std::vector<std::string> kFonts = {"Archivo-Medium.ttf", "OpenSans-Regular.ttf"};
// Checked at start, in this order.
const std::vector<std::string> kRequiredResources = {"Archivo-Medium.ttf", "OpenSans-Regular.ttf", "tolvane.zip"};

// Reads the whole file as bytes. Gives nullopt when the file cannot be opened or a read error sets
// badbit; an empty file gives an empty string, not nullopt.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Only an absolute value counts. An unset, empty or relative value, such as "share", falls back.
std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value == '/' ? std::string(value) : fallback;
}

// The XDG documents folder: $XDG_DOCUMENTS_DIR, the user-dirs.dirs entry, or ~/Documents.
fs::path xdgDocumentsFolder(const fs::path& home) {
  if (const char* dir = std::getenv("XDG_DOCUMENTS_DIR"); dir && *dir == '/') return dir;
  const fs::path config = envOr("XDG_CONFIG_HOME", (home / ".config").string());
  if (auto text = readFile(config / "user-dirs.dirs")) {
    // The value runs from just after the opening quote to the next quote; when there is no closing
    // quote, the rest of the file is taken.
    size_t at = text->find("XDG_DOCUMENTS_DIR=\"");
    if (at != std::string::npos) {
      at += std::strlen("XDG_DOCUMENTS_DIR=\"");
      size_t end = text->find('"', at);
      std::string value = text->substr(at, end == std::string::npos ? std::string::npos : end - at);
      // "$HOME/Docs" becomes home/Docs and an absolute value is kept. Anything else, such as
      // "$HOME" alone, falls through to home/Documents.
      if (value.starts_with("$HOME/")) return home / value.substr(6);
      if (value.starts_with("/")) return value;
    }
  }
  return home / "Documents";
}

// stat follows links, so a link to an executable regular file passes. access tests execute
// permission for the real user.
bool isRegularExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A value of a .desktop Exec key: the path quoted, with the characters that quoting and the
// key's own escapes reserve escaped, "%" doubled.
std::string desktopExecQuoted(const std::string& path) {
  // Worked example: /x/a$b%c is written into the file as "/x/a\\$b%%c" in quotes. A '"', '`' or
  // '$' gets two backslashes before it, a backslash gets three more, and a '%' is doubled.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";  // backslash for the quoting, escaped for the key
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    // A newline cannot be written in an Exec value, so the whole result is empty;
    // writeDesktopEntry then makes no entry.
    if (c == '\n') return {};
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

// fontCacheTool, now and unpackLimits keep their defaults. sharedFolder is fixed rather than taken
// from the environment, and applicationsFolder lies under home, not under the data home.
InstallerPaths InstallerPaths::fromEnvironment(const fs::path& resources) {
  InstallerPaths p;
  p.home = getLiveUserLib::homeFolder();
  p.resources = resources;
  const fs::path dataHome = envOr("XDG_DATA_HOME", (p.home / ".local/share").string());
  p.fontsFolder = dataHome / "fonts";
  p.applicationsFolder = p.home / "Applications";
  p.desktopEntries = dataHome / "applications";
  p.sharedFolder = "/usr/local/share";
  p.documentsFolder = xdgDocumentsFolder(p.home);
  p.trash = dataHome / "Trash";
  return p;
}

TolvaneInstallerViewController::TolvaneInstallerViewController(InstallerPaths paths, InstallerOptions options)
    : paths_(std::move(paths)), options_(std::move(options)) {}

// Without a listener the status texts are dropped.
void TolvaneInstallerViewController::step(const std::string& status) {
  if (progress_) progress_(status);
}

// ---------------------------------------------------------------- pages

void TolvaneInstallerViewController::viewDidLoad() {
  // Resets the paths and the page so that loading again starts afresh. fatal_, quit_ and the sheet
  // flags are not cleared, so once a fatal error is set, viewDidAppear still does nothing.
  resourcesLoaded_ = false;
  liveAppPath_.clear();
  userLibPath_.clear();
  destinationURL_.clear();
  demoSetPath_.clear();
  page_ = Page::initial;
  if (checkAndLoadResources()) {
    resourcesLoaded_ = true;
    showPage(Page::welcome);
  } else {
    // page_ is still initial and resourcesLoaded_ is false, so viewDidAppear raises
    // kFatalBundleCorrupt.
    viewDidAppear();
  }
}

void TolvaneInstallerViewController::showPage(Page page) {
  page_ = page;
  viewDidAppear();
}

void TolvaneInstallerViewController::viewDidAppear() {
  if (fatal_) return;
  switch (page_) {
    // The initial page with resources loaded needs no work.
    case Page::initial:
      if (!resourcesLoaded_) terminateAppWithAlertSheet(kFatalBundleCorrupt);
      return;
    case Page::welcome: welcomeViewAppeared(); return;
    // The agreement and done pages need no work when they appear; the window draws the state.
    case Page::license: return;
    case Page::settings: settingsViewAppeared(); return;
    case Page::doInstall: doInstallViewAppeared(); return;
    case Page::postInstall: return;
  }
  // Reached only for a Page value outside the enumerators, for example one made by a cast.
  unknownStateReached();
}

void TolvaneInstallerViewController::unknownStateReached() {
  LogFormat("unknown state reached.");
  terminateAppWithAlertSheet(kFatalUnknownState);
}

void TolvaneInstallerViewController::welcomeViewAppeared() {
  // Only presence is tested here. setUserLibUsingLiveApp rejects a path of length 0 or 1 later, on
  // the settings page.
  if (!options_.liveapp) {
    terminateAppWithAlertSheet(kFatalNoLiveApp);
    return;
  }
  liveAppPath_ = *options_.liveapp;
  LogFormat("using live app found at %s", liveAppPath_.c_str());
}

void TolvaneInstallerViewController::welcomeButton() {
  // A press on any other page, or after a fatal error, is ignored, so repeated presses cannot skip
  // a page.
  if (!fatal_ && page_ == Page::welcome) showPage(Page::license);
}

void TolvaneInstallerViewController::licenseAcceptedButton() {
  if (!fatal_ && page_ == Page::license) showPage(Page::settings);
}

void TolvaneInstallerViewController::settingsViewAppeared() {
  // A failed lookup is fatal. On success, Next is either enabled at once or waits behind the
  // unavailable sheet.
  if (!setUserLibUsingLiveApp(liveAppPath_)) {
    terminateAppWithAlertSheet(kFatalNoUserLibrary);
    return;
  }
  waitForUserLibraryAndProceedToInstall();
}

void TolvaneInstallerViewController::waitForUserLibraryAndProceedToInstall() {
  if (reachable(userLibPath_)) {
    settingsNextEnabled_ = true;
    return;
  }
  // Polling does not start yet; it starts only when the sheet is dismissed.
  LogFormat("UL unavailable");
  settingsInfoText_ = kWaitingText;
  libraryUnavailableSheet_ = true;
}

void TolvaneInstallerViewController::libraryUnavailableSheetDismissed() {
  // Ignored when the sheet is not shown, so a second dismissal does not restart the poll.
  if (!libraryUnavailableSheet_) return;
  libraryUnavailableSheet_ = false;
  waiting_ = true;
  waitingFor_ = userLibPath_;
}

void TolvaneInstallerViewController::userLibraryTimerTick() {
  // A tick before the sheet is dismissed, or while the path is still unreachable, does nothing.
  // There is no timeout here; the caller decides how long to keep ticking.
  if (!waiting_ || !reachable(waitingFor_)) return;
  waiting_ = false;
  settingsNextEnabled_ = true;
  settingsInfoText_ = kLibraryAvailableText;
}

void TolvaneInstallerViewController::beginInstallButton() {
  // settingsNextEnabled_ is set only once the User Library was reachable.
  if (!fatal_ && page_ == Page::settings && settingsNextEnabled_) showPage(Page::doInstall);
}

void TolvaneInstallerViewController::doInstallViewAppeared() {
  // When no suite folder is there, the install starts at once. Otherwise the sheet waits for
  // earlierInstallationAnswer.
  destinationURL_ = fs::path(userLibPath_) / kSuiteFolderName;
  if (!reachable(destinationURL_)) {
    startInstall();
    return;
  }
  earlierInstallationSheet_ = true;
}

void TolvaneInstallerViewController::earlierInstallationAnswer(bool continueInstall, bool makeBackup) {
  // Ignored unless the sheet is shown, so a second answer cannot run the trash and the staging
  // again.
  if (!earlierInstallationSheet_) return;
  earlierInstallationSheet_ = false;
  if (!continueInstall) {
    quit_ = true;
    return;
  }
  // The backup comes first, while the earlier folder is still in place; a failed backup stops
  // everything before the staging or the trash.
  if (makeBackup) {
    step("Making a backup of the earlier installation...");
    if (!makeZipBackup()) {
      LogFormat("Couldn't make a backup of current installation.");
      terminateAppWithAlertSheet(kFatalBackup);
      return;
    }
  }
  // The new suite is unpacked before the earlier one is touched.
  if (!stageSuite()) return;
  // terminateAppWithAlertSheet also drops the staged suite, so a failed trash leaves only the
  // earlier installation.
  if (!moveToTrash(destinationURL_)) {
    LogFormat("couldn't move to trash.");
    terminateAppWithAlertSheet(kFatalTrash);
    return;
  }
  // Checked again even after the trash reported success; the install starts only once nothing is
  // reachable at the destination.
  if (reachable(destinationURL_)) {
    terminateAppWithAlertSheet(kFatalStillThere);
    return;
  }
  // startInstall then skips the staging because stagedSuite_ is already set.
  installQueued_ = true;  // runs once the sheet has gone
}

void TolvaneInstallerViewController::runQueuedWork() {
  // A fatal error cancels the queued install. The flag is cleared first, so a second call does
  // nothing.
  if (!installQueued_ || fatal_) return;
  installQueued_ = false;
  LogFormat("starting install after taking care of the old installation.");
  startInstall();
}

void TolvaneInstallerViewController::installDoneButton() {
  // demoSetCheckOn_ can be on only while the check box is enabled. A failure to open the set is
  // only logged, and quitting is still requested.
  if (page_ != Page::postInstall) return;
  if (demoSetCheckOn_) openDemoSet();
  quit_ = true;
}

void TolvaneInstallerViewController::terminateAppWithAlertSheet(const std::string& message,
                                                                const std::string& detail) {
  if (fatal_) return;  // the first fatal error ends the installation
  LogFormat("critical error:%s", message.c_str());
  fatal_ = message;
  fatalDetail_ = detail;
  stagedSuite_.reset();  // a suite unpacked but not in place is removed
  // Clearing these stops the progress and poll indicators that the window shows.
  installing_ = false;
  waiting_ = false;
}

// ---------------------------------------------------------------- start

bool TolvaneInstallerViewController::checkAndLoadResources() {
  // The licence is checked first. A missing file, or RTF that plainTextOfRtf cannot turn into
  // text, fails before the other resources are looked at.
  auto rtf = readFile(paths_.resources / kLicenseResource);
  auto text = rtf ? plainTextOfRtf(*rtf) : std::nullopt;
  if (!text) {
    LogFormat("resource not found:%s", kLicenseResource);
    return false;
  }
  licenseText_ = *text;
  for (const std::string& name : kRequiredResources) {
    if (!reachable(paths_.resources / name)) {
      LogFormat("resource not found:%s", name.c_str());
      return false;
    }
  }
  if (options_.app) {
    // Plain concatenation, because -app is a prefix. "/x/" gives "/x/Tolvane Basic Demo
    // Project/…", while "/x" gives "/xTolvane Basic Demo Project/…".
    demoSetPath_ = *options_.app + kDemoSetName;
    LogFormat("will open demo set at %s", demoSetPath_.c_str());
    // The check box is offered, and on, only when the demo set exists at load time.
    enableOpenDemoSetUI(reachable(demoSetPath_));
  } else {
    enableOpenDemoSetUI(false);
  }
  welcomeVersionString_ = std::string("Tolvane ") + kVersionText;
  return true;
}

// Both flags are set together, so a hidden check box is never on.
void TolvaneInstallerViewController::enableOpenDemoSetUI(bool enable) {
  demoSetCheckEnabled_ = enable;
  demoSetCheckOn_ = enable;
}

std::optional<std::string> TolvaneInstallerViewController::liveVersionOfApp(const std::string& liveAppPath) {
  // The bundle is the first piece before "/Contents/MacOS/Live" whose extension is "app".
  std::optional<fs::path> bundle;
  // Example: "/opt/Live.app/Contents/MacOS/Live" splits at the separator; its first piece,
  // "/opt/Live.app", has the extension ".app" and becomes the bundle. A path without the separator
  // is one piece.
  size_t start = 0;
  const std::string separator = "/Contents/MacOS/Live";
  while (start <= liveAppPath.size()) {
    size_t at = liveAppPath.find(separator, start);
    std::string text = liveAppPath.substr(start, at == std::string::npos ? std::string::npos : at - start);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path piece = text;
    if (piece.extension() == ".app") {
      bundle = piece;
      break;
    }
    if (at == std::string::npos) break;
    start = at + separator.size();
  }
  if (!bundle) return std::nullopt;
  auto plist = readFile(*bundle / "Contents/Info.plist");
  if (!plist) return std::nullopt;
  size_t key = plist->find("<key>CFBundleVersion</key>");
  if (key == std::string::npos) return std::nullopt;
  // The first <string> after the key is its value. A missing opening or closing tag gives nullopt.
  size_t open = plist->find("<string>", key);
  size_t close = open == std::string::npos ? open : plist->find("</string>", open);
  if (close == std::string::npos) return std::nullopt;
  open += std::strlen("<string>");
  std::string version = plist->substr(open, close - open);
  size_t blank = version.find(' ');
  // A value such as "11.3 b1" becomes "11.3".
  if (blank != std::string::npos) version.resize(blank);
  return version;
}

bool TolvaneInstallerViewController::setUserLibUsingLiveApp(const std::string& liveAppPath) {
  // Catches "" and "/".
  if (liveAppPath.size() <= 1) {
    LogFormat("Couldn't get executable");
    return false;
  }
  getLiveUserLib lookup;
  std::string prefsFolder;
  if (options_.prefsdir) {
    prefsFolder = *options_.prefsdir;
  } else {
    // Without a version the folder has no "Library.cfg" and the lookup reports status 1.
    auto version = liveVersionOfApp(liveAppPath);
    // With version "11.3" this is home/Library/Preferences/Ableton/Live 11.3. Without a version,
    // the name ends in "Live " with a trailing blank.
    prefsFolder = (paths_.home / "Library/Preferences/Ableton").string() + "/Live " + version.value_or("");
  }
  uint32_t status = getLiveUserLib::kNotRun;
  auto path = lookup.getUserLibrary(prefsFolder, status);
  if (!path) {
    settingsUserLibLabel_ = "Not found";
    userLibPath_.clear();
    LogFormat("couldn't get usrlib info, status:%u", status);
    return false;
  }
  settingsUserLibLabel_ = *path;
  userLibPath_ = *path;
  return true;
}

// ---------------------------------------------------------------- install

void TolvaneInstallerViewController::startInstall() {
  installing_ = true;
  // The first install stages here. After an earlier installation was handled, the suite is already
  // staged and is not unpacked again.
  if (!stagedSuite_ && !stageSuite()) return;
  installTo(destinationURL_);
  // installTo reports failure only through fatal_.
  if (fatal_) return;
  step("Hiding the engine...");
  if (!hideApp(destinationURL_)) {
    LogFormat("aborting, couldn't hide the app file.");
    terminateAppWithAlertSheet(kFatalHide);
    return;
  }
  step("Checking the installation...");
  if (!checkInstall(destinationURL_)) {
    terminateAppWithAlertSheet(kFatalVerify);
    return;
  }
  endInstall();
}

void TolvaneInstallerViewController::endInstall() {
  installing_ = false;
  showPage(Page::postInstall);
}

void TolvaneInstallerViewController::installTo(const fs::path&) {
  step("Installing fonts...");
  // A font failure is only logged; the install goes on.
  if (!installFontList(kFonts)) LogFormat("Couldn't install fonts.");

  step("Installing the suite...");
  UnpackFailure failure;
  // commit is tried once. stagedSuite_ is dropped either way, so a failed commit is never retried.
  const bool suiteInPlace = stagedSuite_ && stagedSuite_->commit(failure);
  stagedSuite_.reset();
  if (!suiteInPlace) {
    LogFormat("Decompressing resource failed: %s", kSuiteArchive);
    terminateAppWithAlertSheet(kFatalHide, std::string("Cannot unpack ") + kSuiteArchive + ": " + failure.text());
    return;
  }

  const fs::path toolsFolder = paths_.applicationsFolder / kSuiteFolderName;
  std::error_code ec;
  // symlink_status also finds a link, even a dangling one, so the link itself goes to the Trash
  // rather than its target.
  if (fs::exists(fs::symlink_status(toolsFolder, ec))) {
    LogFormat("Deleting %s", toolsFolder.c_str());
    if (!moveToTrash(toolsFolder)) LogFormat("Couldn't delete %s", toolsFolder.c_str());
  }
  fs::create_directories(toolsFolder, ec);
  // An error, or something at that path that is not a folder, is fatal.
  if (ec || !fs::is_directory(toolsFolder)) {
    LogFormat("Creating Tolvane folder in /Applications failed with error: %s",
              ec ? ec.message().c_str() : "not a folder");
    terminateAppWithAlertSheet(kFatalApplications);
    return;
  }
  step("Installing the utilities...");
  LogFormat("Installing %s to %s...", kToolArchive, toolsFolder.c_str());
  if (!decompressResource(kToolArchive, toolsFolder)) {
    LogFormat("Decompressing resource failed: %s", kToolArchive);
    terminateAppWithAlertSheet(kFatalUtilities, unpackFailure_);
    return;
  }
  // A missing menu entry is only logged.
  writeDesktopEntry(toolsFolder);

  const fs::path sharedData = paths_.sharedFolder / kSuiteFolderName;
  // An existing shared folder also means no shaders are unpacked anywhere, not even in the
  // documents fallback.
  if (reachable(sharedData)) return;  // the example shaders there stay as they are
  fs::create_directories(sharedData, ec);
  if (ec) LogFormat("Couldn't create shared folder(%s), error:%s", sharedData.c_str(), ec.message().c_str());

  fs::path base = paths_.sharedFolder;
  // Used when the shared folder could not be made or this user cannot write to it. The shader sets
  // Quorlan and Standard under the documents fallback are then trashed before unpacking.
  if (!reachable(sharedData) || ::access(sharedData.c_str(), W_OK) != 0) {
    LogFormat("Shared folder not found, falling back to user folder.");
    base = paths_.documentsFolder;
    for (const char* set : {"Quorlan", "Standard"}) {
      const fs::path old = base / kSuiteFolderName / "ISF" / set;
      if (fs::exists(fs::symlink_status(old, ec))) {
        LogFormat("Deleting %s", old.c_str());
        if (!moveToTrash(old)) LogFormat("Couldn't delete %s", old.c_str());
      }
    }
    fs::create_directories(base / kSuiteFolderName, ec);
    if (ec)
      LogFormat("Couldn't create shared folder(%s), error:%s", (base / kSuiteFolderName).c_str(),
                ec.message().c_str());
  }
  // Only base itself is checked here, not base/Tolvane.
  if (!reachable(base)) {
    LogFormat("Couldn't acces neither Shared nor User Home folder.");
    terminateAppWithAlertSheet(kFatalSharedData);
    return;
  }
  step("Installing the example shaders...");
  LogFormat("Installing %s...", kShaderArchive);
  if (!decompressResource(kShaderArchive, base / kSuiteFolderName)) {
    LogFormat("Decompressing resource failed: %s", kShaderArchive);
    terminateAppWithAlertSheet(kFatalUserFiles, unpackFailure_);
  }
}

bool TolvaneInstallerViewController::installFontList(const std::vector<std::string>& names) {
  bool ok = true;
  bool copied = false;
  std::error_code ec;
  // With an empty list, nothing is created and the result is true.
  if (!names.empty()) fs::create_directories(paths_.fontsFolder, ec);
  for (const std::string& name : names) {
    const fs::path source = paths_.resources / name;
    const fs::path target = paths_.fontsFolder / name;
    // An existing font is left in place. copyToNewFile would refuse to replace it anyway.
    if (reachable(target)) {
      LogFormat("Font already installed:%s", name.c_str());
    } else {
      LogFormat("Copying: (%s) To: (%s)", source.c_str(), target.c_str());
      if (copyToNewFile(source, target, 0644)) copied = true;
      else LogFormat("Copy error:%s", std::strerror(errno));
    }
    struct stat st;
    // ok tracks whether each font is present afterwards, so a failed copy counts only when the
    // target is still missing.
    if (::stat(target.c_str(), &st) != 0) {
      LogFormat("Can't find font in the users' fonts library:%s", std::strerror(errno));
      ok = false;
    }
  }
  // The cache is refreshed only when at least one font was actually copied.
  if (copied) updateFontCache();
  return ok;
}

// New fonts show in other programs once fontconfig's cache knows them.
void TolvaneInstallerViewController::updateFontCache() {
  const std::string folder = paths_.fontsFolder.string();
  // posix_spawnp searches PATH for the tool. The call waits for the tool, retrying waitpid on
  // EINTR; a failing run is only logged.
  char* argv[] = {paths_.fontCacheTool.data(), const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid = -1;
  int error = ::posix_spawnp(&pid, paths_.fontCacheTool.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) {
    LogFormat("Cannot run %s (%s): the fonts show once the font cache is next updated",
              paths_.fontCacheTool.c_str(), std::strerror(error));
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    LogFormat("%s %s failed (status %d)", paths_.fontCacheTool.c_str(), folder.c_str(), status);
}

void TolvaneInstallerViewController::writeDesktopEntry(const fs::path& toolsFolder) {
  // The tool lies either directly in the folder or in a folder of the same name inside it.
  fs::path tool = toolsFolder / kToolName;
  if (!isRegularExecutable(tool)) tool = toolsFolder / kToolName / kToolName;
  if (!isRegularExecutable(tool)) {
    LogFormat("No %s program in %s: no menu entry made", kToolName, toolsFolder.c_str());
    return;
  }
  const std::string exec = desktopExecQuoted(tool.string());
  if (exec.empty()) {
    LogFormat("Cannot name %s in a menu entry", tool.c_str());
    return;
  }
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=tLiveSetTool\nComment=Upgrade and decollect Live sets that use "
      "Tolvane\nExec=" + exec + "\nTerminal=false\nCategories=AudioVideo;Utility;\n";
  std::error_code ec;
  fs::create_directories(paths_.desktopEntries, ec);
  const fs::path target = paths_.desktopEntries / kDesktopEntryName;
  // The temporary name starts with a dot. A stale one is removed first, because createFile refuses
  // an existing file.
  const fs::path temp = paths_.desktopEntries / (std::string(".") + kDesktopEntryName + ".new");
  fs::remove(temp, ec);
  // Written beside and renamed into place: a link at the entry's name is replaced, not followed.
  if (!createFile(temp, entry, 0644) || ::rename(temp.c_str(), target.c_str()) != 0) {
    LogFormat("Cannot write %s: %s", target.c_str(), std::strerror(errno));
    fs::remove(temp, ec);
  }
}

bool TolvaneInstallerViewController::decompressResource(const std::string& name, const fs::path& folder) {
  const fs::path archive = paths_.resources / name;
  if (!reachable(archive)) {
    LogFormat("resource not found:%s", name.c_str());
    // unpackFailure_ is what the caller passes as the detail of its fatal sheet.
    unpackFailure_ = "Cannot unpack " + name + ": not in the installer's resources";
    return false;
  }
  UnpackFailure failure;
  if (unpackZip(archive, folder, paths_.unpackLimits, &failure)) return true;
  unpackFailure_ = "Cannot unpack " + name + ": " + failure.text();
  return false;
}

// The suite goes into a staging folder in the User Library; installTo moves it into place. The
// checks look through an earlier suite folder, which goes to the Trash before the move.
bool TolvaneInstallerViewController::stageSuite() {
  step("Unpacking the suite...");
  const fs::path archive = paths_.resources / kSuiteArchive;
  UnpackFailure failure;
  if (reachable(archive)) {
    // On failure stagedSuite_ stays empty and failure holds the reason.
    stagedSuite_ = StagedUnpack::stage(archive, userLibPath_, paths_.unpackLimits, failure, {kSuiteFolderName});
  } else {
    LogFormat("resource not found:%s", kSuiteArchive);
    failure.reason = "not in the installer's resources";
  }
  if (stagedSuite_) return true;
  LogFormat("Decompressing resource failed: %s", kSuiteArchive);
  // A failed staging is already fatal here, so callers only return.
  terminateAppWithAlertSheet(kFatalHide, std::string("Cannot unpack ") + kSuiteArchive + ": " + failure.text());
  return false;
}

std::string TolvaneInstallerViewController::backupFileName(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[64];
  // The stamp is 18 characters for a four-digit year, well inside the buffer.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d(%H%M%S)", &local);
  return std::string("TolvaneBackup-") + stamp + ".zip";
}

bool TolvaneInstallerViewController::makeZipBackup() {
  const fs::path folder = fs::path(userLibPath_) / kSuiteFolderName;
  if (!reachable(folder)) {
    LogFormat("No previous installation of Tolvane found at %s", folder.c_str());
    return false;
  }
  // The time comes from paths_.now, so tests can fix the name. The folder must be readable and the
  // User Library writable, because the zip goes there.
  const fs::path zipPath = fs::path(userLibPath_) / backupFileName(paths_.now());
  if (::access(folder.c_str(), R_OK) != 0 || ::access(userLibPath_.c_str(), W_OK) != 0) {
    LogFormat("Making backup failed");
    return false;
  }
  return zipFolderKeepingParent(folder, zipPath);
}

bool TolvaneInstallerViewController::moveToTrash(const fs::path& item) {
  if (moveItemToTrash(item, paths_.trash, paths_.now)) return true;
  LogFormat("failed to move to trash:%s", item.c_str());
  return false;
}

bool TolvaneInstallerViewController::hideApp(const fs::path& suiteFolder) {
  LogFormat("Hiding the tolvane.app to declutter the user library browser...");
  const fs::path app = suiteFolder / "Tolvane.app";
  const fs::path hidden = suiteFolder / ".Tolvane.app";
  // A missing Tolvane.app is a failure. A leftover hidden copy goes to the Trash first, so the
  // rename does not meet it.
  if (!reachable(app)) return false;
  if (reachable(hidden)) {
    LogFormat("App already exists at destination, deleting.");
    if (!moveToTrash(hidden)) {
      LogFormat("Couldn't move older copy of the hidden app to trash, aborting.");
      return false;
    }
  }
  if (::rename(app.c_str(), hidden.c_str()) != 0) {
    LogFormat("Couldn't hide the app file, error:%s", std::strerror(errno));
    return false;
  }
  struct stat st;
  // The stat after the rename confirms that the hidden bundle is in place.
  if (::stat(hidden.c_str(), &st) != 0) {
    LogFormat("Hidden app not found at destination url, error:%s", std::strerror(errno));
    return false;
  }
  return true;
}

bool TolvaneInstallerViewController::checkInstall(const fs::path& suiteFolder) {
  // The install counts as done only when both the hidden engine and Sources/tSession.amxd are
  // present.
  return reachable(suiteFolder / ".Tolvane.app") && reachable(suiteFolder / "Sources/tSession.amxd");
}

bool TolvaneInstallerViewController::openDemoSet() {
  // Live is started directly with the set as its argument: no shell, so no word of the paths
  // is interpreted; and only a real program file is started.
  if (!isRegularExecutable(liveAppPath_)) {
    LogFormat("Not opening the demo set: %s is not an executable file", liveAppPath_.c_str());
    return false;
  }
  // posix_spawn does no PATH search, so liveAppPath_ is used as a path. The child is not waited
  // for; its pid is kept.
  char* argv[] = {liveAppPath_.data(), demoSetPath_.data(), nullptr};
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, liveAppPath_.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) {
    LogFormat("Cannot start %s: %s", liveAppPath_.c_str(), std::strerror(error));
    return false;
  }
  demoSetProcess_ = pid;
  return true;
}

// ---------------------------------------------------------------- headless

int runHeadless(TolvaneInstallerViewController& c, const HeadlessAnswers& answers) {
  // The checks after each call stop at the first fatal error; the calls follow the row of pages.
  auto ended = [&] { return c.fatalMessage().has_value(); };
  c.viewDidLoad();
  if (ended()) return 1;
  c.welcomeButton();
  if (ended()) return 1;
  c.licenseAcceptedButton();
  if (ended()) return 1;
  if (c.libraryUnavailableSheetShown()) {
    c.libraryUnavailableSheetDismissed();
    while (c.waitingForLibrary()) {
      // Without a waitForLibrary callback, or when it answers false, the run gives up with 2. Each
      // true answer is followed by one tick.
      if (!answers.waitForLibrary || !answers.waitForLibrary()) return 2;
      c.userLibraryTimerTick();
    }
  }
  c.beginInstallButton();
  if (ended()) return 1;
  // Without the sheet, the install has already run inside beginInstallButton.
  if (c.earlierInstallationSheetShown()) {
    c.earlierInstallationAnswer(answers.continueOverEarlierInstallation, answers.makeBackup);
    if (c.quitRequested()) return 2;
    if (ended()) return 1;
    c.runQueuedWork();
  }
  if (ended()) return 1;
  // Any other page without a fatal error is treated as an unknown state.
  if (c.page() != Page::postInstall) {
    c.unknownStateReached();
    return 1;
  }
  // The answer is masked by the check box state, so it cannot turn on a demo set that was not
  // found.
  c.setOpenDemoSetChecked(answers.openDemoSet);
  c.installDoneButton();
  return 0;
}

}  // namespace tolvane::installer
