// The typed edge's number rules, case by case: a word read into a range, a typed setter's value
// refused or limited, and the narrowing to float and to unsigned 64 bits at the ends of their
// ranges. Expected values follow the rules in FieldValues.h.

#include "engine/protocol/FieldValues.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A word that fails to read or reads as non-finite ("abc", "", "nan", "inf", "1e999") gives 0.
// Finite words are then clamped into the range: "1.5" gives 1 and "3.5e38" gives 1, while the
// subnormal 1e-320 passes through exactly.
TEST(FieldValues, AWordIsReadLenientlyThenLimitedToItsRange) {
  constexpr ValueRange kLevel{0.0, 1.0};
  const struct {
    const char* word;
    double value;
  } cases[] = {
      {"0.25", 0.25}, {"1", 1.0},        {"1.5", 1.0},   {"-0.5", 0.0},   {"1e308", 1.0}, {"-1e308", 0.0},
      {"3.5e38", 1.0}, {"1e-320", 1e-320}, {"nan", 0.0}, {"inf", 0.0},    {"-inf", 0.0},  {"1e999", 0.0},
      {"-1e999", 0.0}, {"abc", 0.0},     {"", 0.0},      {"99999999999999999999", 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(readDoubleIn(c.word, kLevel), c.value) << c.word;
  // With a wider range, 1e308 lands on 1e12, so the limit comes from the range alone.
  EXPECT_EQ(readDoubleIn("1e308", ValueRange{-1e12, 1e12}), 1e12);
  EXPECT_EQ(readDoubleIn("-1e308", ValueRange{-1e12, 1e12}), -1e12);
}

TEST(FieldValues, ASetterRefusesWhatIsNotFiniteAndLimitsTheRest) {
  // Captures log lines so the test can count the "not finite" warnings.
  testing::LogCapture log;
  constexpr ValueRange kRange{-1.0, 1.0};
  EXPECT_EQ(settableValue(0.5, kRange, "crossfade"), 0.5);
  EXPECT_EQ(settableValue(1e308, kRange, "crossfade"), 1.0);
  EXPECT_EQ(settableValue(-DBL_MAX, kRange, "crossfade"), -1.0);
  // Finite values outside the range are clamped without any warning.
  EXPECT_EQ(log.count("not finite"), 0u);
  // Non-finite values give nullopt so the caller keeps its last value, and each one logs one line:
  // three in all.
  EXPECT_EQ(settableValue(kNaN, kRange, "crossfade"), std::nullopt);
  EXPECT_EQ(settableValue(kInf, kRange, "crossfade"), std::nullopt);
  EXPECT_EQ(settableValue(-kInf, kRange, "crossfade"), std::nullopt);
  EXPECT_EQ(log.count("not finite"), 3u);
  EXPECT_TRUE(log.contains("crossfade: nan is not finite, ignored (kept the last value)"));
  EXPECT_TRUE(log.contains("crossfade: -inf is not finite, ignored (kept the last value)"));
}

// toFloat saturates finite values beyond float and both infinities to ±FLT_MAX. NaN gives 0, and
// the subnormal double 1e-320 underflows to 0.
TEST(FieldValues, NarrowingSaturatesAtTheTargetsEnds) {
  const struct {
    double value;
    float asFloat;
  } floats[] = {
      {0.5, 0.5f}, {-2.0, -2.0f}, {1e308, FLT_MAX}, {-1e308, -FLT_MAX}, {kInf, FLT_MAX}, {-kInf, -FLT_MAX}, {kNaN, 0.0f},
      {static_cast<double>(FLT_MAX), FLT_MAX}, {1e-320, 0.0f},
  };
  for (const auto& c : floats) EXPECT_EQ(toFloat(c.value), c.asFloat) << c.value;
  const struct {
    double value;
    uint64_t asUint64;
  } integers[] = {
      {0.0, 0u},    {-1.0, 0u},  {-kInf, 0u}, {kNaN, 0u},           {1.9, 1u},
      {1e18, 1'000'000'000'000'000'000u}, {1.8446744073709552e19, UINT64_MAX}, {1e308, UINT64_MAX}, {kInf, UINT64_MAX},
  };
  // toUint64 gives 0 for negatives, -inf and NaN, and truncates fractions (1.9 to 1). From
  // 1.8446744073709552e19 upward, infinity included, it gives UINT64_MAX.
  for (const auto& c : integers) EXPECT_EQ(toUint64(c.value), c.asUint64) << c.value;
}

}  // namespace
}  // namespace tolvane
