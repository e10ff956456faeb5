// The replies against their golden bytes: every reply function, from fixed arguments with the
// edge values each can meet (negative numbers, the integer limits, names with blanks, percent
// signs, quotes and non-ASCII letters, sizes that round), one line per case in
// golden/replies.txt. The golden lines were written from the printf formats the replies were
// built with before these functions existed; a change to any reply's bytes fails here.
//
// File format: "<case name><TAB><reply bytes>|" per line. The '|' ends each reply, so a trailing
// blank shows; the file is compared byte for byte.

#include "engine/protocol/Replies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tolvane_generated/Version.h"

namespace tolvane {
namespace {

using namespace tolvane::reply;

// These extremes feed every numeric argument, so the golden bytes pin how each reply prints the
// int32 and int64 limits.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// One golden line: a name that must be unique in the list and the bytes the reply function
// returned.
struct Case {
  const char* name;
  std::string reply;
};

// The order of this list is the order of lines in golden/replies.txt. Adding, removing or
// reordering a case changes the expected file, and the file must change to match. The cases also
// pass negative identifiers, empty strings, percent signs, tabs, quotes and multi-byte UTF-8 to
// show how each reply escapes or copies them.
std::vector<Case> allCases() {
  return {
      {"loaded", loaded()},
      {"version", version("v2.2")},
      {"version empty", version("")},
      {"kill", kill()},

      {"loadstatus hap", sourceLoadStatus(1, 0, 1, true, false)},
      {"loadstatus alpha negative", sourceLoadStatus(64, -1, -3, false, true)},
      {"loadstatus limits", sourceLoadStatus(kMin, kMax, kMin, true, true)},
      {"loadramstatus", sourceLoadRamStatus(1, 1, 1, 1048576)},
      {"loadramstatus max", sourceLoadRamStatus(64, kMax, -1, kMax64)},
      {"loadramstatus min", sourceLoadRamStatus(-5, kMin, 0, kMin64)},
      {"warpmarkerwarning on", sourceWarpMarkerWarning(3, true)},
      {"warpmarkerwarning off", sourceWarpMarkerWarning(kMax, false)},
      {"fxstatus slow", sourceFxStatus(3, "blur1", FxStatus::kSwitchedOffSlow, 412)},
      {"fxstatus master checking", sourceFxStatus(-1, "isf_2", FxStatus::kChecking, 0)},
      {"fxstatus stuck", sourceFxStatus(64, "k", FxStatus::kRefusedStuck, 2000)},
      {"fxstatus slow estimate", sourceFxStatus(1, "x", FxStatus::kRefusedSlow, kMax64)},
      {"fxstatus broken", sourceFxStatus(1, "x", FxStatus::kRefusedBroken, 0)},
      {"fxstatus on", sourceFxStatus(1, "x", FxStatus::kOn, 0)},

      {"capturestatus", sourceCaptureStatus(2, 1, "Camera ready")},
      {"capturestatus encoded", sourceCaptureStatus(2, -1, "100% gr\xC3\xBCn: a/b?c#d [x]\t\"q\"")},
      {"capturestatus empty limits", sourceCaptureStatus(kMax, kMin, "")},
      {"capturedims", sourceCaptureDims(4, 1280, 720)},
      {"capturedims limits", sourceCaptureDims(kMin, kMax, -1)},
      {"capturedevices start", sourceCaptureDevices(5, "start")},
      {"capturedevices entry", sourceCaptureDevices(5, "Cam#1%20HD  UVC%20Model  id=/dev/video0")},
      {"capturedevices empty", sourceCaptureDevices(5, "")},
      {"capturedevices select", sourceCaptureDevices(5, "select -1")},
      {"capture entry", captureDeviceEntry("Cam #1 HD", "UVC Model", "/dev/video0")},
      {"capture entry gone", captureDeviceEntry("Cam#2##  (not available)", "", "usb-1.2")},
      {"capture entry encoded", captureDeviceEntry("caf\xC3\xA9 100%23", "a/b?c#d", "id with blank")},
      {"capture none", captureDeviceNone()},
      {"capture select none", captureDeviceSelect(-1)},
      {"capture select first", captureDeviceSelect(0)},
      {"capture select max", captureDeviceSelect(kMax)},
      {"capturerecordstatus error", sourceCaptureRecordStatus(6, 0, "error Recording could not start")},
      {"capturerecordstatus on", sourceCaptureRecordStatus(6, 1, "")},
      {"capturerecordstatus file", sourceCaptureRecordStatus(-6, 0, "%2Fhome%2Fme%2Fr%C3%A9c.mov")},
      {"capturerecordstatus raw",
       sourceCaptureRecordStatus(6, kMin, "error Could not combine audio and video, 50% d\xC3\xA9j\xC3\xA0")},

      {"syphonservers line", sourceSyphonServers(7, "a b c 1")},
      {"syphonservers start", sourceSyphonServersStart(7)},
      {"syphonservers entry", sourceSyphonServersEntry(7, "OBS Studio", "Main Out", "4f2a-11", true)},
      {"syphonservers entry gone", sourceSyphonServersEntry(7, "Tolvane", "Master (not available)", "id 9", false)},
      {"syphonservers entry encoded", sourceSyphonServersEntry(64, "caf\xC3\xA9 50%", "a/b?c#d&e=f", "", true)},
      {"syphonservers entry empty", sourceSyphonServersEntry(kMin, "", "", "", false)},
      {"syphonservers none", sourceSyphonServersNone(7)},
      {"syphonservers end", sourceSyphonServersEnd(7)},
      {"syphonservers select", sourceSyphonServersSelect(7, 0)},
      {"syphonservers select max", sourceSyphonServersSelect(kMax, std::numeric_limits<size_t>::max())},

      {"output state begin", outputStateBegin()},
      {"output state end", outputStateEnd()},
      {"output title on", outputTitle(true)},
      {"output title off", outputTitle(false)},
      {"output ontop on", outputOnTop(true)},
      {"output ontop off", outputOnTop(false)},
      {"output status on", outputStatus(true)},
      {"output status off", outputStatus(false)},
      {"output window", outputWindow(100, 200)},
      {"output window limits", outputWindow(kMin, kMax)},
      {"output size", outputSize(1920, 1080)},
      {"output size rounds", outputSize(0.5, 1.5)},
      {"output size negative", outputSize(-1, -0.4)},
      {"output size large", outputSize(16384.49, 1e6)},
      {"output render", outputRender(1280, 720)},
      {"output render rounds", outputRender(2.5, 719.5001)},
      {"output render refused", outputRender(-1, -1)},
      {"output render linked", outputRenderLinked()},
      {"rendersize", renderSize(1920, 1080)},
      {"rendersize rounds", renderSize(0.49, 3.5)},
      {"output fullscreen none", outputFullscreen(0, {})},
      {"output fullscreen one", outputFullscreen(1, {{"DP-1 Dell U2720Q", 3840, 2160}})},
      {"output fullscreen six",
       outputFullscreen(-1, {{"A", 1, 2},
                             {"B \"quoted\" 50%", -3, kMax},
                             {"\xC3\x89" "cran", 1920, 1080},
                             {"", 0, 0},
                             {"E", 640, 480},
                             {"Sixth", kMin, 1}})},
      {"output fullscreen limits", outputFullscreen(kMax64, {{"X", 800, 600}})},
      {"output fullscreen min", outputFullscreen(kMin64, {})},
      {"output preview", outputPreview("Tolvane Master")},
      {"output preview empty", outputPreview("")},
      {"output preview non-ascii", outputPreview("Vid\xC3\xA9o 50%(2)")},
      {"output previewRetry", outputPreviewRetry()},
      {"syphon track", syphonName("Track 1(2)", 3)},
      {"syphon master", syphonName("Master", -1)},
      {"syphon limits", syphonName("", kMin)},

      {"comper busy", comperFailed(7, ComperFailure::kBusy)},
      {"comper transcoding failed", comperFailed(7, ComperFailure::kTranscodingFailed)},
      {"comper not playable", comperFailed(-1, ComperFailure::kNotPlayable)},
      {"comper picture files", comperFailed(kMax, ComperFailure::kPictureFiles)},
      {"comper codec mix", comperFailed(kMin, ComperFailure::kCodecMix)},
      {"comper retry", comperRetry(7)},
      {"comper success", comperSuccess(7, "/tmp/my comp 50%.mov")},
      {"comper success empty", comperSuccess(kMin, "")},
      {"comper progress zero", comperProgress(7, 0.0)},
      {"comper progress rounds", comperProgress(7, 0.555)},
      {"comper progress whole", comperProgress(kMax, 1.0)},
      {"comper progress negative", comperProgress(-7, -0.004)},
  };
}

// Builds the whole expected file: name, tab, reply, '|' and a newline per case, so the last line
// also ends in a newline. For example, the "kill" case gives "kill", a tab, the kill() bytes, then
// "|\n".
std::string goldenText(const std::vector<Case>& cases) {
  std::string text;
  for (const Case& c : cases) text += std::string(c.name) + '\t' + c.reply + "|\n";
  return text;
}

// getline drops each '\n' and adds no empty line after a final newline. So this split cannot see a
// missing final line end or a '\r'; the whole-file comparison below catches those.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Replies, MatchGoldenBytes) {
  // Checked first, because an embedded line break would split a case across two lines and misalign
  // every later comparison.
  const std::vector<Case> cases = allCases();
  for (const Case& c : cases) {
    // A line break or NUL inside a reply would break the file's lines and cannot go on the pipe.
    EXPECT_EQ(c.reply.find_first_of(std::string("\n\0", 2)), std::string::npos) << c.name;
  }
  // Binary mode, so no platform turns line ends into something other than the bytes on disk.
  std::ifstream file(TOLVANE_REPLIES_GOLDEN, std::ios::binary);
  // ASSERT ends the test here, since without the file every comparison below would fail without
  // meaning.
  ASSERT_TRUE(file) << "cannot read " << TOLVANE_REPLIES_GOLDEN;
  std::ostringstream golden;
  // Reads the whole file, bytes and line ends as they are.
  golden << file.rdbuf();
  const std::string built = goldenText(cases);
  // Line by line first, so that a failure names the reply.
  const std::vector<std::string> want = lines(golden.str());
  const std::vector<std::string> got = lines(built);
  // Runs to the longer list and shows "<missing>" for the shorter side, so an added or dropped
  // case is reported rather than skipped. Line numbers are 1-based to match the file.
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i)
    EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<missing>") << "line " << i + 1;
  // Then the whole file, byte for byte (line ends, a missing last line end).
  EXPECT_TRUE(built == golden.str()) << "golden/replies.txt differs from the built replies";
}

