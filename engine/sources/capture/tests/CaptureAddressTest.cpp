// The capture source's pure rules: the address, the device list, the device choice, the size
// presets, the window title and the H.264 bit rate; and moving finished files into place.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "engine/platform/FileMove.h"
#include "engine/sources/capture/CaptureAddress.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// One parse case: a label printed on failure, the address text and the expected result. As the
// "every setting" case shows, the result's fields go name, width, height, id, model and
// coreMLmode.
struct AddressCase {
  const char* name;
  const char* address;
  CaptureAddress expected;
};

// With no settings the expected defaults are width -1 (the high preset in sizeForRequest), height
// 0, empty id and model, and mode 0. Name and model are percent-decoded, but the id is kept as
// written. Integers are read leniently: " 12px" gives 12 and "abc" gives 0.
TEST(CaptureAddressTest, ParsesNameAndSettings) {
  const AddressCase cases[] = {
      {"name only: high preset, mask off", "CAMERA:///FaceTime%20HD%20Camera", {"FaceTime HD Camera", -1, 0, "", "", 0}},
      {"every setting", "CAMERA:///none;width=1280;height=720;id=usb-1:video0;model=UVC%20Camera;coreMLmode=2",
       {"none", 1280, 720, "usb-1:video0", "UVC Camera", 2}},
      {"the id is taken as it is", "CAMERA:///Cam;id=a%20b", {"Cam", -1, 0, "a%20b", "", 0}},
      {"a repeated setting takes its last value", "CAMERA:///Cam;width=10;width=20", {"Cam", 20, 0, "", "", 0}},
      {"unknown settings are ignored", "CAMERA:///Cam;zoom=3;height=5", {"Cam", -1, 5, "", "", 0}},
      {"lenient integers", "CAMERA:///Cam;width= 12px;height=abc", {"Cam", 12, 0, "", "", 0}},
      {"the value is the last part after '='", "CAMERA:///Cam;width=1=2=3", {"Cam", 3, 0, "", "", 0}},
      {"without '=' the name is also the value (0)", "CAMERA:///Cam;width", {"Cam", 0, 0, "", "", 0}},
      {"presets", "CAMERA:///Cam;width=-3", {"Cam", -3, 0, "", "", 0}},
      {"empty address", "CAMERA:///", {"", -1, 0, "", "", 0}},
      {"without the prefix", "Cam;coreMLmode=1", {"Cam", -1, 0, "", "", 1}},
  };
  // Each failure prints its case name, so a failing row can be found in the single loop.
  for (const AddressCase& c : cases) EXPECT_EQ(parseCaptureAddress(c.address), c.expected) << c.name;
}

// One list case: the devices on offer, the index in use (-1 for none), whether the source waits
// for a missing device, and the exact lines expected.
struct ListCase {
  const char* name;
  std::vector<CaptureDeviceInfo> devices;
  int inUse;
  bool waiting;
  std::vector<std::string> expected;
};

// Entries sit between "start" and "end", and the list closes with "select n". Each entry is the
// percent-encoded name, two spaces, the encoded model, two spaces, then "id=" with the raw id. The
// name keeps '#' while the model turns it into %23. With nothing in use the choice falls to 0;
// only an empty list that is not waiting selects -1.
TEST(CaptureAddressTest, FormatsTheDeviceList) {
  const CaptureDeviceInfo a{"Cam A", "id-a", "Model A"};
  const CaptureDeviceInfo hash{"Cam #2", "id-2", "M#2"};
  const ListCase cases[] = {
      {"no device at all", {}, -1, false, {"start", "No%20Camera%20Available", "end", "select -1"}},
      {"one device in use", {a}, 0, false, {"start", "Cam%20A  Model%20A  id=id-a", "end", "select 0"}},
      {"none in use selects 0", {a, hash}, -1, false,
       {"start", "Cam%20A  Model%20A  id=id-a", "Cam%20#2  M%232  id=id-2", "end", "select 0"}},
      {"the second in use", {a, hash}, 1, false,
       {"start", "Cam%20A  Model%20A  id=id-a", "Cam%20#2  M%232  id=id-2", "end", "select 1"}},
      {"waiting: the missing device first", {hash}, -1, true,
       {"start", "Gone%20Cam%20%20(not%20available)  Old%20Model  id=old", "Cam%20#2  M%232  id=id-2", "end",
        "select 0"}},
      {"waiting with no device", {}, -1, true,
       {"start", "Gone%20Cam%20%20(not%20available)  Old%20Model  id=old", "end", "select 0"}},
  };
  // The last three arguments describe the device being waited for, and they appear only in waiting
  // cases. There they become a first entry whose name gets "  (not available)" appended before
  // encoding, which moves the real devices down one place.
  for (const ListCase& c : cases)
    EXPECT_EQ(formatDeviceList(c.devices, c.inUse, c.waiting, "Gone Cam", "Old Model", "old"), c.expected) << c.name;
}

