// The number rules of the effect planes, from the rules as stated: truncation toward zero for
// "active" and for pass counts, bounds for values a message can carry, defined results for NaN and
// infinities.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/effects/EffectPlaneRules.h"

namespace tolvane {
namespace {

// Table tests for the number rules of the effect planes: each case gives one input to a single
// rule and compares the result exactly. The inputs include NaN, infinities and values beyond the
// float range. The cases pin down truncation toward zero for "active" and for pass counts, the
// limits on passes and buffer sides, and how one state value carries both the chain's reading and
// the plane's.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 0.999 and -0.5 truncate to 0 and are off, while -1.5 truncates to -1 and is on. NaN and -0.0 are
// off; both infinities are on.
TEST(EffectPlaneRules, ActiveIsTheValueTruncatedTowardZeroNotZero) {
  struct Case {
    float value;
    bool on;
  };
  const Case cases[] = {{0.0f, false}, {0.5f, false}, {-0.5f, false}, {0.999f, false}, {1.0f, true},
                        {2.0f, true},  {-1.0f, true}, {-1.5f, true},  {1e30f, true},   {kInf, true},
                        {-kInf, true}, {kNaN, false}, {-0.0f, false}};
  for (const auto& c : cases) EXPECT_EQ(planeIsActiveForValue(c.value), c.on) << c.value;
}

// Unlike the plane rule, 0.5 counts as on here, and NaN counts as off.
TEST(EffectPlaneRules, AChainIsOnForAnyStateOtherThanZero) {
  EXPECT_FALSE(chainStateIsOn(0.0));
  EXPECT_TRUE(chainStateIsOn(0.5));
  EXPECT_TRUE(chainStateIsOn(-1.0));
  EXPECT_FALSE(chainStateIsOn(std::nan("")));
}

// A state word's two readings in one value: what the chain and the plane each make of it.
TEST(EffectPlaneRules, AStateValueCarriesTheChainsAndThePlanesReading) {
  struct Case {
    bool wordReadsOn;
    double number;
    bool chainOn;
    bool planeOn;
  };
  const Case cases[] = {{true, 1.0, true, true},    {true, -1.0, true, true},   {true, 2.5, true, true},
                        {true, 1e300, true, true},  {true, 0.0, true, false},   {true, 0.999, true, false},
                        {true, -0.5, true, false},  {true, std::nan(""), true, false},
                        {false, 0.0, false, false}, {false, 0.5, false, false}, {false, 5.0, false, false}};
  for (const auto& c : cases) {
    // A word read as off gives off for both rules. A word read as on with the number 0.999 is on
    // for the chain, but it truncates to 0 and stays off for the plane.
    const double state = stateValueForWord(c.wordReadsOn, c.number);
    EXPECT_EQ(chainStateIsOn(state), c.chainOn) << c.wordReadsOn << " " << c.number;
    EXPECT_EQ(planeIsActiveForValue(uniformValueFromDouble(state)), c.planeOn) << c.wordReadsOn << " " << c.number;
  }
}

// Negatives and NaN give 0, and 64.9 truncates to 64. Anything from 65 up, including FLT_MAX and
// infinity, gives kMaxEffectPasses, which is 64.
TEST(EffectPlaneRules, PassCountsAreTruncatedAndBounded) {
  struct Case {
    float value;
    int32_t passes;
  };
  const Case cases[] = {{0.9f, 0},   {2.7f, 2},   {1.0f, 1},    {5.0f, 5},     {0.0f, 0},
                        {-3.0f, 0},  {-kInf, 0},  {kNaN, 0},    {64.0f, 64},   {64.9f, 64},
                        {65.0f, kMaxEffectPasses}, {1e9f, kMaxEffectPasses}, {FLT_MAX, kMaxEffectPasses},
                        {kInf, kMaxEffectPasses}};
  for (const auto& c : cases) EXPECT_EQ(passCountForValue(c.value), c.passes) << c.value;
  EXPECT_EQ(kMaxEffectPasses, 64);
}

// Doubles beyond the float range clamp to ±FLT_MAX rather than becoming infinity. NaN becomes 0,
// and 1e38 passes unchanged.
TEST(EffectPlaneRules, ValuesBeyondTheFloatRangeAreClampedAndNaNIsZero) {
  struct Case {
    double value;
    float uniform;
  };
  const Case cases[] = {{0.25, 0.25f},   {-3.0, -3.0f},      {1e300, FLT_MAX}, {-1e300, -FLT_MAX},
                        {1e38, 1e38f},   {std::nan(""), 0.0f}, {HUGE_VAL, FLT_MAX}, {-HUGE_VAL, -FLT_MAX}};
  for (const auto& c : cases) EXPECT_EQ(uniformValueFromDouble(c.value), c.uniform) << c.value;
}

// Sides truncate to whole pixels. Anything below 1, and NaN, gives 1, and huge values clamp to
// kMaxChainBufferSide; 16384 passes unchanged.
TEST(EffectPlaneRules, BufferSidesAreWholePixelsFromOneToTheLimit) {
  struct Case {
    double side;
    uint32_t pixels;
  };
  const Case cases[] = {{1920.0, 1920},  {1280.7, 1280}, {1.0, 1},         {0.5, 1},
                        {0.0, 1},        {-5.0, 1},      {std::nan(""), 1}, {1e12, kMaxChainBufferSide},
                        {HUGE_VAL, kMaxChainBufferSide}, {16384.0, 16384}};
  for (const auto& c : cases) EXPECT_EQ(bufferSideForSize(c.side), c.pixels) << c.side;
}

}  // namespace
}  // namespace tolvane