// Compares every pair by content. A duplicate name would make a failing golden line ambiguous.
TEST(Replies, CaseNamesAreUnique) {
  const std::vector<Case> cases = allCases();
  for (size_t i = 0; i < cases.size(); ++i)
    for (size_t j = i + 1; j < cases.size(); ++j) EXPECT_STRNE(cases[i].name, cases[j].name);
}

// The generated version header: the tag is the project's version with a "v", and the build is a
// short commit hash or "unknown".
TEST(Replies, VersionAnnouncementCarriesTheProjectVersion) {
  // The generated version must not be empty, or the tag check below would pass on "v" alone.
  const std::string versionText = generated::kVersion;
  ASSERT_FALSE(versionText.empty());
  EXPECT_EQ(std::string(generated::kVersionTag), "v" + versionText);
  // The announcement is "version " followed by the tag as given.
  EXPECT_EQ(version(generated::kVersionTag), "version v" + versionText);
  const std::string hash = generated::kBuildHash;
  // A hash counts only as at least seven lowercase hex digits, so an uppercase hash fails.
  const bool hex = hash.size() >= 7 && hash.find_first_not_of("0123456789abcdef") == std::string::npos;
  EXPECT_TRUE(hex || hash == "unknown") << hash;
}

}  // namespace
}  // namespace tolvane
