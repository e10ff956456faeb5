/*
 * Runs the installer controller end to end inside one temporary tree. Each run() makes a new
 * controller from paths_ and options_ and drives it with runHeadless; a test picks its case by
 * changing the fixture, the bundle's archives or the answers before that call. Results are judged
 * on whole trees through listTree and zipContents, and on the controller's fatal message, page and
 * log. A fixed clock and a UTC zone make the backup name and trash dates known in advance. Some
 * tests call the wizard's buttons and timer directly instead of runHeadless.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "installer/InstallerFlow.h"
#include "installer/tests/InstallerFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane::installer {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::installer::testing;
using tolvane::testing::LogCapture;
using tolvane::testing::TempDir;
using Tree = std::map<std::string, std::string>;

// Regular-file type bits, OR-ed with permission bits so that ZipEntry.mode holds a full unix mode
// and makeZip stores it as unix attributes.
constexpr unsigned kFile = S_IFREG;
constexpr std::time_t kNow = 1773480413;  // 2026-03-14 09:26:53 UTC
// kNow in the form written as DeletionDate in trash info files; the fixture's UTC zone makes local
// time equal to kNow.
constexpr const char* kStamp = "2026-03-14T09:26:53";
// The backup name derived from kNow under the fixture's UTC zone; BackupFileName below shows the
// same form under a shifted zone.
constexpr const char* kBackupName = "TolvaneBackup-2026-03-14(092653).zip";

// Only the top folder has its own entry, so the other folders are made from the file names. The
// installed tree hides the engine bundle by renaming it with a leading dot.
const std::vector<ZipEntry> kSuite = {
    {"Tolvane/", "", S_IFDIR | 0755},
    {"Tolvane/Tolvane.app/Contents/MacOS/Tolvane", "engine", kFile | 0755},
    {"Tolvane/Sources/tSession.amxd", "session", kFile | 0644},
    {"Tolvane/Effects/tFx.amxd", "fx", kFile | 0644},
};
// The suite as installed: the engine bundle hidden.
const Tree kInstalledSuite = {
    {"Tolvane/", ""},
    {"Tolvane/.Tolvane.app/", ""},
    {"Tolvane/.Tolvane.app/Contents/", ""},
    {"Tolvane/.Tolvane.app/Contents/MacOS/", ""},
    {"Tolvane/.Tolvane.app/Contents/MacOS/Tolvane", "engine"},
    {"Tolvane/Sources/", ""},
    {"Tolvane/Sources/tSession.amxd", "session"},
    {"Tolvane/Effects/", ""},
    {"Tolvane/Effects/tFx.amxd", "fx"},
};
// Goes to Applications/Tolvane; the 0755 mode must come back on tLiveSetTool.
const std::vector<ZipEntry> kTool = {
    {"tLiveSetTool", "#!/bin/sh\n", kFile | 0755},
    {"UpgradeData.csv", "table", kFile | 0644},
};
// Goes under Tolvane in the shared folder, or in Documents when that cannot be made.
const std::vector<ZipEntry> kShaders = {
    {"ISF/Quorlan/Glow.fs", "glow", kFile | 0644},
    {"ISF/Standard/Blur.fs", "blur", kFile | 0644},
};

// Starts from HeadlessAnswers' defaults and lets a test change fields, so a call fits inside
// run(...) as one expression.
HeadlessAnswers answers(const std::function<void(HeadlessAnswers&)>& change) {
  HeadlessAnswers a;
  change(a);
  return a;
}

// A temporary home with Live's preferences, a User Library, an installer bundle made from
// archives built here, and every install folder inside it. Local time is UTC.
class Installer : public ::testing::Test {
 public:
  // Everything is made under dir_, so each test, and each Fresh copy in FatalErrors that calls
  // this by hand, starts from its own tree.
  void SetUp() override {
    home_ = dir_ / "home";
    userLib_ = home_ / "Music/Ableton/User Library";
    fs::create_directories(userLib_);
    // The User Library is ProjectPath joined with ProjectName, which gives userLib_ here.
    writeLibraryCfg("11.3.4", (home_ / "Music/Ableton").string());
    // Live's bundle with its version, and its program: a script that records its arguments.
    liveApp_ = dir_ / "Apps/Ableton Live 11 Suite.app";
    fs::create_directories(liveApp_ / "Contents/MacOS");
    // Only the first word of CFBundleVersion, 11.3.4, is used to find the preferences folder
    // written above. FatalErrors rewrites this file with a version that has no such folder.
    dir_.write("Apps/Ableton Live 11 Suite.app/Contents/Info.plist",
               "<plist><dict>\n<key>CFBundleName</key>\n<string>Live</string>\n<key>CFBundleVersion</key>\n"
               "<string>11.3.4 2023-06-01_9dc0ae5a4d</string>\n</dict></plist>\n");
    liveExe_ = liveApp_ / "Contents/MacOS/Live";
    // Writes each argument on its own line to live-args, so a test can see exactly how the program
    // was started.
    writeScript(liveExe_, "printf '%s\\n' \"$@\" > \"" + (dir_ / "live-args").string() + "\"");
    // Appends rather than overwrites, so every run of the cache tool leaves its line; no file
    // means it never ran.
    writeScript(dir_ / "fc-cache", "printf '%s\\n' \"$@\" >> \"" + (dir_ / "fc-cache-args").string() + "\"");

    bundle_ = dir_ / "bundle";
    fs::create_directories(bundle_);
    // FreshInstall expects this with the font table and control words dropped and \par turned into
    // a line break.
    dir_.write("bundle/license.rtf", R"({\rtf1\ansi{\fonttbl\f0 Helvetica;}\f0 END USER LICENSE AGREEMENT\par Terms})");
    dir_.write("bundle/Archivo-Medium.ttf", "archivo font");
    dir_.write("bundle/OpenSans-Regular.ttf", "open sans font");
    makeZip(bundle_ / "tolvane.zip", kSuite);
    makeZip(bundle_ / "tLiveSetTool.zip", kTool);
    makeZip(bundle_ / "ISF.zip", kShaders);

    // Every folder the installer writes to is redirected under dir_; the shared folder lies
    // outside home.
    paths_.home = home_;
    paths_.resources = bundle_;
    paths_.fontsFolder = home_ / ".local/share/fonts";
    paths_.applicationsFolder = home_ / "Applications";
    paths_.desktopEntries = home_ / ".local/share/applications";
    paths_.sharedFolder = dir_ / "shared";
    paths_.documentsFolder = home_ / "Documents";
    paths_.trash = home_ / ".local/share/Trash";
    paths_.fontCacheTool = (dir_ / "fc-cache").string();
    // Fixes the backup's name and the trash entries' DeletionDate.
    paths_.now = [] { return kNow; };
    // Tests that need the Documents fallback point sharedFolder under a regular file instead.
    fs::create_directories(paths_.sharedFolder);

    // Only liveapp is set; app (the demo set folder) and prefsdir stay empty unless a test sets
    // them.
    options_.liveapp = liveExe_.string();
  }
  // Writes Library.cfg into the preferences folder for that version under the temporary home. The
  // wait test points ProjectPath at a volume folder, so its User Library becomes
  // <volume>/Ableton/User Library.
  void writeLibraryCfg(const std::string& version, const std::string& projectPath) {
    dir_.write("home/Library/Preferences/Ableton/Live " + version + "/Library.cfg",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton>\n\t<UserLibrary>\n"
               "\t\t<ProjectName Value=\"User Library\" />\n\t\t<ProjectPath Value=\"" + projectPath +
               "\" />\n\t</UserLibrary>\n</Ableton>\n");
  }
  // The 0755 bits let the controller start the file as a program.
  void writeScript(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
  }
  // A new controller for each run, so changes to paths_ and options_ between runs take effect and
  // no page state carries over. Tests read the status as 0 done, 1 fatal and 2 quit.
  int run(HeadlessAnswers answers = {}) {
    controller_.emplace(paths_, options_);
    return runHeadless(*controller_, answers);
  }
  // The expected info file beside each trashed item: its original path, percent-encoded, and
  // kStamp.
  std::string trashInfo(const fs::path& original) const {
    return "[Trash Info]\nPath=" + percent(original.string()) + "\nDeletionDate=" + kStamp + "\n";
  }
  // Encodes spaces only, as in "User Library"; every other character passes through unchanged.
  static std::string percent(std::string s) {
    std::string out;
    for (char c : s) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }
  Tree fresh() const {
    Tree t;
    for (const auto& [name, content] : listTree(userLib_)) t["lib/" + name] = content;
    return t;
  }

  // Declared first, so it is destroyed after controller_ and every path that points into it.
  TempDir dir_;
  fs::path home_, userLib_, liveApp_, liveExe_, bundle_;
  InstallerPaths paths_;
  InstallerOptions options_;
  // Kept after run(), so tests can read the page, the fatal message and the demo set process the
  // run left.
  std::optional<TolvaneInstallerViewController> controller_;
  ScopedTimeZone utc_{"UTC"};
};

// One clean run must fill every target: the suite with its engine hidden and its mode kept, the
// fonts, the tool with its desktop entry, and the shaders in the shared folder. Neither the Trash
// nor Documents may be used.
TEST_F(Installer, FreshInstall) {
  LogCapture log;
  ASSERT_EQ(run(), 0) << (controller_->fatalMessage() ? *controller_->fatalMessage() : "");
  EXPECT_EQ(controller_->welcomeVersionString(), std::string("Tolvane ") + generated::kVersionTag);
  EXPECT_EQ(controller_->licenseText(), "END USER LICENSE AGREEMENT\nTerms");
  EXPECT_EQ(controller_->settingsUserLibLabel(), userLib_.string());
  EXPECT_TRUE(controller_->quitRequested());

  EXPECT_EQ(listTree(userLib_), kInstalledSuite);
  EXPECT_EQ(permissions(userLib_ / "Tolvane/.Tolvane.app/Contents/MacOS/Tolvane"), 0755u);
  EXPECT_EQ(listTree(paths_.fontsFolder),
            (Tree{{"Archivo-Medium.ttf", "archivo font"}, {"OpenSans-Regular.ttf", "open sans font"}}));
  // The cache script appended one line: the fonts folder, its only argument.
  EXPECT_EQ(listTree(dir_.path())["fc-cache-args"], paths_.fontsFolder.string() + "\n");
  const fs::path tools = home_ / "Applications/Tolvane";
  EXPECT_EQ(listTree(tools), (Tree{{"tLiveSetTool", "#!/bin/sh\n"}, {"UpgradeData.csv", "table"}}));
  EXPECT_EQ(permissions(tools / "tLiveSetTool"), 0755u);
  EXPECT_EQ(listTree(paths_.desktopEntries),
            (Tree{{"tolvane-tLiveSetTool.desktop",
                   "[Desktop Entry]\nType=Application\nName=tLiveSetTool\nComment=Upgrade and decollect Live sets "
                   "that use Tolvane\nExec=\"" + (tools / "tLiveSetTool").string() +
                       "\"\nTerminal=false\nCategories=AudioVideo;Utility;\n"}}));
  EXPECT_EQ(listTree(paths_.sharedFolder), (Tree{{"Tolvane/", ""},
                                                 {"Tolvane/ISF/", ""},
                                                 {"Tolvane/ISF/Quorlan/", ""},
                                                 {"Tolvane/ISF/Quorlan/Glow.fs", "glow"},
                                                 {"Tolvane/ISF/Standard/", ""},
                                                 {"Tolvane/ISF/Standard/Blur.fs", "blur"}}));
  EXPECT_FALSE(fs::exists(paths_.trash));
  EXPECT_FALSE(fs::exists(home_ / "Documents"));
  EXPECT_TRUE(log.contains("using live app found at " + liveExe_.string()));
}

// A second run over the first run's tree: the file the user added must reach the backup and the
// Trash, but not the new tree.
TEST_F(Installer, EarlierInstallationBackedUpAndTrashed) {
  ASSERT_EQ(run(), 0);
  // the user changed the installation since
  std::ofstream(userLib_ / "Tolvane/Sources/mine.amxd") << "mine";
  ASSERT_EQ(run(), 0);

  // the backup holds the folder Tolvane itself, as it was before the second run
  Tree before = kInstalledSuite;
  before["Tolvane/Sources/mine.amxd"] = "mine";
  EXPECT_EQ(zipContents(userLib_ / kBackupName), before);
  // the old suite folder and the old tool folder went to the Trash, each with its info file
  const Tree trash = listTree(paths_.trash);
  EXPECT_EQ(trash.at("files/Tolvane/Sources/mine.amxd"), "mine");
  EXPECT_EQ(trash.at("info/Tolvane.trashinfo"), trashInfo(userLib_ / "Tolvane"));
  // Both trashed folders are named Tolvane, so the second becomes Tolvane.2 with a matching info
  // file.
  EXPECT_EQ(trash.at("files/Tolvane.2/tLiveSetTool"), "#!/bin/sh\n");
  EXPECT_EQ(trash.at("info/Tolvane.2.trashinfo"), trashInfo(home_ / "Applications/Tolvane"));
  // 2 for files/ and info/, plus 2 info files. Then 10 for files/Tolvane/ with the 8 suite entries
  // below it plus mine.amxd, and 3 for files/Tolvane.2/ and its two files: 17 in all.
  EXPECT_EQ(trash.size(), 2u + 2u + 10u + 3u);  // folders, info files, the suite tree, the tool tree
  // a fresh suite folder in place; the shared shaders are left alone
  EXPECT_FALSE(fs::exists(userLib_ / "Tolvane/Sources/mine.amxd"));
  EXPECT_TRUE(fs::exists(userLib_ / "Tolvane/.Tolvane.app/Contents/MacOS/Tolvane"));
  // Still the six entries of the first run, and none of them is in the Trash.
  EXPECT_EQ(listTree(paths_.sharedFolder).size(), 6u);
}

// With makeBackup false the earlier folder still goes to the Trash; only the zip is skipped.
TEST_F(Installer, EarlierInstallationWithoutBackup) {
  fs::create_directories(userLib_ / "Tolvane/Old");
  ASSERT_EQ(run(answers([&](HeadlessAnswers& a) { a.makeBackup = false; })), 0);
  EXPECT_FALSE(fs::exists(userLib_ / kBackupName));
  EXPECT_EQ(listTree(paths_.trash),
            (Tree{{"files/", ""}, {"files/Tolvane/", ""}, {"files/Tolvane/Old/", ""}, {"info/", ""},
                  {"info/Tolvane.trashinfo", trashInfo(userLib_ / "Tolvane")}}));
}

// Declining to continue over an earlier installation ends with status 2 and a quit request but no
// fatal message, and every file under dir_, the bundle included, is as it was.
TEST_F(Installer, QuitOnTheEarlierInstallationSheetChangesNothing) {
  fs::create_directories(userLib_ / "Tolvane/Old");
  const Tree before = listTree(dir_.path());
  EXPECT_EQ(run(answers([&](HeadlessAnswers& a) { a.continueOverEarlierInstallation = false; })), 2);
  EXPECT_TRUE(controller_->quitRequested());
  EXPECT_FALSE(controller_->fatalMessage());
  EXPECT_EQ(listTree(dir_.path()), before);
}

// The third entry climbs: userLib/Tolvane/.. is userLib, and three more ".." reach Ableton, Music
// and then home, so it would land at home/escaped.txt. The archive is refused as a whole, so the
// other two entries are not written either.
TEST_F(Installer, ZipSlipInTheSuiteArchiveIsRefused) {
  makeZip(bundle_ / "tolvane.zip", {{"Tolvane/Sources/tSession.amxd", "s", kFile | 0644},
                                    {"Tolvane/Tolvane.app/x", "x", kFile | 0644},
                                    {"Tolvane/../../../../escaped.txt", "evil", kFile | 0644}});
  LogCapture log;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(controller_->fatalMessage(), kFatalHide);
  EXPECT_TRUE(log.contains("Refusing archive"));
  EXPECT_TRUE(listTree(userLib_).empty());
  EXPECT_FALSE(fs::exists(home_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
}

// A suite that does not unpack, in whatever way: the earlier installation and its backup stay
// as they were, nothing else is installed, and the failure names the entry.
TEST_F(Installer, SuiteThatDoesNotUnpackLeavesTheEarlierInstallation) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> suite;
    const char* detail;
  };
  // With maxEntryBytes set to 16 KiB below, this 64 KiB entry is four times the limit, while
  // kSuite's few-byte files pass.
  std::vector<ZipEntry> tooLarge = kSuite;
  tooLarge.push_back({"Tolvane/Effects/huge.bin", std::string(64 * 1024, '\0'), kFile | 0644});
  // Tolvane/up points at ".", Tolvane itself. Read as text, "up/../.." from Tolvane ends at the
  // User Library, inside the target. Following up first turns Tolvane/up/.. into Tolvane/.., the
  // User Library, and the last ".." goes above it, so only link resolution catches it.
  std::vector<ZipEntry> leaving = kSuite;
  leaving.push_back({"Tolvane/up", ".", S_IFLNK | 0777});
  leaving.push_back({"Tolvane/esc", "up/../..", S_IFLNK | 0777});
  const Case cases[] = {
      {"entry above the limit", tooLarge, "entry \"Tolvane/Effects/huge.bin\": unpacks to 64 KiB, more than"},
      {"link chain out of the User Library", leaving,
       "entry \"Tolvane/esc\": is a link that leaves the target folder"},
  };
  // Set before the first run, which still succeeds because every kSuite file is far below 16 KiB.
  paths_.unpackLimits.maxEntryBytes = 16 * 1024;
  // Gives each case an earlier installation that must survive the failed run.
  ASSERT_EQ(run(), 0);
  std::ofstream(userLib_ / "Tolvane/Sources/mine.amxd") << "mine";
  Tree earlier = listTree(userLib_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeZip(bundle_ / "tolvane.zip", c.suite);
    // Each failing run backs up again under the same kNow name, and an existing file of that name
    // makes the backup step fail (see FatalErrors), so it is removed first.
    fs::remove(userLib_ / kBackupName);
    LogCapture log;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(controller_->fatalMessage(), kFatalHide);
    // rfind(prefix, 0) == 0 holds only when fatalDetail starts with the prefix; the rest of the
    // line, such as the limit, is not compared.
    EXPECT_EQ(controller_->fatalDetail().rfind(std::string("Cannot unpack tolvane.zip: ") + c.detail, 0), 0u)
        << controller_->fatalDetail();
    EXPECT_TRUE(log.contains("Decompressing resource failed: tolvane.zip"));
    EXPECT_NE(controller_->page(), Page::postInstall);
    // the backup was made and holds the earlier installation; that installation is in place
    Tree withBackup = earlier;
    withBackup[kBackupName] = listTree(userLib_)[kBackupName];
    EXPECT_EQ(listTree(userLib_), withBackup);
    EXPECT_EQ(zipContents(userLib_ / kBackupName).count("Tolvane/Sources/mine.amxd"), 1u);
    // The earlier installation was never moved to the Trash, though its backup had been made.
    EXPECT_FALSE(fs::exists(paths_.trash));
  }
  // without an earlier installation: nothing at all is installed
  fs::remove_all(userLib_ / "Tolvane");
  fs::remove_all(paths_.fontsFolder);
  fs::remove_all(home_ / "Applications");
  fs::remove(userLib_ / kBackupName);
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(listTree(userLib_).empty());
  EXPECT_FALSE(fs::exists(paths_.fontsFolder));
  EXPECT_FALSE(fs::exists(home_ / "Applications"));
}

// The installer program itself, without a window, on a suite archive cut short: it ends with the
// failure and a non-zero status, and the earlier installation stays.
TEST_F(Installer, ProgramReportsAFailedUnpack) {
  // The first run, in this process, leaves an earlier installation; the installer program then
  // runs as its own process on the same bundle.
  ASSERT_EQ(run(), 0);
  const Tree earlier = listTree(userLib_);
  // A zip archive ends with a directory record; dropping the last 30 bytes cuts into it, so the
  // archive no longer opens and the detail reads "not a readable archive".
  fs::resize_file(bundle_ / "tolvane.zip", fs::file_size(bundle_ / "tolvane.zip") - 30);
  auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
  // HOME and XDG_DATA_HOME point the program's environment-derived paths at the temporary home.
  // TOLVANE_INSTALLER_BINARY is a string literal joined at compile time, and 2>&1 collects the
  // page and the log along with stdout.
  const std::string command = "env HOME=" + quoted(home_) + " XDG_DATA_HOME=" + quoted(home_ / ".local/share") +
                              " " TOLVANE_INSTALLER_BINARY " --yes -resources " + quoted(bundle_) + " -liveapp " +
                              quoted(liveExe_) + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  const int status = ::pclose(out);
  // A signal or a failed start gives no exit status; the captured output is shown on failure.
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  // (The page and the log's own thread share stderr; the page's two lines are written at once, so no
  // log line stands between them.)
  EXPECT_NE(text.find("Install failed\nCannot unpack tolvane.zip: not a readable archive"), std::string::npos)
      << text;
  // the program's own clock names the backup
  Tree after = listTree(userLib_);
  size_t backups = 0;
  // The program uses the real clock, so its backup name is not kBackupName. Each TolvaneBackup-
  // entry is checked for the engine, counted and removed, so the rest must equal the earlier tree.
  for (auto it = after.begin(); it != after.end();) {
    if (it->first.starts_with("TolvaneBackup-")) {
      EXPECT_EQ(zipContents(userLib_ / it->first).count("Tolvane/.Tolvane.app/Contents/MacOS/Tolvane"), 1u);
      ++backups;
      it = after.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(backups, 1u);
  EXPECT_EQ(after, earlier);
  EXPECT_FALSE(fs::exists(paths_.trash));
}

// Each fatal error: its message, its log line, and that the steps after it did not run.
TEST_F(Installer, FatalErrors) {
  // laterStepsDidNotRun looks for an effect of a step that comes after the failing one and must
  // find none.
  struct Case {
    const char* what;
    std::function<void(Installer&)> breakIt;
    const char* message;
    const char* logLine;
    std::function<bool(Installer&)> laterStepsDidNotRun;
  };
  // Nothing in the User Library and no fonts folder: the run stopped before anything was
  // installed.
  auto nothingInstalled = [](Installer& t) { return listTree(t.userLib_).empty() && !fs::exists(t.paths_.fontsFolder); };
  // The shaders come after the tool step.
  auto noShaders = [](Installer& t) { return !fs::exists(t.paths_.sharedFolder / "Tolvane"); };
  // Hiding the engine comes after the shaders.
  auto notHidden = [](Installer& t) { return !fs::exists(t.userLib_ / "Tolvane/.Tolvane.app"); };
  auto always = [](Installer&) { return true; };
  // Used inside breakIt to give the backup and trash cases an earlier installation; its result is
  // not used there.
  auto earlier = [](Installer& t) {
    fs::create_directories(t.userLib_ / "Tolvane/Old");
    return true;
  };
  const Case cases[] = {
      {"license not rich text", [](Installer& t) { t.dir_.write("bundle/license.rtf", "plain"); },
       kFatalBundleCorrupt, "resource not found:license.rtf", nothingInstalled},
      {"font missing", [](Installer& t) { fs::remove(t.bundle_ / "OpenSans-Regular.ttf"); }, kFatalBundleCorrupt,
       "resource not found:OpenSans-Regular.ttf", nothingInstalled},
      {"suite archive missing", [](Installer& t) { fs::remove(t.bundle_ / "tolvane.zip"); }, kFatalBundleCorrupt,
       "resource not found:tolvane.zip", nothingInstalled},
      {"no liveapp", [](Installer& t) { t.options_.liveapp.reset(); }, kFatalNoLiveApp, "critical error:Installer can",
       nothingInstalled},
      {"Live version without preferences",
       [](Installer& t) {
         // Version 12.0.1 has no preferences folder under the home, so the User Library lookup
         // fails with status 1.
         t.dir_.write("Apps/Ableton Live 11 Suite.app/Contents/Info.plist",
                      "<key>CFBundleVersion</key><string>12.0.1</string>");
       },
       kFatalNoUserLibrary, "couldn't get usrlib info, status:1", nothingInstalled},
      {"liveapp outside an app bundle", [](Installer& t) { t.options_.liveapp = "/usr/bin/live"; },
       kFatalNoUserLibrary, "couldn't get usrlib info, status:1", nothingInstalled},
      {"liveapp too short", [](Installer& t) { t.options_.liveapp = "/"; }, kFatalNoUserLibrary,
       "Couldn't get executable", nothingInstalled},
      {"Library.cfg without a User Library",
       [](Installer& t) {
         // The file exists but has no UserLibrary element, which gives status 4 rather than the 1
         // of a missing folder.
         t.dir_.write("home/Library/Preferences/Ableton/Live 11.3.4/Library.cfg", "<Ableton></Ableton>\n");
       },
       kFatalNoUserLibrary, "couldn't get usrlib info, status:4", nothingInstalled},
      {"backup fails",
       [&](Installer& t) {
         earlier(t);
         // A file already at the backup's name makes the backup fail. dir_.write takes a path
         // relative to dir_.
         t.dir_.write(fs::relative(t.userLib_ / kBackupName, t.dir_.path()).string(), "an older backup");
       },
       kFatalBackup, "Couldn't make a backup of current installation.",
       [](Installer& t) { return fs::exists(t.userLib_ / "Tolvane/Old") && !fs::exists(t.paths_.fontsFolder); }},
      {"trash fails",
       [&](Installer& t) {
         earlier(t);
         // A regular file where the Trash folder should be cannot hold files/ and info/.
         t.dir_.write("trash-file", "x");
         t.paths_.trash = t.dir_ / "trash-file";
       },
       kFatalTrash, "couldn't move to trash.",
       [](Installer& t) { return fs::exists(t.userLib_ / "Tolvane/Old") && !fs::exists(t.paths_.fontsFolder); }},
      {"applications folder not made",
       [](Installer& t) {
         // A folder below a regular file cannot be created.
         t.dir_.write("apps-file", "x");
         t.paths_.applicationsFolder = t.dir_ / "apps-file/Applications";
       },
       kFatalApplications, "Creating Tolvane folder in /Applications failed with error: ", noShaders},
      {"tool archive missing", [](Installer& t) { fs::remove(t.bundle_ / "tLiveSetTool.zip"); }, kFatalUtilities,
       "Decompressing resource failed: tLiveSetTool.zip", noShaders},
      {"tool archive corrupt", [](Installer& t) { t.dir_.write("bundle/tLiveSetTool.zip", "not a zip"); },
       kFatalUtilities, "Decompressing resource failed: tLiveSetTool.zip", noShaders},
      {"no shared nor documents folder",
       [](Installer& t) {
         // Both shader targets lie below a regular file, so neither the shared folder nor the
         // Documents fallback can be made.
         t.dir_.write("blocked", "x");
         t.paths_.sharedFolder = t.dir_ / "blocked/shared";
         t.paths_.documentsFolder = t.dir_ / "blocked/Documents";
       },
       kFatalSharedData, "Couldn't acces neither Shared nor User Home folder.", notHidden},
      {"shader archive corrupt", [](Installer& t) { t.dir_.write("bundle/ISF.zip", "not a zip"); }, kFatalUserFiles,
       "Decompressing resource failed: ISF.zip", notHidden},
      {"suite without the engine",
       [](Installer& t) { makeZip(t.bundle_ / "tolvane.zip", {{"Tolvane/Sources/tSession.amxd", "s", kFile | 0644}}); },
       kFatalHide, "aborting, couldn't hide the app file.", always},
      {"suite archive corrupt", [](Installer& t) { t.dir_.write("bundle/tolvane.zip", "not a zip"); }, kFatalHide,
       "Decompressing resource failed: tolvane.zip", nothingInstalled},
      {"suite without the session device",
       [](Installer& t) { makeZip(t.bundle_ / "tolvane.zip", {{"Tolvane/Tolvane.app/x", "x", kFile | 0644}}); },
       kFatalVerify, "critical error:Install failed to verify, aborting.", always},
  };
  // Needs a concrete class because TestBody is pure in gtest. Each case gets its own fixture and
  // temporary tree, with SetUp called by hand.
  struct Fresh : Installer {
    void TestBody() override {}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh t;
    t.SetUp();
    c.breakIt(t);
    LogCapture log;
    EXPECT_EQ(t.run(), 1);
    EXPECT_EQ(t.controller_->fatalMessage(), c.message);
    EXPECT_TRUE(log.contains(c.logLine));
    EXPECT_TRUE(log.contains(std::string("critical error:") + c.message));
    // Exactly one critical error line: the run stops at the first fatal step.
    EXPECT_EQ(log.count("critical error:"), 1u);
    EXPECT_TRUE(c.laterStepsDidNotRun(t));
    EXPECT_NE(t.controller_->page(), Page::postInstall);
  }
}

// unknownStateReached sets the fatal message and logs it without any run.
TEST_F(Installer, UnknownState) {
  controller_.emplace(paths_, options_);
  LogCapture log;
  controller_->unknownStateReached();
  EXPECT_EQ(controller_->fatalMessage(), kFatalUnknownState);
  EXPECT_TRUE(log.contains("unknown state reached."));
}

// Library.cfg points at a volume folder that does not exist yet. The wizard is driven by its
// buttons and timer: ticks while the folder is missing change nothing, and the first tick after it
// appears ends the wait and enables Next.
TEST_F(Installer, WaitsForAnUnmountedUserLibrary) {
  const fs::path volume = dir_ / "media/Drive";
  writeLibraryCfg("11.3.4", (volume / "Ableton").string());
  controller_.emplace(paths_, options_);
  auto& c = *controller_;
  LogCapture log;
  c.viewDidLoad();
  c.welcomeButton();
  c.licenseAcceptedButton();
  EXPECT_EQ(c.page(), Page::settings);
  EXPECT_EQ(c.userLibPath(), (volume / "Ableton/User Library").string());
  EXPECT_TRUE(c.libraryUnavailableSheetShown());
  EXPECT_TRUE(c.settingsIndicatorRunning());
  EXPECT_EQ(c.settingsInfoText(), kWaitingText);
  EXPECT_FALSE(c.settingsNextEnabled());
  EXPECT_TRUE(log.contains("UL unavailable"));
  c.beginInstallButton();  // Next is not enabled yet
  EXPECT_EQ(c.page(), Page::settings);

  c.libraryUnavailableSheetDismissed();
  EXPECT_TRUE(c.waitingForLibrary());
  c.userLibraryTimerTick();
  c.userLibraryTimerTick();
  EXPECT_TRUE(c.waitingForLibrary());
  EXPECT_FALSE(c.settingsNextEnabled());

  fs::create_directories(volume / "Ableton/User Library");  // the volume is mounted
  c.userLibraryTimerTick();
  EXPECT_FALSE(c.waitingForLibrary());
  EXPECT_FALSE(c.settingsIndicatorRunning());
  EXPECT_TRUE(c.settingsNextEnabled());
  EXPECT_EQ(c.settingsInfoText(), kLibraryAvailableText);
  c.beginInstallButton();
  // beginInstallButton installs before it returns: the page is postInstall and the suite is
  // already on the volume.
  EXPECT_EQ(c.page(), Page::postInstall);
  EXPECT_TRUE(fs::exists(volume / "Ableton/User Library/Tolvane/.Tolvane.app"));
}

// waitForLibrary returns true twice and false on the third poll; headless then gives up with
// status 2 after exactly three polls.
TEST_F(Installer, HeadlessGivesUpWaiting) {
  writeLibraryCfg("11.3.4", (dir_ / "media/Drive").string());
  int polls = 0;
  EXPECT_EQ(run({.waitForLibrary = [&] { return ++polls < 3; }}), 2);
  EXPECT_EQ(polls, 3);
}

// With prefsdir, Library.cfg is read from that folder directly. The suite installs even though
// liveapp names a file that does not exist and is no app bundle, and the cfg has no enclosing root
// element.
TEST_F(Installer, PreferencesFolderOption) {
  // Live under a compatibility layer: its preferences lie elsewhere and the program is no bundle
  const fs::path prefs = dir_ / "wine/AppData/Roaming/Ableton/Live 12.1/Preferences";
  fs::create_directories(dir_ / "wine/Ableton");
  dir_.write(fs::relative(prefs / "Library.cfg", dir_.path()).string(),
             "<UserLibrary>\n<ProjectName Value=\"User Library\" />\n<ProjectPath Value=\"" +
                 (dir_ / "wine/Ableton").string() + "\" />\n</UserLibrary>\n");
  fs::create_directories(dir_ / "wine/Ableton/User Library");
  options_.liveapp = (dir_ / "wine/Live.exe").string();
  options_.prefsdir = prefs.string();
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "wine/Ableton/User Library/Tolvane/.Tolvane.app"));
}

// A version is found from the program inside the bundle, or from the bundle folder with or without
// a trailing slash. A .bundle path or an .app without Info.plist gives nothing.
TEST_F(Installer, LiveVersionOfApp) {
  const std::string app = liveApp_.string();
  struct Case {
    std::string path;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {app + "/Contents/MacOS/Live", "11.3.4"},
      {app, "11.3.4"},  // the bundle's own path
      {app + "/", "11.3.4"},
      {(dir_ / "Apps/Other.bundle/Contents/MacOS/Live").string(), std::nullopt},
      {(dir_ / "Apps/Missing.app/Contents/MacOS/Live").string(), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TolvaneInstallerViewController::liveVersionOfApp(c.path), c.version) << c.path;
}

// The shared folder lies below a regular file, so the shaders go to Documents. There Quorlan,
// which the archive also holds, goes to the Trash and is replaced, while Mine, which it lacks,
// stays.
TEST_F(Installer, DocumentsFallbackForTheShaders) {
  dir_.write("blocked", "x");
  paths_.sharedFolder = dir_ / "blocked/shared";  // cannot be made
  fs::create_directories(paths_.documentsFolder / "Tolvane/ISF/Quorlan");
  std::ofstream(paths_.documentsFolder / "Tolvane/ISF/Quorlan/Old.fs") << "old";
  fs::create_directories(paths_.documentsFolder / "Tolvane/ISF/Mine");
  LogCapture log;
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(log.contains("Shared folder not found, falling back to user folder."));
  EXPECT_EQ(listTree(paths_.documentsFolder), (Tree{{"Tolvane/", ""},
                                                    {"Tolvane/ISF/", ""},
                                                    {"Tolvane/ISF/Mine/", ""},
                                                    {"Tolvane/ISF/Quorlan/", ""},
                                                    {"Tolvane/ISF/Quorlan/Glow.fs", "glow"},
                                                    {"Tolvane/ISF/Standard/", ""},
                                                    {"Tolvane/ISF/Standard/Blur.fs", "blur"}}));
  EXPECT_EQ(listTree(paths_.trash).at("files/Quorlan/Old.fs"), "old");
  EXPECT_EQ(listTree(paths_.trash).at("info/Quorlan.trashinfo"),
            trashInfo(paths_.documentsFolder / "Tolvane/ISF/Quorlan"));
}

// An existing Tolvane/ISF in the shared folder is left whole: the user's Glow.fs is not replaced
// and Standard is not added.
TEST_F(Installer, ExistingSharedShadersStay) {
  fs::create_directories(paths_.sharedFolder / "Tolvane/ISF/Quorlan");
  std::ofstream(paths_.sharedFolder / "Tolvane/ISF/Quorlan/Glow.fs") << "edited by the user";
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(listTree(paths_.sharedFolder), (Tree{{"Tolvane/", ""},
                                                 {"Tolvane/ISF/", ""},
                                                 {"Tolvane/ISF/Quorlan/", ""},
                                                 {"Tolvane/ISF/Quorlan/Glow.fs", "edited by the user"}}));
}

// Fonts of the same names are kept and each logs one line; with no font copied, the cache tool is
// not run.
TEST_F(Installer, FontsAlreadyPresentAreKept) {
  fs::create_directories(paths_.fontsFolder);
  std::ofstream(paths_.fontsFolder / "Archivo-Medium.ttf") << "the user's copy";
  std::ofstream(paths_.fontsFolder / "OpenSans-Regular.ttf") << "the user's copy too";
  LogCapture log;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(log.count("Font already installed:"), 2u);
  EXPECT_EQ(listTree(paths_.fontsFolder)["Archivo-Medium.ttf"], "the user's copy");
  EXPECT_FALSE(fs::exists(dir_ / "fc-cache-args"));  // nothing new for the font cache
}

// A missing cache tool and a failed font copy are each logged, and the run still ends with 0.
TEST_F(Installer, FontProblemsAreOnlyLogged) {
  paths_.fontCacheTool = "tolvane-no-such-fc-cache";
  // a link planted at a font's name is not written through
  fs::create_directories(paths_.fontsFolder);
  // A dangling link at one font's name: that copy fails and is logged, nothing is made at the
  // link's target, and the other font is still copied.
  fs::create_symlink(dir_ / "nowhere/font.ttf", paths_.fontsFolder / "Archivo-Medium.ttf");
  LogCapture log;
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(log.contains("Copy error:"));
  EXPECT_TRUE(log.contains("Can't find font in the users' fonts library:"));
  EXPECT_TRUE(log.contains("Couldn't install fonts."));
  EXPECT_TRUE(log.contains("Cannot run tolvane-no-such-fc-cache"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(listTree(paths_.fontsFolder)["OpenSans-Regular.ttf"], "open sans font");
}

// The demo set's folder name holds a semicolon and a command. The set is opened by starting the
// liveapp program with the set's path as its only argument, so live-args holds that path on one
// line and no pwned file appears.
TEST_F(Installer, OpensTheDemoSetWithLiveDirectly) {
  const std::string prefix = (dir_ / "Sets; touch pwned/").string();
  const fs::path set = fs::path(prefix + kDemoSetName);
  fs::create_directories(set.parent_path());
  std::ofstream(set) << "set";
  options_.app = prefix;
  ASSERT_EQ(run(answers([&](HeadlessAnswers& a) { a.openDemoSet = true; })), 0);
  EXPECT_TRUE(controller_->demoSetCheckEnabled());
  // demoSetProcess is the child's pid; waiting for it makes sure the script has written live-args
  // before the tree is read.
  ASSERT_GT(controller_->demoSetProcess(), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(controller_->demoSetProcess(), &status, 0), controller_->demoSetProcess());
  EXPECT_EQ(listTree(dir_.path())["live-args"], set.string() + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// The cases share one dir_ and run in order; the set file is made only in the last case, so the
// earlier cases see none.
TEST_F(Installer, DemoSetCheckBox) {
  struct Case {
    const char* what;
    std::optional<std::string> app;
    bool makeSet;
    bool enabled;
  };
  const Case cases[] = {
      {"no app option", std::nullopt, false, false},
      {"demo set missing", (dir_ / "Sets/").string(), false, false},
      {"demo set present", (dir_ / "Sets/").string(), true, true},
  };
  for (const Case& c : cases) {
    if (c.makeSet) {
      fs::create_directories(dir_ / "Sets/Tolvane Basic Demo Project");
      std::ofstream(dir_ / "Sets/Tolvane Basic Demo Project/Tolvane Basic Demo.als") << "set";
    }
    options_.app = c.app;
    controller_.emplace(paths_, options_);
    controller_->viewDidLoad();
    EXPECT_EQ(controller_->demoSetCheckEnabled(), c.enabled) << c.what;
    EXPECT_EQ(controller_->demoSetCheckHidden(), !c.enabled) << c.what;
    EXPECT_EQ(controller_->demoSetCheckOn(), c.enabled) << c.what;
  }
}

// The install succeeds but the demo set is not started when liveapp is a folder or lacks the
// execute bit; demoSetProcess stays -1 and the reason is logged.
TEST_F(Installer, LiveThatIsNoProgramFileIsNotStarted) {
  const std::string prefix = (dir_ / "Sets/").string();
  fs::create_directories(dir_ / "Sets/Tolvane Basic Demo Project");
  std::ofstream(dir_ / "Sets/Tolvane Basic Demo Project/Tolvane Basic Demo.als") << "set";
  options_.app = prefix;
  struct Case {
    const char* what;
    std::string liveapp;
  };
  dir_.write("not-executable", "#!/bin/sh\n");
  const Case cases[] = {
      {"the bundle folder", liveApp_.string()},
      {"a file without the execute bit", (dir_ / "not-executable").string()},
  };
  // the User Library comes from the preferences folder, whatever the program is
  options_.prefsdir = (home_ / "Library/Preferences/Ableton/Live 11.3.4").string();
  for (const Case& c : cases) {
    options_.liveapp = c.liveapp;
    LogCapture log;
    ASSERT_EQ(run(answers([&](HeadlessAnswers& a) { a.openDemoSet = true; })), 0) << c.what;
    EXPECT_EQ(controller_->demoSetProcess(), -1) << c.what;
    EXPECT_TRUE(log.contains("Not opening the demo set: ")) << c.what;
    // Removed so that the next case installs fresh, with no earlier installation to back up or
    // trash.
    fs::remove_all(userLib_ / "Tolvane");
  }
}

// A plain test without the fixture, so it sets its own zone. The name holds the local date and the
// local time as hhmmss in parentheses. kNow, 09:26:53 in UTC, becomes 112653 two hours east, and
// time 0 becomes 020000.
TEST(InstallerNames, BackupFileName) {
  ScopedTimeZone east("UTC-2");  // two hours east of UTC (POSIX sign)
  EXPECT_EQ(TolvaneInstallerViewController::backupFileName(kNow), "TolvaneBackup-2026-03-14(112653).zip");
  EXPECT_EQ(TolvaneInstallerViewController::backupFileName(0), "TolvaneBackup-1970-01-01(020000).zip");
}

}  // namespace
}  // namespace tolvane::installer
