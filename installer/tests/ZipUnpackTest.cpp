// Hostile archives against the all-or-nothing unpack: whatever an archive holds, nothing outside
// the target changes, and what the target held before (an earlier install) stays as it was.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "installer/ZipUnpack.h"
#include "installer/tests/InstallerFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane::installer {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::installer::testing;
using tolvane::testing::LogCapture;
using tolvane::testing::TempDir;
using Tree = std::map<std::string, std::string>;

constexpr unsigned kFile = S_IFREG;
constexpr unsigned kDir = S_IFDIR;
constexpr unsigned kLink = S_IFLNK;

// A scratch folder: "lib" is the target, holding an earlier install; "outside" lies beside it.
struct Scratch {
  // The earlier install (lib/Old/keep.txt) and the file beside the target (outside/victim.txt)
  // both lie under dir, so one tree of dir shows a change to either.
  Scratch() {
    fs::create_directories(dir / "lib/Old");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "lib/Old/keep.txt") << "earlier";
    std::ofstream(dir / "outside/victim.txt") << "keep";
  }
  fs::path lib() const { return dir / "lib"; }
  TempDir dir;
};

struct HostileCase {
  const char* what;
  std::vector<ZipEntry> entries;
  const char* entry;   // the entry the failure names ("" when the archive as a whole)
  const char* reason;  // part of the failure's reason
  // prepare changes lib before the archive is made; limit tightens the default UnpackLimits. Each
  // is skipped when left null.
  std::function<void(Scratch&)> prepare = nullptr;
  std::function<void(UnpackLimits&)> limit = nullptr;
};

std::string zeros(size_t n) { return std::string(n, '\0'); }

