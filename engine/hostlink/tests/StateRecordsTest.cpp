/*
 * Checks what a freshly built GlobalState reports before anything sets it: chroma, beat, fade and
 * crossfade, syphon output and name, effects stack and feedback mode.
 */
#include <gtest/gtest.h>

#include "engine/playback/GlobalState.h"

namespace tolvane {
namespace {

TEST(StateRecords, GlobalStateDefaults) {
  GlobalState s;
  EXPECT_EQ(s.chromaRGB(), (GlobalState::Color{0, 1, 0, 1}));
  EXPECT_EQ(s.beat(), 1);
  EXPECT_TRUE(s.beatChanged());
  EXPECT_EQ(s.fademode(), 0);
  EXPECT_EQ(s.crossfadeValue(), 0.0);
  EXPECT_FALSE(s.syphonOutput());
  EXPECT_EQ(s.syphonName(), "");
  EXPECT_EQ(s.effectsStack(), nullptr);
  EXPECT_EQ(s.feedbackMode(), 0);
}

}  // namespace
}  // namespace tolvane
