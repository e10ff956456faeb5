/*
 * Tests the zip helpers through their callers' use: makeZip writes an archive from name, data and
 * mode triples, unpackZip extracts one into an existing folder, and zipFolderKeepingParent writes
 * a backup whose entries start with the folder's own name, read back with zipContents or by
 * unpacking. The checks cover modes, tidied entry names and links kept as links. They also cover
 * refusals: an entry that would leave the target or is a special file fails with nothing written.
 * An existing link in the target is replaced or refused, never written through.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer/ZipArchive.h"
#include "installer/tests/InstallerFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane::installer {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::installer::testing;
using tolvane::testing::LogCapture;
using tolvane::testing::TempDir;

// The S_IF type bits sit above the permission bits in each entry's mode, as in st_mode; a mode of
// 0 stands for an entry with no unix attributes.
constexpr unsigned kFile = S_IFREG;
constexpr unsigned kDir = S_IFDIR;
constexpr unsigned kLink = S_IFLNK;

TEST(ZipArchive, UnpacksTreeWithModes) {
  TempDir dir;
  fs::create_directories(dir / "out");
  // Besides plain modes the list holds setuid, no mode at all, a read-only folder holding a file,
  // and a name with a leading ./ and a doubled slash.
  ASSERT_TRUE(makeZip(dir / "a.zip", {
                                         {"Tolvane/", "", kDir | 0755},
                                         {"Tolvane/Tolvane.app/Contents/MacOS/Tolvane", "#!", kFile | 0755},
                                         {"Tolvane/readme.txt", "hello", kFile | 0640},
                                         {"Tolvane/setuid", "s", kFile | 04755},
                                         {"Tolvane/plain.txt", "no unix attributes", 0},
                                         {"Tolvane/locked/", "", kDir | 0555},
                                         {"Tolvane/locked/inside.txt", "in", kFile | 0444},
                                         {"Tolvane/current", "Tolvane.app", kLink | 0777},
                                         {"./Tolvane//double/slash.txt", "ds", kFile | 0600},
                                     }));
  ASSERT_TRUE(unpackZip(dir / "a.zip", dir / "out"));
  const fs::path t = dir / "out/Tolvane";
  // Folders that have no entry of their own, such as Contents/ and double/, are still made, and ./
  // and // leave no trace in the names.
  EXPECT_EQ(listTree(dir / "out"),
            (std::map<std::string, std::string>{
                {"Tolvane/", ""},
                {"Tolvane/Tolvane.app/", ""},
                {"Tolvane/Tolvane.app/Contents/", ""},
                {"Tolvane/Tolvane.app/Contents/MacOS/", ""},
                {"Tolvane/Tolvane.app/Contents/MacOS/Tolvane", "#!"},
                {"Tolvane/readme.txt", "hello"},
                {"Tolvane/setuid", "s"},
                {"Tolvane/plain.txt", "no unix attributes"},
                {"Tolvane/locked/", ""},
                {"Tolvane/locked/inside.txt", "in"},
                {"Tolvane/current", "@Tolvane.app"},
                {"Tolvane/double/", ""},
                {"Tolvane/double/slash.txt", "ds"},
            }));
  EXPECT_EQ(permissions(t / "Tolvane.app/Contents/MacOS/Tolvane"), 0755u);
  EXPECT_EQ(permissions(t / "readme.txt"), 0640u);
  EXPECT_EQ(permissions(t / "setuid"), 0755u);  // setuid dropped
  // Mode 0 falls back to 0644.
  EXPECT_EQ(permissions(t / "plain.txt"), 0644u);
  EXPECT_EQ(permissions(t / "locked/inside.txt"), 0444u);
  // Worked: 0555 with u+rwx added is 0755.
  EXPECT_EQ(permissions(t / "locked"), 0755u);  // the owner keeps using a folder: u+rwx
  EXPECT_EQ(permissions(t), 0755u);
}

TEST(ZipArchive, RefusesEntriesLeavingTheTarget) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  };
  // Where a harmless entry comes first, the tree check shows it is absent afterwards as well.
  const Case cases[] = {
      {"absolute path", {{"ok.txt", "x", kFile | 0644}, {"/tmp/tolvane-zip-slip-abs", "x", kFile | 0644}}},
      {"dot-dot", {{"ok.txt", "x", kFile | 0644}, {"Tolvane/../../escaped.txt", "x", kFile | 0644}}},
      {"dot-dot folder", {{"../escaped/", "", kDir | 0755}}},
      {"dot-dot at the end", {{"Tolvane/..", "x", kFile | 0644}}},
      {"absolute link", {{"Tolvane/link", "/etc", kLink | 0777}}},
      {"link climbing out", {{"Tolvane/link", "../../outside", kLink | 0777}}},
      {"link climbing out deep", {{"Tolvane/a/link", "../b/../../../x", kLink | 0777}}},
      {"empty link", {{"Tolvane/link", "", kLink | 0777}}},
      {"fifo", {{"Tolvane/pipe", "", S_IFIFO | 0644}}},
      {"device", {{"Tolvane/dev", "", S_IFCHR | 0644}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The target is out/inner, so an entry climbing one level would land in out/, still inside
    // dir, where the before and after trees would differ.
    fs::create_directories(dir / "out/inner");
    ASSERT_TRUE(makeZip(dir / "slip.zip", c.entries)) << c.what;
    const auto before = listTree(dir.path());
    LogCapture log;
    EXPECT_FALSE(unpackZip(dir / "slip.zip", dir / "out/inner")) << c.what;
    EXPECT_TRUE(log.contains("Refusing archive")) << c.what;
    // nothing at all was written, inside or outside the target
    EXPECT_EQ(listTree(dir.path()), before) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/tolvane-zip-slip-abs"));
}

TEST(ZipArchive, LinksInsideTheTargetAreKept) {
  TempDir dir;
  fs::create_directories(dir / "out");
  // From T/a, ../b/./c ends at T/b/c, and .. from T is the target itself, so both count as inside;
  // the targets are stored as written.
  ASSERT_TRUE(makeZip(dir / "a.zip", {{"T/a/link", "../b/./c", kLink | 0777}, {"T/up", "..", kLink | 0777}}));
  ASSERT_TRUE(unpackZip(dir / "a.zip", dir / "out"));
  EXPECT_EQ(fs::read_symlink(dir / "out/T/a/link"), "../b/./c");
  EXPECT_EQ(fs::read_symlink(dir / "out/T/up"), "..");
}

TEST(ZipArchive, NeverWritesThroughExistingLinks) {
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere/victim.txt") << "keep";
  // a file name that is a link to a file outside: the link is replaced, the file untouched
  fs::create_symlink(dir / "elsewhere/victim.txt", dir / "out/victim.txt");
  ASSERT_TRUE(makeZip(dir / "a.zip", {{"victim.txt", "new", kFile | 0644}}));
  ASSERT_TRUE(unpackZip(dir / "a.zip", dir / "out"));
  // The link itself was replaced by a regular file holding the new data.
  EXPECT_FALSE(fs::is_symlink(dir / "out/victim.txt"));
  EXPECT_EQ(listTree(dir / "out")["victim.txt"], "new");
  EXPECT_EQ(listTree(dir / "elsewhere")["victim.txt"], "keep");

  // a folder name that is a link to a folder outside: the unpack fails rather than follow it
  fs::create_symlink(dir / "elsewhere", dir / "out/Tolvane");
  ASSERT_TRUE(makeZip(dir / "b.zip", {{"Tolvane/planted.txt", "x", kFile | 0644}}));
  LogCapture log;
  EXPECT_FALSE(unpackZip(dir / "b.zip", dir / "out"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere/planted.txt"));
  // The log names the entry and the link, both relative to the target.
  EXPECT_TRUE(log.contains("entry \"Tolvane/planted.txt\" lies below the link Tolvane"));

  // an archive whose own link is a folder of a later entry: not followed either
  TempDir dir2;
  fs::create_directories(dir2 / "out");
  // d/link points at d itself, so following it would put x.txt at d/x.txt.
  ASSERT_TRUE(makeZip(dir2 / "c.zip", {{"d/link", ".", kLink | 0777}, {"d/link/x.txt", "x", kFile | 0644}}));
  EXPECT_FALSE(unpackZip(dir2 / "c.zip", dir2 / "out"));
  EXPECT_FALSE(fs::exists(dir2 / "out/d/x.txt"));
}

TEST(ZipArchive, ReplacesFilesOfAnEarlierUnpack) {
  TempDir dir;
  fs::create_directories(dir / "out");
  ASSERT_TRUE(makeZip(dir / "a.zip", {{"T/f.txt", "one", kFile | 0644}}));
  ASSERT_TRUE(unpackZip(dir / "a.zip", dir / "out"));
  // A second unpack over the first must replace both the data and the mode, 0644 becoming 0600.
  ASSERT_TRUE(makeZip(dir / "a.zip", {{"T/f.txt", "two", kFile | 0600}}));
  ASSERT_TRUE(unpackZip(dir / "a.zip", dir / "out"));
  EXPECT_EQ(listTree(dir / "out")["T/f.txt"], "two");
  EXPECT_EQ(permissions(dir / "out/T/f.txt"), 0600u);
}

TEST(ZipArchive, NotAnArchive) {
  TempDir dir;
  fs::create_directories(dir / "out");
  dir.write("bad.zip", "this is not a zip archive");
  LogCapture log;
  EXPECT_FALSE(unpackZip(dir / "bad.zip", dir / "out"));
  // A text file and a missing path each fail at opening and log once.
  EXPECT_FALSE(unpackZip(dir / "missing.zip", dir / "out"));
  EXPECT_EQ(log.count("Cannot open archive"), 2u);
}

TEST(ZipArchive, BackupKeepsParentLinksAndModes) {
  TempDir dir;
  fs::create_directories(dir / "lib/Tolvane/Sources");
  std::ofstream(dir / "lib/Tolvane/Sources/tSession.amxd") << "device";
  std::ofstream(dir / "lib/Tolvane/run.sh") << "#!/bin/sh";
  fs::permissions(dir / "lib/Tolvane/run.sh", fs::perms(0750));
  fs::create_symlink("Sources", dir / "lib/Tolvane/current");
  fs::create_symlink("/etc/passwd", dir / "lib/Tolvane/outside");  // stored as a link, not read
  // more files than are added between two writes of the archive
  for (int i = 0; i < 450; ++i) std::ofstream(dir / ("lib/Tolvane/Sources/f" + std::to_string(i))) << i;

  // The backup's entries start at Tolvane/, the folder's own name, not at its full path.
  ASSERT_TRUE(zipFolderKeepingParent(dir / "lib/Tolvane", dir / "backup.zip"));
  auto contents = zipContents(dir / "backup.zip");
  // Two folders (Tolvane/, Sources/), four other items (tSession.amxd, run.sh, current, outside)
  // and the 450 numbered files.
  EXPECT_EQ(contents.size(), 2u + 4u + 450u);
  EXPECT_EQ(contents["Tolvane/"], "");
  EXPECT_EQ(contents["Tolvane/Sources/"], "");
  EXPECT_EQ(contents["Tolvane/Sources/tSession.amxd"], "device");
  EXPECT_EQ(contents["Tolvane/Sources/f449"], "449");
  // A link entry's data is its target text.
  EXPECT_EQ(contents["Tolvane/current"], "Sources");
  EXPECT_EQ(contents["Tolvane/outside"], "/etc/passwd");

  // it does not overwrite an existing file
  LogCapture log;
  EXPECT_FALSE(zipFolderKeepingParent(dir / "lib/Tolvane", dir / "backup.zip"));
  // The unchanged entry count shows the existing backup was left as it was.
  EXPECT_EQ(zipContents(dir / "backup.zip").size(), contents.size());

  // round trip (without the absolute link, which an unpack refuses)
  fs::remove(dir / "lib/Tolvane/outside");
  ASSERT_TRUE(zipFolderKeepingParent(dir / "lib/Tolvane", dir / "backup2.zip"));
  fs::create_directories(dir / "restored");
  ASSERT_TRUE(unpackZip(dir / "backup2.zip", dir / "restored"));
  // The restored tree matches lib, links included, because lib holds only Tolvane.
  EXPECT_EQ(listTree(dir / "restored"), listTree(dir / "lib"));
  EXPECT_EQ(permissions(dir / "restored/Tolvane/run.sh"), 0750u);
}

}  // namespace
}  // namespace tolvane::installer
