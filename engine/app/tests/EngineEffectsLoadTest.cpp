// The engine program under effect chains that would stall a frame loop, as a performer and a viewer
// meet them: a long heavy chain, a flood of chain changes and a runaway shader, sent through the
// pipes; the master output received by a PipeWire peer of the test's own, the frames the engine
// renders counted on the track's own output (sent once per rendered frame; the master output is
// sent again at every refresh whether a frame was rendered or not). Each test checks that frames
// keep being rendered while the cause lasts, that the pipe answers "/global checkconnection", and
// what the output shows once the cause is gone. Waits are failure guards, never timings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/app/tests/EngineStage.h"
#include "engine/app/tests/OutputWatcher.h"
#include "engine/protocol/MessageWords.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::EngineStage;
using testing::OutputWatcher;
using testing::Pixel;

bool near(int got, int want) { return std::abs(got - want) <= 12; }

// The grey clip as it was before any effect.
bool unchanged(const EngineStage& stage, const SharedFrame& f) { return testing::near(testing::centre(f), stage.shown()); }
// Red gone, green and blue as before.
bool withoutRed(const EngineStage& stage, const SharedFrame& f) {
  const Pixel p = testing::centre(f);
  return p.r <= 8 && near(p.g, stage.shown().g) && near(p.b, stage.shown().b);
}

// Every built-in type with a plane of its own.
const std::vector<std::string> kBuiltIn = {
    "FxBlur",     "FxBrCoSa",        "FxRotaZoom", "FxChroma",   "FxEdgeDetect", "FxPointilize", "FxRGB",
    "FxMedian",   "FxGlow",          "FxKaleido",  "FxLevels",   "FxCrop",       "FxLoFi",       "FxDanpix",
    "FxGlutch",   "FxWaveGlass",     "FxHueRotate", "FxOneHue",  "FxHSBShift",   "FxNoise",      "FxSlitscan",
    "FxBend",     "FxSineThreshold", "FxRGBShift", "FxShape",    "FxSlitglow",   "FxKaputt",     "FxWave",
    "FxHueSat",   "FxFade",          "FxCrossHatch", "FxPolygonize", "FxBulgeTwist"};

// The stage with the track's own output watched: one frame per rendered frame.
class LoadStage {
 public:
  explicit LoadStage(const std::string& name) : stage_(name) {
    if (!stage_.ready()) return;
    const std::string renders = name + "Renders";
    stage_.send("name " + renders + " " + std::to_string(stage_.track()));
    stage_.sendTrack("syphon state 1");
    renders_ = OutputWatcher::watch(stage_.viewer(), renders, [](int, int, int) { return -1; }, testing::kStartupWait);
  }
  EngineStage& stage() { return stage_; }
  bool ready() const { return stage_.ready() && renders_ != nullptr; }
  // Waits (a failure guard) until `count` more frames have been rendered.
  ::testing::AssertionResult rendersGoOn(size_t count, const char* while_) {
    const size_t from = renders_->seenCount();
    if (renders_->waitUntil([&](const auto& seen) { return seen.size() >= from + count; }, testing::kStartupWait))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no frames rendered " << while_ << " (" << renders_->seenCount() - from
                                         << " of " << count << ")";
  }
  // "/global checkconnection" is answered.
  ::testing::AssertionResult answers() {
    stage_.send("/global checkconnection");
    if (!stage_.waitForReplyStartingWith("loaded").empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"/global checkconnection\" was not answered";
  }

 private:
  EngineStage stage_;
  std::unique_ptr<OutputWatcher> renders_;
};

// 64 built-in effects on the master chain, all on, the blur at quality 64: frames keep being
// rendered, the pipe answers, and once the chain is cleared the output shows the clip as before.
TEST(EngineEffectsLoad, ALongHeavyChainSlowsTheOutputButNeverStopsItAndGoesWhenCleared) {
  LoadStage load("FxLong");
  ASSERT_TRUE(load.ready());
  EngineStage& stage = load.stage();
  std::string chain = "/global fx update_chain";
  for (size_t i = 0; i < 64; ++i) chain += " " + kBuiltIn[i % kBuiltIn.size()] + " e" + std::to_string(i);
  stage.send(chain);
  for (size_t i = 0; i < 64; ++i) stage.send("/global fx update_parameter e" + std::to_string(i) + " state 1 0 0");
  stage.send("/global fx update_parameter e0 blurQuality 64 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return !unchanged(stage, f); }, "with the chain"));
  EXPECT_TRUE(load.rendersGoOn(4, "under the chain"));
  EXPECT_TRUE(load.answers());
  EXPECT_TRUE(load.rendersGoOn(2, "under the chain"));

  stage.send("/global fx update_chain");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return unchanged(stage, f); }, "as before the chain"));
  stage.quit();
}

