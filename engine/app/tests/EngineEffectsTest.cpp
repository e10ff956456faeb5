// The engine program with an effect on a playing clip, as the devices and a viewer meet it: the
// track device's "fx" messages go in through the pipes, and the master output, received by a
// PipeWire peer of the test's own (the picture the output window shows), changes with them.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  return testing::timeTagText(ns);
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

// The engine program on the test's private PipeWire daemon, track 5 playing a looping grey clip,
// the master output published under `serverName` and received by the test's own peer.
struct GreyClipOnStage {
  explicit GreyClipOnStage(const std::string& serverName) {
    const std::string clip = (dir / "grey.mp4").string();
    if (!testing::runFFmpeg("-f lavfi -i color=c=0x808080:s=64x36:r=25:d=4 -pix_fmt yuv420p -c:v libx264 " + clip)) {
      ready = ::testing::AssertionFailure() << "ffmpeg could not make the clip";
      return;
    }
    std::string whyNot;
    viewer = PipeWireSharing::connect("Viewer", &whyNot);
    if (!viewer) {
      ready = ::testing::AssertionFailure() << whyNot;
      return;
    }
    engine = std::make_unique<EngineProcess>(dir, -1, std::vector<std::string>{}, TOLVANE_SHARING_RUNTIME_DIR);
    if (!waitUntil([&] { return testing::pipesExist(dir); }, kStartupWait)) {
      ready = ::testing::AssertionFailure() << "the engine made no pipes";
      return;
    }
    device = std::make_unique<FakeDevice>(PipePaths::inFolder(dir.path()));
    if (!(ready = waitForReply(*device, testing::kVersionAnnouncement))) return;
    device->sendMessage("/global loaded");
    // Each test publishes under a name of its own: other engine tests share the daemon.
    device->sendMessage("name " + serverName + " -1");
    if (!(ready = waitForReply(*device, "/syphon " + serverName + " -1"))) return;
    device->sendMessage("/global syphon state 1");
    device->sendMessage("/device5 tracknr 1");
    device->sendMessage("/device5 opacity 1");
    device->sendMessage("/device5 file " + percentEncodeFragment(clip) + " 0 0 1");
    if (!(ready = waitForReply(*device, "/source 5 loadstatus 1 4 0 0"))) return;
    device->sendMessage("/device5 playing_slot_info 1 0 0 4 1 0 x x " + tagNow());
    SharedServerInfo server;
    const bool published = waitUntil(
        [&] {
          for (const auto& s : viewer->servers())
            if (s.name == serverName) {
              server = s;
              return true;
            }
          return false;
        },
        kStartupWait);
    if (!published) {
      ready = ::testing::AssertionFailure() << "no server " << serverName;
      return;
    }
    receiver = viewer->receive(server);
    if (!receiver) {
      ready = ::testing::AssertionFailure() << "no receiver for " << serverName;
      return;
    }
    // The clip as the output shows it (grey, at whatever strength the mix gives it).
    ready = frameWhere(
        *receiver, frame, [](Pixel p) { return p.r > 32 && near(p.g, p.r) && near(p.b, p.r); }, "showing the grey clip");
    if (ready) shown = centre(frame);
  }

  // The picture as it was before any effect.
  bool unchanged(Pixel p) const { return near(p.r, shown.r) && near(p.g, shown.g) && near(p.b, shown.b); }
  // Red gone, green and blue as before.
  bool withoutRed(Pixel p) const { return p.r <= 8 && near(p.g, shown.g) && near(p.b, shown.b); }

  ::testing::AssertionResult showsFrame(bool (GreyClipOnStage::*want)(Pixel) const, const char* what) {
    return frameWhere(*receiver, frame, [this, want](Pixel p) { return (this->*want)(p); }, what);
  }

  void quit() {
    device->sendMessage("kill");
    EXPECT_EQ(engine->waitForExit(kExitWait), 0);
  }

  TempDir dir;
  ::testing::AssertionResult ready = ::testing::AssertionSuccess();
  std::shared_ptr<PipeWireSharing> viewer;
  std::unique_ptr<EngineProcess> engine;
  std::unique_ptr<FakeDevice> device;
  std::unique_ptr<SharedFrameReceiver> receiver;
  SharedFrame frame;
  Pixel shown{};
};

TEST(EngineEffects, FxMessagesSwitchAnEffectOnAPlayingClipInTheShownPicture) {
  GreyClipOnStage stage("FxMain");
  ASSERT_TRUE(stage.ready);

  // An RGB effect that empties red, its values taking effect at once (no smoothing), switched on.
  stage.device->sendMessage("/device5 fx update_chain FxRGB rgb1");
  stage.device->sendMessage("/device5 fx update_parameter rgb1 smoothing 0 0 0");
  stage.device->sendMessage("/device5 fx update_parameter rgb1 red -1 0 0");
  stage.device->sendMessage("/device5 fx update_parameter rgb1 state 1 0 0");
  EXPECT_TRUE(stage.showsFrame(&GreyClipOnStage::withoutRed, "without red"));

  // Switched off, the clip shows unchanged again.
  stage.device->sendMessage("/device5 fx update_parameter rgb1 state 0 0 0");
  EXPECT_TRUE(stage.showsFrame(&GreyClipOnStage::unchanged, "as before the effect"));
  stage.quit();
}

// An ISF shader file as a chain entry ("ISF:" and its percent-encoded path), with a value and
// its state sent like any effect's.
TEST(EngineEffects, AnIsfEntryChangesThePlayingClipInTheShownPicture) {
  GreyClipOnStage stage("IsfMain");
  ASSERT_TRUE(stage.ready);
  // Two passes, the first at half size; the picture keeps green and blue, red follows "red".
  const auto shader = stage.dir.write("my effects/Red Level.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}, {"NAME": "red", "TYPE": "float", "DEFAULT": 1.0}],
	"PASSES": [{"TARGET": "small", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2"}, {}]
}*/
void main() {
	if (PASSINDEX == 0) { gl_FragColor = vec4(red, 0.0, 0.0, 1.0); return; }
	gl_FragColor = vec4(IMG_THIS_PIXEL(small).r, IMG_THIS_PIXEL(inputImage).gb, 1.0);
}
)isf");
  const Pixel shown = stage.shown;

  stage.device->sendMessage("/device5 fx update_chain ISF:" + percentEncodeFragment(shader.string()) + " isf1");
  EXPECT_TRUE(frameWhere(
      *stage.receiver, stage.frame,
      [shown](Pixel p) { return p.r > shown.r + 40 && near(p.g, shown.g) && near(p.b, shown.b); }, "with full red"));
  stage.device->sendMessage("/device5 fx update_parameter isf1 red 0 0 0");
  EXPECT_TRUE(stage.showsFrame(&GreyClipOnStage::withoutRed, "without red"));
  stage.device->sendMessage("/device5 fx update_parameter isf1 state 0 0 0");
  EXPECT_TRUE(stage.showsFrame(&GreyClipOnStage::unchanged, "as before the effect"));
  stage.quit();
}

}  // namespace
}  // namespace tolvane
