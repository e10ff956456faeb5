// The smoothing law, the smoothing factor, time tags and the word rules shared by every
// parameter handler, and the crossfader's ParamSmoother.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/effects/DeviceHandler.h"
#include "engine/effects/ParamSmoother.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStart = 5'000 * kMs;

TEST(SmoothingFactor, IsOnePlusSeventyTimesTheSquare) {
  struct Case {
    float control;
    float factor;
  };
  const Case cases[] = {{0.0f, 1.0f}, {1.0f, 71.0f},  {-1.0f, 71.0f},  {0.5f, 18.5f},
                        {2.0f, 281.0f}, {0.1f, 1.7f}, {1e20f, FLT_MAX}, {-1e30f, FLT_MAX}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(DeviceHandler::getSmoothingFactor(c.control), c.factor) << c.control;
}

// From 0 towards 1, each frame covers k/f of the remaining distance, k being the 15 ms periods
// in the frame gap (a gap of 45 ms or more counts as one period): after n frames the value is
// 1 − (1 − k/f)^n.
TEST(SmoothingStep, TrajectoriesForFactorsAndFrameGaps) {
  struct Case {
    float factor;
    uint64_t gapMs;
    double periods;
  };
  const Case cases[] = {
      {71.0f, 15, 1.0},  {71.0f, 30, 2.0},        {71.0f, 50, 1.0},  {71.0f, 45, 1.0}, {71.0f, 44, 44.0 / 15.0},
      {71.0f, 10, 2.0 / 3.0}, {18.5f, 15, 1.0},   {18.5f, 30, 2.0},  {2.0f, 15, 1.0},  {281.0f, 16, 16.0 / 15.0},
  };
  for (const auto& c : cases) {
    float last = 0.0f;
    uint64_t previous = kStart;
    for (int n = 1; n <= 6; ++n) {
      uint64_t now = previous + c.gapMs * kMs;
      last = DeviceHandler::smoothedValue(1.0f, last, now, previous, c.factor);
      previous = now;
      double expected = 1.0 - std::pow(1.0 - c.periods / c.factor, n);
      EXPECT_NEAR(last, expected, 2e-6) << "factor " << c.factor << " gap " << c.gapMs << " frame " << n;
    }
  }
}

TEST(SmoothingStep, GapsBetweenOneAndThreePeriodsOvershootWhenLargerThanTheFactor) {
  // Factor 2, 40 ms: k = 8/3 > 2, so the first frame lands at 4/3, past the target, and the
  // value then rings around it.
  float v1 = DeviceHandler::smoothedValue(1.0f, 0.0f, kStart + 40 * kMs, kStart, 2.0f);
  EXPECT_NEAR(v1, 4.0 / 3.0, 1e-6);
  float v2 = DeviceHandler::smoothedValue(1.0f, v1, kStart + 80 * kMs, kStart + 40 * kMs, 2.0f);
  EXPECT_NEAR(v2, 4.0 / 3.0 - (1.0 / 3.0) * (4.0 / 3.0), 1e-6);
  EXPECT_LT(v2, 1.0f);
}

TEST(SmoothingStep, NoSnapshotYetOrFactorOneGivesTheTarget) {
  EXPECT_EQ(DeviceHandler::smoothedValue(0.75f, 0.0f, kStart, 0, 71.0f), 0.75f);
  EXPECT_EQ(DeviceHandler::smoothedValue(0.75f, 0.0f, kStart + 15 * kMs, kStart, 1.0f), 0.75f);
  // Same frame asked twice: no period elapsed, the last output stays.
  EXPECT_EQ(DeviceHandler::smoothedValue(0.75f, 0.25f, kStart, kStart, 71.0f), 0.25f);
}

TEST(SmoothingStep, FactorZeroLogsAndGivesTheTarget) {
  testing::LogCapture log;
  EXPECT_EQ(DeviceHandler::smoothedValue(0.5f, 0.0f, kStart + 15 * kMs, kStart, 0.0f), 0.5f);
  EXPECT_TRUE(log.contains("Invalid smoothing value!"));
}

TEST(SmoothingStep, FrameTimeGoingBackwardsCountsAsOnePeriod) {
  float v = DeviceHandler::smoothedValue(1.0f, 0.0f, kStart - 15 * kMs, kStart, 71.0f);
  EXPECT_FLOAT_EQ(v, 1.0f / 71.0f);
}

TEST(SmoothingStep, OverflowingStepLandsOnTheTarget) {
  float v = DeviceHandler::smoothedValue(FLT_MAX, -FLT_MAX, kStart + 15 * kMs, kStart, 2.0f);
  EXPECT_EQ(v, FLT_MAX);
  v = DeviceHandler::smoothedValue(-FLT_MAX, FLT_MAX, kStart + 15 * kMs, kStart, FLT_MAX);
  EXPECT_TRUE(std::isfinite(v));
}

TEST(WordRules, BooleanWords) {
  struct Case {
    const char* word;
    bool value;
  };
  const Case cases[] = {{"1", true},     {"0", false},   {"", false},    {"  007", true}, {"-1", true},
                        {"+0.5", false}, {"00", false},  {"yes", true},  {"Y", true},     {"true", true},
                        {"T", true},     {"no", false},  {"false", false}, {"x1", false}, {" \t 9", true},
                        {"0x1", false},  {".5", false},  {"-y", true},   {"1e-5", true},  {"nan", false},
                        {"000t", true},  {"- 1", false}, {"on", false}};
  for (const auto& c : cases) EXPECT_EQ(wordReadsTrue(c.word), c.value) << '"' << c.word << '"';
}

TEST(WordRules, NumberWordsReadAsFiniteFloats) {
  struct Case {
    const char* word;
    float value;
  };
  const Case cases[] = {{"2.5", 2.5f},     {"-0.25", -0.25f}, {"abc", 0.0f}, {"nan", 0.0f},   {"inf", 0.0f},
                        {"-inf", 0.0f},    {"1e999", 0.0f},   {"1e300", 0.0f}, {"-1e39", 0.0f}, {"3e38", 3e38f},
                        {" 12px", 12.0f}};
  for (const auto& c : cases) EXPECT_EQ(readFloatWord(c.word), c.value) << '"' << c.word << '"';
}

// ---- ParamSmoother ----

constexpr double kT0 = 1e9;

TEST(ParamSmoother, FirstUpdateJumpsThenMovesByPeriodsOverFactor) {
  ParamSmoother s;
  s.setSmoothing(1.0);
  EXPECT_EQ(s.smoothing(), 71.0);
  s.setValue(1.0);
  EXPECT_EQ(s.updateForTime(kT0), 1.0);  // never updated: the target at once
  s.setValue(0.0);
  double expected = 1.0 - 1.0 / 71.0;
  EXPECT_NEAR(s.updateForTime(kT0 + 15e6), expected, 1e-12);
  expected -= expected * 2.0 / 71.0;
  EXPECT_NEAR(s.updateForTime(kT0 + 45e6), expected, 1e-12);  // 30 ms: two periods
  expected -= expected * 1.0 / 71.0;
  EXPECT_NEAR(s.updateForTime(kT0 + 95e6), expected, 1e-12);  // 50 ms: one period
}

TEST(ParamSmoother, StartsAtZeroWithFactorOne) {
  ParamSmoother s;
  EXPECT_EQ(s.target(), 0.0);
  EXPECT_EQ(s.smoothing(), 1.0);
  s.setValue(0.3);
  EXPECT_EQ(s.updateForTime(kT0), 0.3);
  s.setValue(0.6);
  EXPECT_EQ(s.updateForTime(kT0 + 15e6), 0.6);  // factor 1 follows the target
}

TEST(ParamSmoother, NonFiniteInputNeverPoisonsTheOutput) {
  ParamSmoother s;
  s.setValue(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(s.target(), 0.0);
  s.setSmoothing(std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.smoothing(), 1.0);
  s.setSmoothing(1e200);  // overflows: the largest factor, the value holds
  EXPECT_EQ(s.smoothing(), DBL_MAX);

  s.setSmoothing(0.0);
  s.setValue(-1e308);
  EXPECT_EQ(s.updateForTime(kT0), -1e308);
  s.setSmoothing(1.0);
  s.setValue(1e308);
  EXPECT_EQ(s.updateForTime(kT0 + 15e6), 1e308);  // the step overflows: lands on the target

  double held = s.updateForTime(kT0 + 30e6);
  EXPECT_EQ(s.updateForTime(std::numeric_limits<double>::quiet_NaN()), held);
  EXPECT_EQ(s.updateForTime(-1.0), held);
  EXPECT_EQ(s.updateForTime(std::numeric_limits<double>::infinity()), held);
}

TEST(ParamSmoother, TimeGoingBackwardsCountsAsOnePeriod) {
  ParamSmoother s;
  s.setSmoothing(1.0);
  s.updateForTime(kT0);
  s.setValue(1.0);
  EXPECT_NEAR(s.updateForTime(kT0 - 1e9), 1.0 / 71.0, 1e-12);
}

}  // namespace
}  // namespace tolvane