TEST(ZipUnpack, HostileArchivesChangeNothing) {
  // In the link chain cases only following the links reveals the escape. With the link first, up
  // is "." so it means Tolvane, and esc, up/../.., goes from Tolvane to the target and then above
  // it, though the bare text Tolvane/up/../.. stays at the target. With three links, c is T, b is
  // c so also T, a is b/.. so the target, and x is a/.. so one level above. In the loop case a and
  // b name each other, and the later entry is the one reported.
  const HostileCase cases[] = {
      {"link chain, the link first",
       {{"Tolvane/", "", kDir | 0755}, {"Tolvane/up", ".", kLink | 0777}, {"Tolvane/esc", "up/../..", kLink | 0777}},
       "Tolvane/esc", "leaves the target folder"},
      {"link chain, the link last",
       {{"Tolvane/esc", "up/../..", kLink | 0777}, {"Tolvane/up", ".", kLink | 0777}},
       "Tolvane/esc", "leaves the target folder"},
      {"link chain, three links",
       {{"T/a", "b/..", kLink | 0777}, {"T/b", "c", kLink | 0777}, {"T/c", ".", kLink | 0777}, {"T/x", "a/..", kLink | 0777}},
       "T/x", "leaves the target folder"},
      {"dot-dot after a link", {{"T/a", "..", kLink | 0777}, {"T/x", "a/..", kLink | 0777}}, "T/x",
       "leaves the target folder"},
      {"through a link standing in the target", {{"s", "pre/.", kLink | 0777}}, "s", "leaves the target folder",
       [](Scratch& s) { fs::create_symlink("../outside", s.lib() / "pre"); }},
      {"through a link standing in the target, climbing", {{"T/s", "../pre/..", kLink | 0777}}, "T/s",
       "leaves the target folder", [](Scratch& s) { fs::create_symlink(".", s.lib() / "pre"); }},
      {"through an absolute link in the target, even to inside", {{"s", "pre/keep.txt", kLink | 0777}}, "s",
       "leaves the target folder", [](Scratch& s) { fs::create_symlink(s.lib() / "Old", s.lib() / "pre"); }},
      {"absolute link", {{"T/ok.txt", "x", kFile | 0644}, {"T/abs", "/etc", kLink | 0777}}, "T/abs",
       "leaves the target folder"},
      {"link in a loop", {{"T/a", "b/x", kLink | 0777}, {"T/b", "a/x", kLink | 0777}}, "T/b", "loop"},
      {"link replaced by a folder", {{"T/d", "sub", kLink | 0777}, {"T/d/", "", kDir | 0755}}, "T/d",
       "would turn a link into a folder"},
      {"file below a link of the archive", {{"T/d", ".", kLink | 0777}, {"T/d/x.txt", "x", kFile | 0644}},
       "T/d/x.txt", "lies below the link T/d"},
      {"folder over a link standing in the target", {{"Old/", "", kDir | 0755}}, "Old",
       "would turn a link into a folder",
       [](Scratch& s) {
         // The earlier install's Old becomes a link to outside, so a folder entry Old or a file
         // below it would change what lies outside.
         fs::remove_all(s.lib() / "Old");
         fs::create_symlink("../outside", s.lib() / "Old");
       }},
      {"file below a link standing in the target", {{"Old/new.txt", "x", kFile | 0644}}, "Old/new.txt",
       "lies below the link Old",
       [](Scratch& s) {
         fs::remove_all(s.lib() / "Old");
         fs::create_symlink("../outside", s.lib() / "Old");
       }},
      {"file over a folder of the target", {{"Old", "x", kFile | 0644}}, "Old", "would replace a folder"},
      {"huge entry (declared size)", {{"T/small.txt", "x", kFile | 0644}, {"T/zeros.bin", zeros(256 * 1024), kFile | 0644}},
       "T/zeros.bin", "more than the limit", nullptr, [](UnpackLimits& l) { l.maxEntryBytes = 64 * 1024; }},
      {"archive too large as a whole",
       {{"T/a.bin", zeros(40 * 1024), kFile | 0644}, {"T/b.bin", zeros(40 * 1024), kFile | 0644}}, "",
       "more than the limit", nullptr, [](UnpackLimits& l) { l.maxArchiveBytes = 64 * 1024; }},
      {"too many entries", {{"T/a", "a", kFile | 0644}, {"T/b", "b", kFile | 0644}, {"T/c", "c", kFile | 0644}}, "",
       "more than the limit", nullptr, [](UnpackLimits& l) { l.maxEntries = 2; }},
      {"not enough free space", {{"T/a.bin", zeros(3 << 20), kFile | 0644}}, "", "are free in", nullptr,
       [](UnpackLimits& l) { l.freeBytes = [](int) { return std::optional<uint64_t>(1 << 20); }; }},
      {"damaged data", {{"T/first.txt", "first", kFile | 0644}, {"T/data.txt", "MARKER-0123456789", kFile | 0644, true}},
       "T/data.txt", "damaged data"},
      {"truncated archive", {{"T/first.txt", "first", kFile | 0644}, {"T/data.txt", "MARKER-0123456789", kFile | 0644}},
       "", "not a readable archive"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    // prepare runs before the tree is read, so planted links are part of before.
    if (c.prepare) c.prepare(s);
    const fs::path archive = s.dir / "hostile.zip";
    ASSERT_TRUE(makeZip(archive, c.entries));
    // Changing the first byte of MARKER- in place leaves the archive readable but makes that
    // entry's data disagree with what the archive records for it; the sound first entry must not
    // be left behind.
    if (std::string(c.what) == "damaged data") {
      std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const size_t at = bytes.find("MARKER-");
      ASSERT_NE(at, std::string::npos);
      f.seekp(static_cast<std::streamoff>(at));
      f.put('m');
    } else if (std::string(c.what) == "truncated archive") {
      // Halving the file cuts off its end, where a zip keeps its central directory, so no entry
      // can be listed.
      fs::resize_file(archive, fs::file_size(archive) / 2);
    }
    UnpackLimits limits;
    // Worked limits: a 256 KiB entry against a 64 KiB entry limit, 80 KiB in two entries against a
    // 64 KiB archive limit, three entries against a limit of two, and 3 MiB against the 1 MiB the
    // freeBytes callback reports.
    if (c.limit) c.limit(limits);
    const Tree before = listTree(s.dir.path());
    LogCapture log;
    UnpackFailure failure;
    EXPECT_FALSE(unpackZip(archive, s.lib(), limits, &failure));
    EXPECT_EQ(failure.entry, c.entry);
    EXPECT_NE(failure.reason.find(c.reason), std::string::npos) << failure.reason;
    // The reason appears in the log exactly once.
    EXPECT_EQ(log.count(failure.reason), 1u) << failure.reason;
    // nothing outside changed, the earlier install is as it was, no staging folder is left
    EXPECT_EQ(listTree(s.dir.path()), before);
  }
}

TEST(ZipUnpack, LinksThatStayInsideAreKept) {
  Scratch s;
  // pre is a relative link to Old, left in the target by an earlier install.
  fs::create_symlink("Old", s.lib() / "pre");
  // up is T, so in ends at T/sub; old goes from T up to lib, through pre into Old; back is T, then
  // lib, then Old; missing does not exist, so missing/../.. goes by name back to T and then to
  // lib.
  ASSERT_TRUE(makeZip(s.dir / "a.zip", {
                                           {"T/sub/", "", kDir | 0755},
                                           {"T/in", "up/sub", kLink | 0777},  // through a link made later
                                           {"T/up", ".", kLink | 0777},
                                           {"T/old", "../pre/keep.txt", kLink | 0777},  // through the target's link
                                           {"T/back", "up/../Old", kLink | 0777},
                                           {"T/dangling", "missing/../..", kLink | 0777},
                                           {"Old/new.txt", "new", kFile | 0644},  // merged into the earlier folder
                                       }));
  UnpackFailure failure;
  ASSERT_TRUE(unpackZip(s.dir / "a.zip", s.lib(), {}, &failure)) << failure.text();
  // keep.txt stays beside new.txt: the Old entry is merged into the existing folder.
  EXPECT_EQ(listTree(s.lib()), (Tree{{"Old/", ""},
                                     {"Old/keep.txt", "earlier"},
                                     {"Old/new.txt", "new"},
                                     {"pre", "@Old"},
                                     {"T/", ""},
                                     {"T/sub/", ""},
                                     {"T/in", "@up/sub"},
                                     {"T/up", "@."},
                                     {"T/old", "@../pre/keep.txt"},
                                     {"T/back", "@up/../Old"},
                                     {"T/dangling", "@missing/../.."}}));
  // canonical follows every link, confirming where the traces above end.
  EXPECT_EQ(fs::canonical(s.lib() / "T/old"), fs::canonical(s.lib() / "Old/keep.txt"));
  EXPECT_EQ(fs::canonical(s.lib() / "T/back"), fs::canonical(s.lib() / "Old"));
}

TEST(ZipUnpack, StagedTreeLooksThroughWhatTheCallerReplaces) {
  Scratch s;
  // the earlier suite folder holds a file where the new one has a folder; it goes before the move
  std::ofstream(s.lib() / "Old/Sources") << "a file";
  ASSERT_TRUE(makeZip(s.dir / "a.zip", {{"Old/Sources/tSession.amxd", "session", kFile | 0644}}));
  UnpackFailure failure;
  // The last argument names Old as something the caller replaces, so staging judges the new tree
  // as if Old were absent and succeeds despite the file at Old/Sources.
  auto staged = StagedUnpack::stage(s.dir / "a.zip", s.lib(), {}, failure, {"Old"});
  ASSERT_TRUE(staged) << failure.text();
  // staged, not in place: the target holds only the staging folder besides what it held
  EXPECT_EQ(listTree(s.lib() / "Old"), (Tree{{"keep.txt", "earlier"}, {"Sources", "a file"}}));
  // the move checks again, against the target as it stands then
  EXPECT_FALSE(staged->commit(failure));
  // The failure names the file that still stands in the way.
  EXPECT_EQ(failure.entry, "Old/Sources");
  // With Old gone, a fresh stage needs no list and its commit succeeds.
  fs::remove_all(s.lib() / "Old");
  auto again = StagedUnpack::stage(s.dir / "a.zip", s.lib(), {}, failure);
  ASSERT_TRUE(again) << failure.text();
  ASSERT_TRUE(again->commit(failure)) << failure.text();
  staged.reset();  // dropping an unmoved stage removes it
  // Only the second stage's tree is in lib; the first stage's folder went when staged was reset.
  EXPECT_EQ(listTree(s.lib()), (Tree{{"Old/", ""}, {"Old/Sources/", ""}, {"Old/Sources/tSession.amxd", "session"}}));
}

// A small memory file system mounted for one test (root only); unmounted when it ends.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size;
    // Mounts only when run as root; otherwise mounted_ stays false and the test skips.
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH unmounts at once even if something still uses the mount.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(ZipUnpack, DiskThatFillsUp) {
  TempDir dir;
  // disk is declared after dir, so it is unmounted before dir is destroyed.
  SmallDisk disk(dir / "disk", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  fs::create_directories(dir / "disk/lib/Old");
  std::ofstream(dir / "disk/lib/Old/keep.txt") << "earlier";
  // Three 100 KiB entries, 300 KiB in all, do not fit on the 256 KiB disk.
  ASSERT_TRUE(makeZip(dir / "big.zip", {{"T/a.bin", zeros(100 * 1024), kFile | 0644},
                                        {"T/b.bin", zeros(100 * 1024), kFile | 0644},
                                        {"T/c.bin", zeros(100 * 1024), kFile | 0644}}));
  const Tree before = listTree(dir / "disk");

  // told by the file system: refused before anything is written
  UnpackFailure failure;
  // With default limits the free space is asked of the file system first, so the refusal names no
  // entry.
  EXPECT_FALSE(unpackZip(dir / "big.zip", dir / "disk/lib", {}, &failure));
  EXPECT_EQ(failure.entry, "");
  EXPECT_NE(failure.reason.find("KiB are free in"), std::string::npos) << failure.reason;
  EXPECT_EQ(listTree(dir / "disk"), before);

  // the disk fills while the entries are written (someone else took the space)
  UnpackLimits blind;
  // blind reports 1 GiB free, so the early check passes and the writes themselves run out: a and b
  // take 200 KiB, leaving too little for c.
  blind.freeBytes = [](int) { return std::optional<uint64_t>(uint64_t{1} << 30); };
  EXPECT_FALSE(unpackZip(dir / "big.zip", dir / "disk/lib", blind, &failure));
  EXPECT_EQ(failure.entry, "T/c.bin");
  EXPECT_EQ(failure.reason, std::strerror(ENOSPC));
  // The staged a and b are gone again, so the disk holds what it held before.
  EXPECT_EQ(listTree(dir / "disk"), before);
  // the space the staged entries took is free again
  ASSERT_TRUE(makeZip(dir / "fits.zip", {{"T/a.bin", zeros(100 * 1024), kFile | 0644}}));
  // One 100 KiB entry fits only because the space a and b took was freed.
  EXPECT_TRUE(unpackZip(dir / "fits.zip", dir / "disk/lib", {}, &failure)) << failure.text();
}

}  // namespace
}  // namespace tolvane::installer