// Match order: a known id wins over everything, an unknown id falls back to the name, and the
// model comes last. Of equal names the first wins. The name "none" takes the first device. The
// third device's model is never matched, even when asked for exactly. An empty list gives -1, even
// for "none".
TEST(CaptureAddressTest, FindsTheDeviceByIdThenNameThenModel) {
  const std::vector<CaptureDeviceInfo> devices = {
      {"Cam", "id-1", "M1"}, {"Cam", "id-2", "M2"}, {"Other", "id-3", "iOS Device"}};
  struct Case {
    const char* name;
    std::string deviceName, id, model;
    int expected;
  } cases[] = {
      {"id first", "Other", "id-2", "M1", 1},
      {"an unknown id falls back to the name", "Other", "id-9", "", 2},
      {"the first of equal names", "Cam", "", "", 0},
      {"none: the first device", "none", "", "", 0},
      {"the model last", "Nobody", "", "M2", 1},
      {"\"iOS Device\" is never matched", "", "", "iOS Device", -1},
      {"nothing matches", "Nobody", "id-9", "M9", -1},
      {"nothing given", "", "", "", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(findCaptureDevice(devices, c.deviceName, c.id, c.model), c.expected) << c.name;
  EXPECT_EQ(findCaptureDevice({}, "none", "", ""), -1);
}

// Medium picks the offered size nearest 640 x 480 by area. Without that size, 800 x 600 (480,000
// pixels) is 172,800 away from 307,200, while 160 x 120 is 288,000 away, so 800 x 600 wins. With
// no sizes offered, each preset falls back to a fixed size. An explicit positive size passes
// through whether it is offered or not.
TEST(CaptureAddressTest, MapsRequestsOntoOfferedSizes) {
  // The sizes are in no order, so largest and smallest must come from comparing them, not from
  // their position.
  const std::vector<CaptureSize> offered = {{640, 480}, {1920, 1080}, {320, 240}, {800, 600}, {160, 120}};
  struct Case {
    const char* name;
    int32_t width, height;
    std::vector<CaptureSize> offered;
    CaptureSize expected;
  } cases[] = {
      {"an explicit size as it is", 1280, 720, offered, {1280, 720}},
      {"high (-1): the largest", -1, 0, offered, {1920, 1080}},
      {"0 is high too", 0, 0, offered, {1920, 1080}},
      {"any other value below 1 is high", -7, 0, offered, {1920, 1080}},
      {"medium (-2): nearest 640 x 480", -2, 0, offered, {640, 480}},
      {"medium without 640 x 480: nearest in area", -2, 0, {{1920, 1080}, {800, 600}, {160, 120}}, {800, 600}},
      {"low (-3): the smallest", -3, 0, offered, {160, 120}},
      {"high, sizes unknown", -1, 0, {}, {1280, 720}},
      {"medium, sizes unknown", -2, 0, {}, {640, 480}},
      {"low, sizes unknown", -3, 0, {}, {320, 240}},
  };
  for (const Case& c : cases) EXPECT_EQ(sizeForRequest(c.width, c.height, c.offered), c.expected) << c.name;
}

// The title gains " : device (w x h)" only when the size is known; 0 x 0 leaves the bare title.
// Both bit rates equal width × height × 50: 1280 × 720 × 50 is 46,080,000.
TEST(CaptureAddressTest, TitlesAndBitRates) {
  EXPECT_EQ(previewWindowTitle("Drums", "Cam A", 1280, 720), "tVideoIn - Drums : Cam A (1280 x 720)");
  EXPECT_EQ(previewWindowTitle("Drums", "Cam A", 0, 0), "tVideoIn - Drums");
  EXPECT_EQ(h264BitRate(1280, 720), 46'080'000);
  EXPECT_EQ(h264BitRate(1920, 1080), 103'680'000);
  // Beyond the 32-bit range the rate saturates instead of wrapping.
  EXPECT_EQ(h264BitRate(16384, 16384), 2147483647);
}

// ---- files ----

std::string readAll(const std::filesystem::path& file) {
  // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
  // which the content comparisons then catch.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first move stays inside the temporary directory. The second crosses to a separate file
// system, where a plain rename cannot serve.
TEST(FileMoveTest, MovesWithinAndAcrossFileSystems) {
  testing::TempDir here;
  const std::filesystem::path from = here.write("movie.mov", "frames");
  ASSERT_TRUE(std::filesystem::create_directory(here / "into"));
  std::string why;
  ASSERT_TRUE(moveFile(from, here / "into" / "movie.mov", why)) << why;
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(readAll(here / "into" / "movie.mov"), "frames");

  // /dev/shm is a file system of its own on Linux (tmpfs): the move copies, flushes and unlinks.
  std::error_code ec;
  if (!std::filesystem::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
  // The process id in the name keeps test runs at the same time from colliding in the shared
  // /dev/shm folder.
  const std::filesystem::path across = std::filesystem::path("/dev/shm") / ("tolvane-move-" + std::to_string(::getpid()));
  // The 3 << 20 bytes (3,145,728) are checked by size after the move, not by content.
  const std::filesystem::path source = here.write("second.mov", std::string(3 << 20, 'x'));
  ASSERT_TRUE(moveFile(source, across, why)) << why;
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_EQ(std::filesystem::file_size(across), 3u << 20);
  // After a finished move, no hidden ".<name>.partial" file may remain next to the target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/dev/shm") / ("." + across.filename().string() + ".partial")));
  // The error_code overload keeps this cleanup from throwing.
  std::filesystem::remove(across, ec);
}

// Each target's folder is missing, once on the same file system and once under /dev/shm. In both
// cases the move must fail, give a reason and leave the source file untouched.
TEST(FileMoveTest, AFailedMoveKeepsTheSourceAndSaysWhy) {
  testing::TempDir here;
  const std::filesystem::path from = here.write("movie.mov", "frames");
  for (const std::filesystem::path& to : {here / "missing" / "movie.mov", std::filesystem::path("/dev/shm/missing-dir/x.mov")}) {
    std::string why;
    EXPECT_FALSE(moveFile(from, to, why)) << to;
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(readAll(from), "frames") << "the only copy stays where it was";
  }
}

// Each claim leaves its name taken, so the next call with the same stem appends -1 and then -2. A
// missing folder makes the claim test false and fills in a reason.
TEST(FileMoveTest, ClaimsUniqueNames) {
  testing::TempDir here;
  std::string why;
  auto first = claimUniqueFile(here.path(), "2026-01-01-10-00-00", ".mov", why);
  auto second = claimUniqueFile(here.path(), "2026-01-01-10-00-00", ".mov", why);
  auto third = claimUniqueFile(here.path(), "2026-01-01-10-00-00", ".mov", why);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "2026-01-01-10-00-00.mov");
  EXPECT_EQ(second->filename(), "2026-01-01-10-00-00-1.mov");
  EXPECT_EQ(third->filename(), "2026-01-01-10-00-00-2.mov");
  EXPECT_FALSE(claimUniqueFile(here / "missing", "x", ".mov", why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace tolvane
