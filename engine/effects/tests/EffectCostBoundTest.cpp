// The cost bound of one chain, from the costs a chain hands it (no GL, no clock): which entries a
// run of slow frames switches off, and when.

#include <gtest/gtest.h>

#include <vector>

#include "engine/effects/EffectCostBound.h"

namespace tolvane {
namespace {

constexpr uint64_t kMs = 1'000'000;

std::vector<size_t> entriesOf(const std::vector<EffectSwitchOff>& offs) {
  std::vector<size_t> out;
  for (const auto& off : offs) out.push_back(off.entry);
  return out;
}

// The plane rule with the defaults (250 ms, 3 frames in a row): each case a sequence of frames for
// a chain of 3 entries, and the frame (index) in which entry 1 goes off, or -1 for never.
TEST(EffectCostBound, AnEntryGoesOffAfterThreeMeasuredFramesInARowOverThePlaneBound) {
  struct Case {
    const char* what;
    std::vector<std::vector<EffectCost>> frames;
    int offAtFrame;
  };
  const EffectCost slow{1, 251 * kMs};
  const EffectCost fast{1, 10 * kMs};
  const EffectCost atBound{1, 250 * kMs};
  const EffectCost other{0, 5 * kMs};
  const Case cases[] = {
      {"three slow frames", {{other, slow}, {other, slow}, {other, slow}}, 2},
      {"a fast frame starts the count again", {{slow}, {slow}, {fast}, {slow}, {slow}}, -1},
      {"...and three more go over", {{slow}, {fast}, {slow}, {slow}, {slow}}, 4},
      {"a frame that did not measure it neither counts nor breaks the run", {{slow}, {other}, {slow}, {}, {slow}}, 4},
      {"the bound itself is not over it", {{atBound}, {atBound}, {atBound}, {atBound}}, -1},
      {"two slow frames are not enough", {{slow}, {slow}}, -1},
  };
  for (const Case& c : cases) {
    EffectCostBound bound;
    bound.reset(3);
    int offAt = -1;
    for (size_t f = 0; f < c.frames.size(); ++f) {
      const auto offs = bound.takeFrame(c.frames[f]);
      if (!offs.empty()) {
        EXPECT_EQ(entriesOf(offs), std::vector<size_t>{1}) << c.what;
        EXPECT_FALSE(offs[0].byChainBound) << c.what;
        EXPECT_EQ(offs[0].costNs, 251 * kMs) << c.what << ": the cost of the deciding frame";
        if (offAt < 0) offAt = static_cast<int>(f);
      }
    }
    EXPECT_EQ(offAt, c.offAtFrame) << c.what;
    EXPECT_EQ(bound.switchedOff(1), c.offAtFrame >= 0) << c.what;
    EXPECT_FALSE(bound.switchedOff(0)) << c.what;
  }
}

TEST(EffectCostBound, AnEntryOffStaysOffAndCountsNoMoreUntilANewStructure) {
  EffectCostBound bound;
  bound.reset(2);
  for (int f = 0; f < 3; ++f) bound.takeFrame({{0, 300 * kMs}});
  ASSERT_TRUE(bound.switchedOff(0));
  // Its costs are ignored from now on (a late measurement changes nothing).
  EXPECT_TRUE(bound.takeFrame({{0, 900 * kMs}, {1, 1 * kMs}}).empty());
  EXPECT_TRUE(bound.switchedOff(0));
  // Entries outside the structure are ignored.
  EXPECT_TRUE(bound.takeFrame({{7, 900 * kMs}, {7, 900 * kMs}, {7, 900 * kMs}}).empty());
  bound.reset(2);
  EXPECT_FALSE(bound.switchedOff(0));
  EXPECT_EQ(bound.entries(), 2u);
}

// The chain rule: frames over the chain bound (the entries still on, together) for 3 frames in a
// row switch the costliest entry of the frame off; while frames stay over it, one more each frame.
TEST(EffectCostBound, AChainOverItsBoundLosesItsCostliestEntryOneAFrame) {
  EffectCostBound::Limits limits;
  limits.chainBoundNs = 500 * kMs;
  EffectCostBound bound(limits);
  bound.reset(4);
  const std::vector<EffectCost> frame{{0, 150 * kMs}, {1, 240 * kMs}, {2, 200 * kMs}, {3, 100 * kMs}};  // 690 ms
  EXPECT_TRUE(bound.takeFrame(frame).empty());
  EXPECT_TRUE(bound.takeFrame(frame).empty());
  auto offs = bound.takeFrame(frame);
  ASSERT_EQ(entriesOf(offs), std::vector<size_t>{1});
  EXPECT_TRUE(offs[0].byChainBound);
  EXPECT_EQ(offs[0].costNs, 240 * kMs);
  // Without entry 1: 450 ms, under the bound: nothing more goes.
  EXPECT_TRUE(bound.takeFrame(frame).empty());
  // Slower again (entry 3 now 200 ms: 550 ms): three frames in a row, then entry 2 (200 ms, the
  // first of the two costliest).
  const std::vector<EffectCost> slower{{0, 150 * kMs}, {2, 200 * kMs}, {3, 200 * kMs}};
  EXPECT_TRUE(bound.takeFrame(slower).empty());
  EXPECT_TRUE(bound.takeFrame(slower).empty());
  EXPECT_EQ(entriesOf(bound.takeFrame(slower)), std::vector<size_t>{2});
  // 350 ms: fits.
  EXPECT_TRUE(bound.takeFrame(slower).empty());
  EXPECT_FALSE(bound.switchedOff(0));
  EXPECT_FALSE(bound.switchedOff(3));
}

TEST(EffectCostBound, APlaneSwitchedOffInAFrameNoLongerCountsForTheChain) {
  EffectCostBound::Limits limits;
  limits.chainBoundNs = 500 * kMs;
  EffectCostBound bound(limits);
  bound.reset(2);
  // Entry 0 is over the plane bound and makes the chain slow; once it goes, the chain fits.
  const std::vector<EffectCost> frame{{0, 400 * kMs}, {1, 200 * kMs}};
  EXPECT_TRUE(bound.takeFrame(frame).empty());
  EXPECT_TRUE(bound.takeFrame(frame).empty());
  const auto offs = bound.takeFrame(frame);
  ASSERT_EQ(entriesOf(offs), std::vector<size_t>{0});
  EXPECT_FALSE(offs[0].byChainBound);
  EXPECT_TRUE(bound.takeFrame(frame).empty());
  EXPECT_FALSE(bound.switchedOff(1));
}

}  // namespace
}  // namespace tolvane
