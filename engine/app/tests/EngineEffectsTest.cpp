// The engine program with an effect on a playing clip, as the devices and a viewer meet it: the
// track device's "fx" messages go in through the pipes, and the master output, received by a
// PipeWire peer of the test's own (the picture the output window shows), changes with them.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "engine/app/tests/EngineProcess.h"
#include "engine/hostlink/tests/FakeDevice.h"
#include "engine/protocol/MessageWords.h"
#include "engine/sharing/PipeWireSharing.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::EngineProcess;
using testing::FakeDevice;
using testing::kExitWait;
using testing::kStartupWait;
using testing::TempDir;
using testing::waitForReply;
using testing::waitUntil;

struct Pixel {
  int r, g, b;
};

// The centre pixel of a frame.
Pixel centre(const SharedFrame& frame) {
  const size_t at = (static_cast<size_t>(frame.height / 2) * static_cast<size_t>(frame.width) +
                     static_cast<size_t>(frame.width / 2)) * 4;
  return Pixel{frame.rgba[at], frame.rgba[at + 1], frame.rgba[at + 2]};
}

bool near(int got, int want) { return std::abs(got - want) <= 12; }

// The time tag of now on the engine's clock (the monotonic clock), as its two words.
std::string tagNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(ns))) + " " +
         std::to_string(static_cast<int32_t>(static_cast<uint32_t>(ns >> 32)));
}

// Waits for a frame newer than `after` whose centre pixel passes the test (a failure guard).
::testing::AssertionResult frameWhere(const SharedFrameReceiver& receiver, SharedFrame& frame,
                                      const std::function<bool(Pixel)>& want, const char* what) {
  Pixel last{-1, -1, -1};
  const bool seen = waitUntil(
      [&] {
        if (!receiver.newFrame(frame.sequence, frame) || frame.rgba.empty()) return false;
        last = centre(frame);
        return want(last);
      },
      kStartupWait);
  if (seen) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no frame " << what << "; the last centre was (" << last.r << ", "
                                       << last.g << ", " << last.b << ")";
}

TEST(EngineEffects, FxMessagesSwitchAnEffectOnAPlayingClipInTheShownPicture) {
  TempDir dir;
  const std::string clip = (dir / "grey.mp4").string();
  ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i color=c=0x808080:s=64x36:r=25:d=4 -pix_fmt yuv420p -c:v libx264 " + clip));
  std::string whyNot;
  auto viewer = PipeWireSharing::connect("Viewer", &whyNot);
  ASSERT_TRUE(viewer) << whyNot;

  EngineProcess engine(dir, -1, {}, TOLVANE_SHARING_RUNTIME_DIR);
  ASSERT_TRUE(waitUntil([&] { return testing::pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  ASSERT_TRUE(waitForReply(device, "version v2.2"));
  device.sendMessage("/global loaded");
  // The master output, published as "Main".
  device.sendMessage("name Main -1");
  ASSERT_TRUE(waitForReply(device, "/syphon Main -1"));
  device.sendMessage("/global syphon state 1");
  // Track 5 plays the grey clip, looping.
  device.sendMessage("/device5 tracknr 1");
  device.sendMessage("/device5 opacity 1");
  device.sendMessage("/device5 file " + percentEncodeFragment(clip) + " 0 0 1");
  ASSERT_TRUE(waitForReply(device, "/source 5 loadstatus 1 4 0 0"));
  device.sendMessage("/device5 playing_slot_info 1 0 0 4 1 0 x x " + tagNow());

  SharedServerInfo main;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& s : viewer->servers())
          if (s.name == "Main") {
            main = s;
            return true;
          }
        return false;
      },
      kStartupWait));
  auto receiver = viewer->receive(main);
  ASSERT_TRUE(receiver);
  // The clip as the output shows it (grey, at whatever strength the mix gives it).
  SharedFrame frame;
  ASSERT_TRUE(frameWhere(
      *receiver, frame, [](Pixel p) { return p.r > 32 && near(p.g, p.r) && near(p.b, p.r); }, "showing the grey clip"));
  const Pixel shown = centre(frame);
  const auto unchanged = [shown](Pixel p) { return near(p.r, shown.r) && near(p.g, shown.g) && near(p.b, shown.b); };

  // An RGB effect that empties red, its values taking effect at once (no smoothing), switched on.
  device.sendMessage("/device5 fx update_chain FxRGB rgb1");
  device.sendMessage("/device5 fx update_parameter rgb1 smoothing 0 0 0");
  device.sendMessage("/device5 fx update_parameter rgb1 red -1 0 0");
  device.sendMessage("/device5 fx update_parameter rgb1 state 1 0 0");
  EXPECT_TRUE(frameWhere(
      *receiver, frame, [shown](Pixel p) { return p.r <= 8 && near(p.g, shown.g) && near(p.b, shown.b); },
      "without red"));

  // Switched off, the clip shows unchanged again.
  device.sendMessage("/device5 fx update_parameter rgb1 state 0 0 0");
  EXPECT_TRUE(frameWhere(*receiver, frame, unchanged, "as before the effect"));

  device.sendMessage("kill");
  EXPECT_EQ(engine.waitForExit(kExitWait), 0);
}


