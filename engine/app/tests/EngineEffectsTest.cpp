// The engine program with an effect on a playing clip, as the devices and a viewer meet it: the
// track device's "fx" messages go in through the pipes, and the master output, received by a
// PipeWire peer of the test's own (the picture the output window shows), changes with them.

#include <gtest/gtest.h>

#include <string>

#include "engine/app/tests/EngineStage.h"
#include "engine/protocol/MessageWords.h"

namespace tolvane {
namespace {

using testing::EngineStage;
using testing::Pixel;

bool near(int got, int want) { return std::abs(got - want) <= 12; }

// The grey clip's picture as it was before any effect.
bool unchanged(const EngineStage& stage, const SharedFrame& f) { return testing::near(testing::centre(f), stage.shown()); }
// Red gone, green and blue as before.
bool withoutRed(const EngineStage& stage, const SharedFrame& f) {
  const Pixel p = testing::centre(f);
  return p.r <= 8 && near(p.g, stage.shown().g) && near(p.b, stage.shown().b);
}

TEST(EngineEffects, FxMessagesSwitchAnEffectOnAPlayingClipInTheShownPicture) {
  EngineStage stage("FxMain");
  ASSERT_TRUE(stage.ready());

  // An RGB effect that empties red, its values taking effect at once (no smoothing), switched on.
  stage.sendTrack("fx update_chain FxRGB rgb1");
  stage.sendTrack("fx update_parameter rgb1 smoothing 0 0 0");
  stage.sendTrack("fx update_parameter rgb1 red -1 0 0");
  stage.sendTrack("fx update_parameter rgb1 state 1 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return withoutRed(stage, f); }, "without red"));

  // Switched off, the clip shows unchanged again.
  stage.sendTrack("fx update_parameter rgb1 state 0 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return unchanged(stage, f); }, "as before the effect"));
  stage.quit();
}

// An ISF shader file as a chain entry ("ISF:" and its percent-encoded path), with a value and
// its state sent like any effect's.
TEST(EngineEffects, AnIsfEntryChangesThePlayingClipInTheShownPicture) {
  EngineStage stage("IsfMain");
  ASSERT_TRUE(stage.ready());
  // Two passes, the first at half size; the picture keeps green and blue, red follows "red".
  const auto shader = stage.dir().write("my effects/Red Level.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}, {"NAME": "red", "TYPE": "float", "DEFAULT": 1.0}],
	"PASSES": [{"TARGET": "small", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2"}, {}]
}*/
void main() {
	if (PASSINDEX == 0) { gl_FragColor = vec4(red, 0.0, 0.0, 1.0); return; }
	gl_FragColor = vec4(IMG_THIS_PIXEL(small).r, IMG_THIS_PIXEL(inputImage).gb, 1.0);
}
)isf");
  const Pixel shown = stage.shown();

  stage.sendTrack("fx update_chain ISF:" + percentEncodeFragment(shader.string()) + " isf1");
  EXPECT_TRUE(stage.frameWhere(
      [shown](const SharedFrame& f) {
        const Pixel p = testing::centre(f);
        return p.r > shown.r + 40 && near(p.g, shown.g) && near(p.b, shown.b);
      },
      "with full red"));
  stage.sendTrack("fx update_parameter isf1 red 0 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return withoutRed(stage, f); }, "without red"));
  stage.sendTrack("fx update_parameter isf1 state 0 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return unchanged(stage, f); }, "as before the effect"));
  stage.quit();
}

}  // namespace
}  // namespace tolvane
