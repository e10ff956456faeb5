/*
 * Builds throwaway home and preferences folders and checks the library finder against them. The
 * tests cover which version folder counts as newest, that equal versions give a repeatable pick,
 * the paths built from HOME, and how Library.cfg contents map to a path and a status. Case tables
 * pair each input with its expected result and report a failing case by its name or its entries.
 * Each case gets a fresh temporary folder, so no entries carry over from one case to the next.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/livelibrary/getLiveUserLib.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using tolvane::testing::TempDir;

// Makes the entries (folders, or files when the name ends in "!") under
// <home>/Library/Preferences/Ableton/.
void makeEntries(const TempDir& home, const std::vector<std::string>& entries) {
  fs::path root = home.path() / "Library/Preferences/Ableton";
  fs::create_directories(root);
  // name is taken by value so that the trailing '!' can be dropped before a file of that name is
  // written.
  for (std::string name : entries) {
    if (name.ends_with('!')) {
      name.pop_back();
      home.write("Library/Preferences/Ableton/" + name, "x");
    } else {
      fs::create_directories(root / name);
    }
  }
}

TEST(getLiveUserLib, NewestPreferenceFolder) {
  struct Case {
    std::vector<std::string> entries;
    std::optional<std::string> newest;  // entry name
  };
  // Each expected entry name is joined to the home's preferences path below; a case expecting
  // nothing checks for nullopt.
  const Case cases[] = {
      // numbers compare as numbers, not as text
      {{"Live 11.3.4", "Live 11.3.10"}, "Live 11.3.10"},
      // missing pieces are 0: Live 12 is 12.0.0
      {{"Live 11.3.4", "Live 11.3.10", "Live 12"}, "Live 12"},
      {{"Live 9.7.7", "Live 10.1.30", "Live 10.1.9"}, "Live 10.1.30"},
      {{"Live 11.1", "Live 11.0.12"}, "Live 11.1"},
      // a piece reads its leading digits only: "0b5" is 0, "4 Beta" is 4
      {{"Live 11.0b5", "Live 11.0.4 Beta"}, "Live 11.0.4 Beta"},
      {{"Live 12.0.4 Beta", "Live 12.0.5"}, "Live 12.0.5"},
      // a name without digits counts as 0.0.0 and wins when nothing else matches
      {{"Live Recordings", "Preferences"}, "Live Recordings"},
      {{"Live Recordings", "Live 10"}, "Live 10"},
      // files count as well as folders
      {{"Live 11.2!", "Live 11.1"}, "Live 11.2"},
      // only names that begin with "Live " (case and blank matter)
      {{"live 12", "Live12", "Ableton Live 12", "Live 9"}, "Live 9"},
      {{"Max 8", "Preferences.cfg!"}, std::nullopt},
      {{}, std::nullopt},
  };
  // A fresh TempDir per case keeps an earlier case's entries out of the listing.
  for (const Case& c : cases) {
    TempDir home;
    makeEntries(home, c.entries);
    auto result = getLiveUserLib().getLatestPreferenceFolderUsingHomeDirectory(home.path().string());
    std::optional<std::string> expected;
    if (c.newest) expected = home.path().string() + "/Library/Preferences/Ableton/" + *c.newest;
    EXPECT_EQ(result, expected) << ::testing::PrintToString(c.entries);
  }
}

TEST(getLiveUserLib, EqualVersionsGiveOneOfThem) {
  TempDir home;
  // "Live 11.3" and "Live 11.3.0" both read 11.3.0; either is accepted, and a second call must
  // return the same one, which the sorted listing ensures.
  makeEntries(home, {"Live 11.3", "Live 11.3.0", "Live 11.2.9"});
  auto result = getLiveUserLib().getLatestPreferenceFolderUsingHomeDirectory(home.path().string());
  ASSERT_TRUE(result);
  const std::string prefix = home.path().string() + "/Library/Preferences/Ableton/";
  EXPECT_TRUE(*result == prefix + "Live 11.3" || *result == prefix + "Live 11.3.0") << *result;
  // and the same one every time
  EXPECT_EQ(getLiveUserLib().getLatestPreferenceFolderUsingHomeDirectory(home.path().string()), result);
}

TEST(getLiveUserLib, NoAbletonFolder) {
  TempDir home;
  // With no preferences folder, or no home folder at all, the listing is empty and the result is
  // nothing.
  EXPECT_EQ(getLiveUserLib().getLatestPreferenceFolderUsingHomeDirectory(home.path().string()), std::nullopt);
  EXPECT_EQ(getLiveUserLib().getLatestPreferenceFolderUsingHomeDirectory((home / "absent").string()),
            std::nullopt);
}

TEST(getLiveUserLib, FoldersUnderTheHomeFolder) {
  TempDir home;
  makeEntries(home, {"Live 10.1", "Live 11.0.2"});
  // HOME is saved here and restored at the end, or unset again if it was unset; the checks in
  // between are EXPECTs, so the restore always runs.
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  getLiveUserLib lib;
  EXPECT_EQ(lib.getPreferenceFolderUsingVersionIdentifier("11.3.4"),
            home.path().string() + "/Library/Preferences/Ableton/Live 11.3.4");
  // Of 10.1 and 11.0.2, the second wins on its first piece.
  EXPECT_EQ(lib.getLatestPreferenceFolder(), home.path().string() + "/Library/Preferences/Ableton/Live 11.0.2");
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(getLiveUserLib, UserLibraryFromLibraryCfg) {
  TempDir dir;
  const std::string lib = (dir / "Music/Ableton").string();
  fs::create_directories(dir / "Music/Ableton/User Library");
  const std::string found = lib + "/User Library";
  // A path under a folder that does not exist, so stat fails and the case expects status 2 with
  // the path still returned.
  const std::string offline = "/media/not-mounted-tolvane/Ableton/User Library";
  struct Case {
    const char* name;
    std::string cfg;
    std::optional<std::string> path;
    uint32_t status;
  };
  // Shared value lines; the path line names the folder that holds "User Library", which the code
  // joins into the found path.
  const std::string nameLine = "    <ProjectName Value=\"User Library\" />\n";
  const std::string pathLine = "    <ProjectPath Value=\"" + lib + "\" />\n";
  // Status numbers are the enum's values: 0 found, 2 not reachable, 4 no user library.
  const Case cases[] = {
      {"plain block", "<?xml version=\"1.0\"?>\n<Ableton>\n  <ContentLibrary>\n  <UserLibrary>\n" +
                          nameLine + pathLine + "  </UserLibrary>\n</Ableton>\n",
       found, 0},
      {"path and name in either order", "<UserLibrary>\n" + pathLine + nameLine + "</UserLibrary>\n", found, 0},
      {"path ending in a slash gets no second one",
       "<UserLibrary>\n" + nameLine + "<ProjectPath Value=\"" + lib + "/\" />\n</UserLibrary>\n", found, 0},
      {"CRLF line ends", "<UserLibrary>\r\n" + std::string("<ProjectName Value=\"User Library\" />\r\n") +
                            "<ProjectPath Value=\"" + lib + "\" />\r\n</UserLibrary>\r\n",
       found, 0},
      {"a later line overwrites an earlier one",
       "<UserLibrary>\n<ProjectName Value=\"Old\" />\n" + nameLine + pathLine + "</UserLibrary>\n", found, 0},
      {"a value on the opening line is read",
       "<UserLibrary><ProjectName Value=\"User Library\" />\n" + pathLine + "</UserLibrary>\n", found, 0},
      {"a value on the closing line is not read",
       "<UserLibrary>\n" + pathLine + "<ProjectName Value=\"User Library\" /></UserLibrary>\n", std::nullopt, 4},
      {"values outside the block are not read",
       nameLine + pathLine + "<UserLibrary>\n</UserLibrary>\n" + nameLine + pathLine, std::nullopt, 4},
      {"values in another block are not read",
       "<UserLibrary>\n</UserLibrary>\n<OtherLibrary>\n" + nameLine + pathLine + "</OtherLibrary>\n", std::nullopt, 4},
      {"a one-line block leaves the flag off",
       "<UserLibrary></UserLibrary>\n" + nameLine + pathLine, std::nullopt, 4},
      {"five pieces are ignored and keep the earlier value",
       "<UserLibrary>\n" + nameLine + "<ProjectName Value=\"Other\" Kind=\"x\" />\n" + pathLine + "</UserLibrary>\n",
       found, 0},
      {"five pieces alone give no value",
       "<UserLibrary>\n<ProjectName Value=\"User Library\" Kind=\"x\" />\n" + pathLine + "</UserLibrary>\n",
       std::nullopt, 4},
      {"no project path", "<UserLibrary>\n" + nameLine + "</UserLibrary>\n", std::nullopt, 4},
      {"no project name", "<UserLibrary>\n" + pathLine + "</UserLibrary>\n", std::nullopt, 4},
      {"empty file", "", std::nullopt, 4},
      {"not UTF-8", "<UserLibrary>\n" + nameLine + pathLine + "\xff\xfe</UserLibrary>\n", std::nullopt, 4},
      {"folder not reachable (volume not mounted)",
       "<UserLibrary>\n" + nameLine + "<ProjectPath Value=\"/media/not-mounted-tolvane/Ableton\" />\n</UserLibrary>\n",
       offline, 2},
  };
  for (const Case& c : cases) {
    TempDir prefs;
    prefs.write("Library.cfg", c.cfg);
    // The status starts outside the enum's range, so a call that never wrote it would fail the
    // check.
    uint32_t status = 77;
    auto result = getLiveUserLib().getUserLibrary(prefs.path().string(), status);
    EXPECT_EQ(result, c.path) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

TEST(getLiveUserLib, MissingLibraryCfgOrFolder) {
  TempDir prefs;
  // The empty temp folder, a missing subfolder and a missing folder named Library.cfg all lack a
  // Library.cfg file, so each gives status 1.
  for (const fs::path& folder : {prefs.path(), prefs / "Live 11.3.4", prefs / "Library.cfg"}) {
    // Starting at 0, the found value, shows that the call overwrites the status with 1.
    uint32_t status = 0;
    EXPECT_EQ(getLiveUserLib().getUserLibrary(folder.string(), status), std::nullopt) << folder;
    EXPECT_EQ(status, 1u) << folder;
  }
}

}  // namespace
}  // namespace tolvane