// An ISF shader file as a chain entry ("ISF:" and its percent-encoded path), with a value and
// its state sent like any effect's.
TEST(EngineEffects, AnIsfEntryChangesThePlayingClipInTheShownPicture) {
  TempDir dir;
  const std::string clip = (dir / "grey.mp4").string();
  ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i color=c=0x808080:s=64x36:r=25:d=4 -pix_fmt yuv420p -c:v libx264 " + clip));
  // Two passes, the first at half size; the picture keeps green and blue, red follows "red".
  const auto shader = dir.write("my effects/Red Level.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}, {"NAME": "red", "TYPE": "float", "DEFAULT": 1.0}],
	"PASSES": [{"TARGET": "small", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2"}, {}]
}*/
void main() {
	if (PASSINDEX == 0) { gl_FragColor = vec4(red, 0.0, 0.0, 1.0); return; }
	gl_FragColor = vec4(IMG_THIS_PIXEL(small).r, IMG_THIS_PIXEL(inputImage).gb, 1.0);
}
)isf");
  std::string whyNot;
  auto viewer = PipeWireSharing::connect("Viewer", &whyNot);
  ASSERT_TRUE(viewer) << whyNot;
  EngineProcess engine(dir, -1, {}, TOLVANE_SHARING_RUNTIME_DIR);
  ASSERT_TRUE(waitUntil([&] { return testing::pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  ASSERT_TRUE(waitForReply(device, "version v2.2"));
  device.sendMessage("/global loaded");
  // A name of its own: another engine test may publish "Main" on the same daemon meanwhile.
  device.sendMessage("name IsfMain -1");
  ASSERT_TRUE(waitForReply(device, "/syphon IsfMain -1"));
  device.sendMessage("/global syphon state 1");
  device.sendMessage("/device5 tracknr 1");
  device.sendMessage("/device5 opacity 1");
  device.sendMessage("/device5 file " + percentEncodeFragment(clip) + " 0 0 1");
  ASSERT_TRUE(waitForReply(device, "/source 5 loadstatus 1 4 0 0"));
  device.sendMessage("/device5 playing_slot_info 1 0 0 4 1 0 x x " + tagNow());
  SharedServerInfo main;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& s : viewer->servers())
          if (s.name == "IsfMain") {
            main = s;
            return true;
          }
        return false;
      },
      kStartupWait));
  auto receiver = viewer->receive(main);
  ASSERT_TRUE(receiver);
  SharedFrame frame;
  ASSERT_TRUE(frameWhere(
      *receiver, frame, [](Pixel p) { return p.r > 32 && near(p.g, p.r) && near(p.b, p.r); }, "showing the grey clip"));
  const Pixel shown = centre(frame);

  device.sendMessage("/device5 fx update_chain ISF:" + percentEncodeFragment(shader.string()) + " isf1");
  EXPECT_TRUE(frameWhere(
      *receiver, frame, [shown](Pixel p) { return p.r > shown.r + 40 && near(p.g, shown.g) && near(p.b, shown.b); },
      "with full red"));
  device.sendMessage("/device5 fx update_parameter isf1 red 0 0 0");
  EXPECT_TRUE(frameWhere(
      *receiver, frame, [shown](Pixel p) { return p.r <= 8 && near(p.g, shown.g) && near(p.b, shown.b); },
      "without red"));
  device.sendMessage("/device5 fx update_parameter isf1 state 0 0 0");
  EXPECT_TRUE(frameWhere(
      *receiver, frame, [shown](Pixel p) { return near(p.r, shown.r) && near(p.g, shown.g) && near(p.b, shown.b); },
      "as before the effect"));
  device.sendMessage("kill");
  EXPECT_EQ(engine.waitForExit(kExitWait), 0);
}

}  // namespace
}  // namespace tolvane
