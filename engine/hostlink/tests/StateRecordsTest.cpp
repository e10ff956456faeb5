#include <gtest/gtest.h>

#include "engine/hostlink/DeviceState.h"
#include "engine/hostlink/GlobalState.h"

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

TEST(StateRecords, DeviceStateDefaults) {
  DeviceState d;
  EXPECT_EQ(d.trackNR, -1);
  EXPECT_EQ(d.trackType, 1);
  EXPECT_EQ(d.crossfadeAssign, 0);
  EXPECT_FALSE(d.active);
  EXPECT_EQ(d.opacity, 0.0f);
  EXPECT_TRUE(d.crossfadeChanged);
  EXPECT_TRUE(d.trackNRchanged);
  EXPECT_FALSE(d.trackTypeChanged);
  EXPECT_EQ(d.parentTrackNR, 0);
  EXPECT_TRUE(d.texturesource.expired());
}

}  // namespace
}  // namespace tolvane