// Chain messages on the track as fast as the pipe takes them, each one a change: frames keep being
// rendered meanwhile, the pipe answers in the middle of the flood, and the last chain is the one
// shown.
TEST(EngineEffectsLoad, AFloodOfChainChangesKeepsTheOutputGoingAndTheLastChainIsShown) {
  LoadStage load("FxFlood");
  ASSERT_TRUE(load.ready());
  EngineStage& stage = load.stage();
  constexpr int kMessages = 3000;
  for (int i = 0; i < kMessages; ++i) {
    stage.sendTrack(i % 2 ? "fx update_chain FxRGB a FxLevels b" : "fx update_chain FxLevels b FxRGB a");
    if (i == kMessages / 3) {
      EXPECT_TRUE(load.answers());
    }
    if (i == 2 * kMessages / 3) {
      EXPECT_TRUE(load.rendersGoOn(2, "during the flood"));
    }
  }
  stage.sendTrack("fx update_chain FxRGB rgb");
  stage.sendTrack("fx update_parameter rgb smoothing 0 0 0");
  stage.sendTrack("fx update_parameter rgb red -1 0 0");
  stage.sendTrack("fx update_parameter rgb state 1 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return withoutRed(stage, f); }, "without red"));
  EXPECT_TRUE(load.answers());
  stage.quit();
}

// An ISF effect whose loop count is a float input, drawn at its small default, then raised after
// it is drawn until each frame of it takes longer than the bound (raised further on a machine
// fast enough to draw it within the bound): the chain switches it off with the fxstatus reply,
// and the rest of the chain (an RGB effect that takes red away) and the output go on.
TEST(EngineEffectsLoad, ARunawayEffectIsSwitchedOffWithItsStatusAndTheRestOfTheChainGoesOn) {
  LoadStage load("FxRunaway");
  ASSERT_TRUE(load.ready());
  EngineStage& stage = load.stage();
  const auto shader = stage.dir().write("effects/Runaway.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"},
	           {"NAME": "loops", "TYPE": "float", "DEFAULT": 1.0, "MIN": 0.0, "MAX": 100000000.0}]
}*/
void main() {
	vec4 c = IMG_THIS_PIXEL(inputImage);
	float a = 0.0;
	for (float i = 0.0; i < loops; i += 1.0) a += sin(a + c.r + i * 0.001);
	gl_FragColor = vec4(c.r, c.g, 1.0 + a * 1e-9, 1.0);
}
)isf");
  stage.send("/global fx update_chain ISF:" + percentEncodeFragment(shader.string()) + " isf FxRGB rgb");
  stage.send("/global fx update_parameter rgb smoothing 0 0 0");
  stage.send("/global fx update_parameter rgb red -1 0 0");
  stage.send("/global fx update_parameter rgb state 1 0 0");
  // The shader passes its trial at one loop a pixel before it reaches the chain.
  ASSERT_FALSE(stage.waitForReplyStartingWith("/source -1 fxstatus isf 0 ", 60s).empty()) << "no trial verdict";
  const Pixel shown = stage.shown();
  auto bothEffects = [&](const SharedFrame& f) {
    const Pixel p = testing::centre(f);
    return p.r <= 8 && near(p.g, shown.g) && p.b >= 247;
  };
  ASSERT_TRUE(stage.frameWhere(bothEffects, "with both effects"));

  std::string status;
  for (double loops = 3000; status.empty() && loops <= 3e6; loops *= 4) {
    stage.send("/global fx update_parameter isf loops " + std::to_string(static_cast<int64_t>(loops)) + " 0 0");
    status = stage.waitForReplyStartingWith("/source -1 fxstatus isf ", 20s);
  }
  ASSERT_FALSE(status.empty()) << "no fxstatus reply";
  const Words words = *splitWords(status);
  ASSERT_EQ(words.size(), 6u) << status;
  EXPECT_EQ(words[4], "2") << status;  // switched off: too slow
  EXPECT_GT(std::stoll(words[5]), 250) << status;
  // The RGB effect still takes red away; the runaway's blue is gone.
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return withoutRed(stage, f); }, "without the runaway"));
  EXPECT_TRUE(load.rendersGoOn(10, "after the switch-off"));
  EXPECT_TRUE(load.answers());
  EXPECT_TRUE(stage.log().find("switched off") != std::string::npos);
  stage.quit();
}

}  // namespace
}  // namespace tolvane
