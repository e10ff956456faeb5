/*
 * Checks a default DeviceState: track -1, normal type, side A, inactive, opacity 0, crossfade and
 * track number flagged changed, parent 0, no texture source.
 */
#include "engine/playback/DeviceState.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(StateRecords, DeviceStateDefaults) {
  DeviceState d;
  EXPECT_EQ(d.trackNR, -1);
  EXPECT_EQ(d.trackType, TrackType::kNormal);
  EXPECT_EQ(d.crossfadeAssign, CrossfadeSide::kA);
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
