// The engine program given numbers no device means to send, as a performer would meet it: a
// grey clip plays on a track; its opacity and its transform get NaN, infinities and values far
// beyond any range through the pipes. The master output, received by a PipeWire peer of the
// test's own (the picture the output window shows), keeps coming, and each picture is sound: the
// clip or black, as the value limited to its range says, never colours made of a NaN. The pipe
// still answers "checkconnection" afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/app/tests/EngineStage.h"

namespace tolvane {
namespace {

using testing::EngineStage;
using testing::Pixel;

// Every pixel a neutral grey between black and the clip's grey: the clip, black, or the two
// blended at the clip's edge. A colour made of a NaN or an overflow is not among them.
::testing::AssertionResult soundPicture(const SharedFrame& f, Pixel clip) {
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const Pixel p = testing::pixelAt(f, x, y);
      const bool neutral = std::abs(p.r - p.g) <= 12 && std::abs(p.g - p.b) <= 12;
      if (!neutral || p.r > clip.r + 12)
        return ::testing::AssertionFailure() << "pixel " << x << ", " << y << " is " << testing::describe(p);
    }
  }
  return ::testing::AssertionSuccess();
}

bool black(const SharedFrame& f) {
  const Pixel p = testing::centre(f);
  return p.r + p.g + p.b <= 24;
}

TEST(EngineNumbers, HugeAndNonFiniteOpacityAndTransformKeepThePictureSound) {
  EngineStage stage("NumbersMain");
  ASSERT_TRUE(stage.ready());
  const Pixel clip = stage.shown();
  auto showsClip = [&](const SharedFrame& f) { return testing::near(testing::centre(f), clip); };

  // Each step: what the track device sends, and what the output then shows at its centre. The
  // steps change what shows, so each one's picture is the answer to its own message.
  const struct {
    const char* message;
    bool clipShown;  // else black
  } steps[] = {
      {"opacity 0", false},
      {"opacity 1e308", true},     // limited to 1: fully there
      {"opacity -1e308", false},   // limited to 0
      {"opacity 3.5e38", true},    // beyond a float: limited to 1
      {"opacity nan", false},      // no number: 0
      {"opacity 1", true},
      {"opacity 1e999", false},    // beyond a double: 0
      {"opacity 1", true},
      // Moved as far as the position goes: off the picture; back to the centre.
      {"track_transform positionX 1e308 0 0", false},
      {"track_transform positionX -inf 0 0", true},  // no number: 0, the centre
      {"track_transform positionY -3.5e38 0 0", false},
      {"track_transform state 0", true},             // everything back
      // Shrunk to nothing, then blown up and turned as far as scale and rotation go.
      {"track_transform scalevalues 0 0 0 0", false},
      {"track_transform scalevalues 1e308 1e308 0 0", true},
      {"track_transform rotation -1e308 0 0", true},
      {"track_transform state 0", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    stage.sendTrack(step.message);
    if (step.clipShown) {
      ASSERT_TRUE(stage.frameWhere(showsClip, "showing the clip"));
    } else {
      ASSERT_TRUE(stage.frameWhere(black, "black"));
    }
    EXPECT_TRUE(soundPicture(stage.frame(), clip));
    // The output goes on: a newer picture comes, as sound.
    ASSERT_TRUE(stage.frameWhere([](const SharedFrame&) { return true; }, "after it"));
    EXPECT_TRUE(soundPicture(stage.frame(), clip));
  }

  stage.send("/global checkconnection");
  EXPECT_EQ(stage.waitForReplyStartingWith("loaded"), "loaded");
  stage.quit();
}

}  // namespace
}  // namespace tolvane
