/*
 * Tests moveItemToTrash, which moves an item into a trash folder's files/ and writes
 * info/<name>.trashinfo with the item's percent-encoded original path and its deletion time. A
 * clashing name takes a .2 or .3 suffix, and a link is moved as a link. An item on another file
 * system goes to that file system's .Trash-<uid> instead of the given trash. Failures return false
 * and log a "Cannot" line, and the fixture's fixed zone and clock make each DeletionDate exact.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer/Trash.h"
#include "installer/tests/InstallerFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane::installer {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::installer::testing;
using tolvane::testing::LogCapture;
using tolvane::testing::TempDir;
using Tree = std::map<std::string, std::string>;

// Local time is UTC in these tests, so the expected dates follow from the fixed clock.
class Trash : public ::testing::Test {
 protected:
  ScopedTimeZone utc_{"UTC"};
  // Passed as the clock to every move, so DeletionDate comes from this value and not from the real
  // time.
  std::function<std::time_t()> now_ = [] { return std::time_t{1773480413}; };  // 2026-03-14 09:26:53 UTC
};

TEST_F(Trash, MovesItemsWithInfoFiles) {
  TempDir dir;
  const fs::path trash = dir / "home/.local/share/Trash";
  fs::create_directories(dir / "lib/Tolvane/Sources");
  std::ofstream(dir / "lib/Tolvane/Sources/a.amxd") << "a";
  fs::create_directories(dir / "apps/Tolvane");
  fs::create_directories(dir / "odd name%/Tolvane");
  fs::create_symlink(dir / "lib", dir / "link");

  // All three items are named Tolvane: the first keeps the name, the next two become Tolvane.2 and
  // Tolvane.3, and their info files are named to match.
  ASSERT_TRUE(moveItemToTrash(dir / "lib/Tolvane", trash, now_));
  ASSERT_TRUE(moveItemToTrash(dir / "apps/Tolvane", trash, now_));
  // The space and % in "odd name%" become %20 and %25 in the Path= line, while the slashes stay as
  // they are.
  ASSERT_TRUE(moveItemToTrash(dir / "odd name%/Tolvane", trash, now_));
  ASSERT_TRUE(moveItemToTrash(dir / "link", trash, now_));
  EXPECT_FALSE(fs::exists(dir / "lib/Tolvane"));
  EXPECT_TRUE(fs::exists(dir / "lib"));  // the link was moved, not what it names

  const std::string root = dir.path().string();
  // listTree marks folders with a trailing slash and gives a link as @ followed by its target, so
  // files/link still names the absolute lib path.
  EXPECT_EQ(listTree(trash), (std::map<std::string, std::string>{
                                 {"files/", ""},
                                 {"files/Tolvane/", ""},
                                 {"files/Tolvane/Sources/", ""},
                                 {"files/Tolvane/Sources/a.amxd", "a"},
                                 {"files/Tolvane.2/", ""},
                                 {"files/Tolvane.3/", ""},
                                 {"files/link", "@" + root + "/lib"},
                                 {"info/", ""},
                                 {"info/Tolvane.trashinfo",
                                  "[Trash Info]\nPath=" + root + "/lib/Tolvane\nDeletionDate=2026-03-14T09:26:53\n"},
                                 {"info/Tolvane.2.trashinfo",
                                  "[Trash Info]\nPath=" + root + "/apps/Tolvane\nDeletionDate=2026-03-14T09:26:53\n"},
                                 {"info/Tolvane.3.trashinfo", "[Trash Info]\nPath=" + root +
                                                                  "/odd%20name%25/Tolvane\nDeletionDate=2026-03-14T09:26:53\n"},
                                 {"info/link.trashinfo",
                                  "[Trash Info]\nPath=" + root + "/link\nDeletionDate=2026-03-14T09:26:53\n"},
                             }));
  // The files/ folder the move creates is owner-only.
  EXPECT_EQ(permissions(trash / "files"), 0700u);
}

TEST_F(Trash, FailuresLeaveNothingBehind) {
  TempDir dir;
  LogCapture log;
  // missing item
  EXPECT_FALSE(moveItemToTrash(dir / "absent", dir / "Trash", now_));
  // a trash that cannot be made (a file stands where its folder should be)
  fs::create_directories(dir / "item");
  // A plain file named FileTrash stands where the trash folder has to be made, so the move fails
  // and item stays in place.
  dir.write("FileTrash", "x");
  EXPECT_FALSE(moveItemToTrash(dir / "item", dir / "FileTrash", now_));
  EXPECT_TRUE(fs::exists(dir / "item"));
  // a file in files/ without its info file keeps its name
  fs::create_directories(dir / "Trash/files/item");
  ASSERT_TRUE(moveItemToTrash(dir / "item", dir / "Trash", now_));
  EXPECT_TRUE(fs::exists(dir / "Trash/files/item.2"));
  EXPECT_FALSE(fs::exists(dir / "Trash/info/item.trashinfo"));
  EXPECT_TRUE(fs::exists(dir / "Trash/info/item.2.trashinfo"));
  // One Cannot line comes from the missing item and one from the trash that cannot be made; the
  // move to item.2 adds none.
  EXPECT_EQ(log.count("Cannot"), 2u);
}

// An item on another file system (a User Library on an external drive) goes to that drive's
// trash. Needs a second writable file system: /dev/shm where it is one.
TEST_F(Trash, ItemOnAnotherDriveGoesToItsTrash) {
  TempDir home;
  struct stat homeSt, shmSt;
  // Runs only when /dev/shm is writable and lies on a different device than the temp folder.
  if (::stat(home.path().c_str(), &homeSt) != 0 || ::stat("/dev/shm", &shmSt) != 0 ||
      homeSt.st_dev == shmSt.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  std::string templ = "/dev/shm/tolvane-trash-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so templ then names the folder it made.
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path drive = templ;
  // The expected trash for the other drive is .Trash-<uid> directly in /dev/shm.
  const fs::path driveTrash = "/dev/shm/.Trash-" + std::to_string(::getuid());
  const bool trashExisted = fs::exists(driveTrash);
  const std::string name = drive.filename().string() + "-Tolvane";
  fs::create_directories(drive / name / "Sources");
  std::ofstream(drive / name / "Sources/a.amxd") << "a";

  const bool moved = moveItemToTrash(drive / name, home / "Trash", now_);
  // Results are read and cleanup is done before any ASSERT, because a failing ASSERT_TRUE returns
  // at once and would leave files behind in /dev/shm.
  const Tree files = listTree(driveTrash / "files" / name);
  const Tree info = listTree(driveTrash / "info");
  std::error_code ec;
  fs::remove_all(driveTrash / "files" / name, ec);
  fs::remove(driveTrash / "info" / (name + ".trashinfo"), ec);
  // The drive trash itself is removed only if this test created it.
  if (!trashExisted) fs::remove_all(driveTrash, ec);
  fs::remove_all(drive, ec);

  ASSERT_TRUE(moved);
  EXPECT_EQ(files, (Tree{{"Sources/", ""}, {"Sources/a.amxd", "a"}}));
  // Path= holds the item's full absolute path, not one relative to the drive; the home trash still
  // gets its empty files/ and info/ folders.
  EXPECT_EQ(info.at(name + ".trashinfo"),
            "[Trash Info]\nPath=" + (drive / name).string() + "\nDeletionDate=2026-03-14T09:26:53\n");
  // nothing was left in the home trash
  EXPECT_EQ(listTree(home / "Trash"), (Tree{{"files/", ""}, {"info/", ""}}));
}

}  // namespace
}  // namespace tolvane::installer
