// The wall-clock cost meter under the test's clock, without GL: what each effect cost, the frame's
// running time, and frames handed out once.

#include <gtest/gtest.h>

#include "engine/scene/EffectCostMeter.h"

namespace tolvane {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(WallClockCostMeter, EachEffectCostsTheTimeBetweenItsBeginAndEnd) {
  uint64_t now = 1'000 * kMs;
  WallClockCostMeter meter([&] { return now; }, false);
  EXPECT_FALSE(meter.takeFrame());
  meter.beginFrame();
  now += 3 * kMs;  // between effects: nobody's cost
  meter.beginEffect(2);
  now += 40 * kMs;
  meter.endEffect();
  EXPECT_EQ(meter.frameElapsedNs(), 43 * kMs);
  meter.beginEffect(5);
  now += 300 * kMs;
  meter.endEffect();
  meter.endFrame();
  EXPECT_EQ(meter.frameElapsedNs(), 0u) << "outside a frame";
  const auto frame = meter.takeFrame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 2u);
  EXPECT_EQ((*frame)[0].entry, 2u);
  EXPECT_EQ((*frame)[0].costNs, 40 * kMs);
  EXPECT_EQ((*frame)[1].entry, 5u);
  EXPECT_EQ((*frame)[1].costNs, 300 * kMs);
  EXPECT_FALSE(meter.takeFrame()) << "each frame once";

  // A frame the chain drops (made anew) is forgotten.
  meter.beginFrame();
  meter.beginEffect(0);
  meter.endEffect();
  meter.endFrame();
  meter.clear();
  EXPECT_FALSE(meter.takeFrame());
}

}  // namespace
}  // namespace tolvane
