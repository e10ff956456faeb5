// The built-in effect handlers: every type's parameters, defaults and snapshot, and the update
// variants' word counts and error codes.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/effects/BuiltinEffects.h"
#include "engine/effects/EffectPlaneRules.h"
#include "engine/effects/Effects.h"

namespace tolvane {
namespace {

// Checks the built-in effect handlers against a hand-written table of the types. Each test makes a
// handler by device name, sends it update_parameter word lists, and reads back its targets, time
// tags and snapshots. A message puts the parameter name at word 4 and its value at word 5, and
// splits a 64-bit time tag over the next two words. The smoothing control stores the factor 1 +
// 70·s² and is left out of the snapshot. A handler's first snapshot returns its targets
// unsmoothed, so tests that check smoothing take one at kStart before they update.
constexpr uint64_t kMs = 1'000'000;
// The time of the first snapshot in the tests that take one. Later frames are kStart plus 15, 16
// or 30 kMs, so each step is a whole number of kMs.
constexpr uint64_t kStart = 7'000 * kMs;

// One built-in type as the effect tables describe it: parameter names in index order (an empty
// name has no message name), their defaults, and the control index (-1: none).
struct ExpectedType {
  // Device name passed to Effects::createDevice; it also labels the trace.
  const char* device;
  // The number that both getDeviceType() and the snapshot's type field must report.
  int32_t type;
  // One entry per parameter index, so its size must equal numParameters(). In type 4, "RGB" sits
  // at index 2, and indexes 3 and 4 have empty names; only the three-value RGB form reaches those
  // two.
  std::vector<std::string> names;
  // One default per index, so its size must equal targets().size(). At the control index the entry
  // is the stored factor, such as 2 for FxPointilize, and not a slider position.
  std::vector<double> defaults;
  // In each row that has a control, it is the last index, so its value is also the number of
  // values a snapshot yields. FxDevShader is the only row with -1.
  int32_t control;
};

// Built on the first call and kept afterwards. The first test requires builtinEffectTypes() to
// hold as many types as this table.
const std::vector<ExpectedType>& expectedTypes() {
  // Rows are in ascending type order. Types 10 and 35 have no row.
  static const std::vector<ExpectedType> table{
      {"FxBlur", 1, {"state", "blurWet", "blurAmount", "blurQuality", "blurSmoothing"}, {0, 1, 1, 1, 1}, 4},
      {"FxBrCoSa", 2, {"state", "brWet", "brightness", "brContrast", "brSaturation", "brCoSaSmoothing"},
       {0, 1, 0, 0, 0, 1}, 5},
      {"FxRotaZoom", 3, {"state", "dryWet", "rotation", "xTiles", "yTiles", "boundMode", "xAnchor", "yAnchor", "smoothing"},
       {0, 1, 0, 1, 1, 0, 0.5, 0.5, 1}, 8},
      {"FxChroma", 4, {"state", "dryWet", "RGB", "", "", "tolerance", "fade", "invert", "smoothing"},
       {0, 1, 0, 0, 0, 0, 0, 0, 1}, 8},
      {"FxEdgeDetect", 5, {"state", "dryWet", "edgeAmount", "edgeThreshold", "smoothing"}, {0, 1, 0, 1, 1}, 4},
      {"FxPointilize", 6, {"state", "dryWet", "offset", "smoothing"}, {0, 1, 0, 2}, 3},
      {"FxRGB", 7, {"state", "dryWet", "red", "green", "blue", "alpha", "smoothing"}, {0, 1, 0, 0, 0, 1, 1}, 6},
      {"FxMedian", 8, {"state", "dryWet", "width", "amount", "smoothing"}, {0, 1, 0, 2, 1}, 4},
      {"FxGlow", 9, {"state", "dryWet", "glowAmount", "glowWidth", "smoothing"}, {0, 1, 0, 2, 1}, 4},
      {"FxKaleido", 11,
       {"state", "kaleidoWet", "kaleidoDivisions", "kaleidoOffsetX", "kaleidoOffsetY", "kaleidoCenterX",
        "kaleidoCenterY", "kaleidoAmount", "kaleidoSmoothing"},
       {0, 1, 0, 0, 0.5, 0.5, 0, 0, 1}, 8},
      {"FxLevels", 12, {"state", "dryWet", "min", "max", "gamma", "smoothing"}, {0, 1, 0, 1, 1, 1}, 5},
      {"FxCrop", 13, {"state", "dryWet", "top", "bottom", "left", "right", "smoothing"}, {0, 1, 0, 0, 0, 0, 1}, 6},
      {"FxLoFi", 14, {"state", "dryWet", "amount", "cols", "rows", "kx", "ky", "color", "smoothing"},
       {0, 1, 0, 60, 60, 15, 15, 0, 1}, 8},
      {"FxDanpix", 15, {"state", "dryWet", "amount", "sq", "warp1", "warp2", "angle", "glassamt", "sinamt", "smoothing"},
       {0, 1, 0, 0.2, 0.5, 0.5, 0, 0, 0.1, 1}, 9},
      {"FxGlutch", 16, {"state", "dryWet", "amount", "scale", "variation", "levels", "multx", "multy", "smoothing"},
       {0, 1, 0, 0.61, 0.29, 30, 41.13, 36.62, 1}, 8},
      {"FxWaveGlass", 17,
       {"state", "dryWet", "amount", "scale1", "scale2", "wave1x", "wave1y", "wave2x", "wave2y", "smoothing"},
       {0, 1, 0, 5.04, 9, 0.83, 0, 0.5, 0.12, 1}, 9},
      {"FxHueRotate", 18, {"state", "dryWet", "hue", "saturate", "level", "huewidth", "smoothing"},
       {0, 1, 0, 1, 0, 0, 1}, 6},
      {"FxOneHue", 19, {"state", "dryWet", "hue", "comp", "shift", "smoothing"}, {0, 1, 0, 0.5, 0, 1}, 5},
      {"FxHSBShift", 20, {"state", "dryWet", "amount", "angle", "wrap", "smoothing"}, {0, 1, 0, 0, 0, 1}, 5},
      {"FxNoise", 21, {"state", "dryWet", "amount", "mode", "copyangle", "copydist", "copywet", "t", "smoothing"},
       {0, 1, 0, 2, 0.16, 0.02, 1, 0, 1}, 8},
      {"FxSlitscan", 22, {"state", "dryWet", "amount", "scale", "angle", "pos", "noise", "smoothing"},
       {0, 1, 0, 1, 0, 0.15, 0, 1}, 7},
      {"FxBend", 23,
       {"state", "dryWet", "amount", "bendx", "bendy", "centerx", "centery", "random", "density", "smoothing"},
       {0, 1, 0, 1.73, 0, 0.5, 0.5, 0, 1.5, 1}, 9},
      {"FxSineThreshold", 24, {"state", "dryWet", "amount", "angle", "freq", "r", "g", "b", "smoothing"},
       {0, 1, 0, 0, 3, 10, 0, 0, 1}, 8},
      {"FxRGBShift", 25, {"state", "dryWet", "amount", "zoom", "horizontal", "vertical", "smoothing"},
       {0, 1, 0, 1, 0, 0.46, 1}, 6},
      {"FxShape", 26,
       {"state", "dryWet", "radius", "verts", "rotation", "pointiness", "aspect", "alpha", "blur", "xpos", "ypos",
        "r", "g", "b", "smoothing"},
       {0, 1, 1, 30, 0, 0, 1, 1, 0.25, 0.5, 0.5, 0, 0, 0, 1}, 14},
      {"FxSlitglow", 27, {"state", "dryWet", "amount", "angle", "pos", "len", "distort", "smoothing"},
       {0, 1, 0, 0, 0, 1, 0, 1}, 7},
      {"FxKaputt", 28,
       {"state", "dryWet", "amount", "shifty", "shiftx", "density", "quantize", "colorize", "hue", "smoothing"},
       {0, 1, 0, 25, 0, 1.5, 5, 0, 1, 1}, 9},
      {"FxWave", 29,
       {"state", "dryWet", "amount", "freqh", "freqv", "amph", "ampv", "rot", "zoom", "t", "smoothing"},
       {0, 1, 0, 5, 5, 0.2, 0.2, 0, 0.8, 0, 1}, 10},
      {"FxHueSat", 30, {"state", "dryWet", "amount", "huesat", "smoothing"}, {0, 1, 0, 0, 1}, 4},
      {"FxFade", 31, {"state", "dryWet", "fade", "curvex", "curvey", "hue", "sat", "val", "smoothing"},
       {0, 1, 0, 0.5, 0.5, 0, 0, 1, 1}, 8},
      {"FxCrossHatch", 32,
       {"state", "dryWet", "amount", "modulo", "scale", "shift", "freq", "time", "levels", "smoothing"},
       {0, 1, 0, 0.07, 0.33, 0.02, 24, 0, 8, 1}, 9},
      {"FxPolygonize", 33, {"state", "dryWet", "amount", "fromcolor", "colormode", "sizex", "sizey", "smoothing"},
       {0, 1, 0, 0, 0, 14.17, 17.72, 1}, 7},
      {"FxBulgeTwist", 34, {"state", "dryWet", "amount", "size", "centerx", "centery", "twist", "glass", "smoothing"},
       {0, 1, 0, 0.36, 0.5, 0.5, 0.08, 0, 1}, 8},
      {"FxDevShader", 36,
       {"state", "devShaderParam1", "devShaderParam2", "devShaderParam3", "devShaderParam4", "devShaderParam5"},
       {0, 0, 0, 0, 0, 0}, -1},
  };
  return table;
}

// Failures are flagged with EXPECT rather than ASSERT, because the helper must return a value. A
// null handler is still returned, so the first test asserts on it before use.
std::shared_ptr<DeviceHandler> make(const std::string& device) {
  FxError error = FxError::kNone;
  auto handler = Effects::createDevice(device, error);
  EXPECT_TRUE(handler) << device;
  EXPECT_EQ(error, FxError::kNone);
  return handler;
}

// The name lands at word 4 and the given words follow from word 5. For example, {"0.5", "7", "1"}
// makes the eight-word tagged form with value 0.5 and tag (1 << 32) | 7.
Words message(const std::string& name, std::vector<std::string> rest) {
  Words words{"/device3", "fx", "update_parameter", "key", name};
  words.insert(words.end(), rest.begin(), rest.end());
  return words;
}

// Checks every row's type number and its parameter and target counts. The snapshot at kStart is
// the handler's first, so it must return the defaults with no smoothing step applied.
TEST(BuiltinEffects, EveryTypeHasItsTableAndYieldsItsDefaultsFirst) {
  ASSERT_EQ(builtinEffectTypes().size(), expectedTypes().size());
  for (const auto& expected : expectedTypes()) {
    SCOPED_TRACE(expected.device);
    auto handler = make(expected.device);
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->getDeviceType(), expected.type);
    EXPECT_EQ(handler->numParameters(), static_cast<int32_t>(expected.names.size()));
    EXPECT_EQ(handler->targets().size(), expected.defaults.size());

    // The smoothing control is never output: N − 1 values (type 36: all six).
    size_t outputs = expected.control >= 0 ? static_cast<size_t>(expected.control) : expected.names.size();
    // kStart is an arbitrary time; what matters is that no snapshot came before this one.
    DeviceParameters values = handler->parametersForTime(kStart);
    EXPECT_EQ(values.type, expected.type);
    ASSERT_EQ(values.parameters.size(), outputs);
    // EXPECT_FLOAT_EQ compares at float precision within 4 ULPs. A value held in single precision
    // therefore still matches a double default such as 41.13.
    for (size_t i = 0; i < outputs; ++i)
      EXPECT_FLOAT_EQ(values.parameters[i], expected.defaults[i]) << "index " << i;
    // The control never appears in the snapshot, so its stored factor is read through targets()
    // instead.
    if (expected.control >= 0) {
      EXPECT_EQ(handler->targets()[static_cast<size_t>(expected.control)], expected.defaults.back());
    }
  }
}

// Every message name reaches its index: a value to a value, the factor 1 + 70·s² to the
// control, a boolean to "state". "RGB" of type 4 has its own form and type 13's "dryWet" is
// ignored (both below).
TEST(BuiltinEffects, EveryNameSetsItsIndexWithItsTimeTag) {
  // Each name is sent 0.5 followed by the words "7" and "1". Values expect 0.5, "state" expects 0,
  // and the control expects 18.5.
  for (const auto& expected : expectedTypes()) {
    for (size_t i = 0; i < expected.names.size(); ++i) {
      const std::string& name = expected.names[i];
      // These are skipped here and covered in UpdateVariantsWordCountsAndErrors. Empty names have
      // no message, "RGB" takes three values, and type 13 ignores "dryWet".
      if (name.empty() || name == "RGB" || (expected.type == 13 && name == "dryWet")) continue;
      SCOPED_TRACE(std::string(expected.device) + " " + name);
      // A fresh handler per name, so no earlier update can leave a target or tag behind.
      auto handler = make(expected.device);
      FxError error = FxError::kNone;
      handler->updateParameter(message(name, {"0.5", "7", "1"}), error);
      EXPECT_EQ(error, FxError::kNone);
      double want = 0.5;
      if (name == "state") want = 0.0;  // "0.5" reads as false
      // For the control, 0.5 becomes 1 + 70·0.5² = 1 + 17.5 = 18.5.
      if (static_cast<int32_t>(i) == expected.control) want = 18.5;
      EXPECT_FLOAT_EQ(handler->targets()[i], want);
      // An untagged state is stored with the tag 0.
      uint64_t tag = (expected.type <= 2 && i == 0) ? 0 : ((1ull << 32) | 7);
      // The last word ("1") forms the high 32 bits and the word before it ("7") the low 32 bits.
      // The untagged "state" of types 1 and 2 keeps tag 0 even though both words were sent.
      EXPECT_EQ(handler->timestamps()[i], tag);
    }
  }
}

// One message sent to a fresh handler of the named device, together with the result it must
// produce.
struct VariantCase {
  const char* device;
  std::vector<std::string> words;  // from word 4, the parameter name
  int32_t error;                   // 0: none written
  // Each pair overwrites one of the handler's initial targets, and every other index must keep the
  // value the handler was created with.
  std::vector<std::pair<size_t, double>> targets;  // changed targets; empty: nothing changes
};

// In these cases, error 1 goes with a word count the name's form rejects and error 3 with an
// unknown or wrongly cased name. Some short counts change nothing and write no error, such as
// FxBlur's "blurAmount" with six or seven words, or "RGB" with eight.
TEST(BuiltinEffects, UpdateVariantsWordCountsAndErrors) {
  const std::vector<VariantCase> cases{
      // Tagged value (FxGlow): 8 words.
      {"FxGlow", {"glowAmount", "0.3", "0"}, 1, {}},
      {"FxGlow", {"glowAmount"}, 1, {}},
      {"FxGlow", {"drywet", "0.3", "0", "0"}, 3, {}},
      {"FxGlow", {"glowAmount", "0.3", "0", "0"}, 0, {{2, 0.3}}},
      {"FxGlow", {"glowAmount", "0.3", "0", "0", "extra"}, 0, {{2, 0.3}}},
      {"FxGlow", {"smoothing", "1", "0", "0"}, 0, {{4, 71}}},
      {"FxGlow", {"smoothing", "0", "0", "0"}, 0, {}},
      {"FxGlow", {"smoothing", "nan", "0", "0"}, 0, {}},
      {"FxGlow", {"state", "yes", "0", "0"}, 0, {{0, kChainOnlyState}}},
      // Untagged state (FxBlur): "state" with 6 words, the others need 8.
      {"FxBlur", {"state", "1"}, 0, {{0, 1}}},
      {"FxBlur", {"state"}, 1, {}},
      {"FxBlur", {"blurAmount", "0.2"}, 0, {}},
      {"FxBlur", {"blurAmount", "0.2", "0"}, 0, {}},
      {"FxBlur", {"blurAmount", "0.2", "0", "0"}, 0, {{2, 0.2}}},
      {"FxBlur", {"blurSmoothing", "1", "0"}, 0, {}},
      {"FxBlur", {"blurSmoothing", "1", "0", "0"}, 0, {{4, 71}}},
      {"FxBlur", {"blurQuality", "4", "0", "0"}, 0, {{3, 4}}},
      {"FxBlur", {"nope", "1"}, 3, {}},
      {"FxBlur", {"dryWet", "1", "0", "0"}, 3, {}},
      // RGB triple (FxChroma): 10 words for "RGB", 8 for the rest, anything else error 1.
      {"FxChroma", {"RGB", "0.1", "0.2", "0.3", "0", "0"}, 0, {{2, 0.1}, {3, 0.2}, {4, 0.3}}},
      {"FxChroma", {"RGB", "0.1", "0", "0"}, 0, {}},
      {"FxChroma", {"RGB", "0.1", "0.2", "0", "0"}, 1, {}},
      {"FxChroma", {"tolerance", "0.1", "0.2", "0.3", "0", "0"}, 0, {}},
      {"FxChroma", {"bogus", "0.1", "0.2", "0.3", "0", "0"}, 0, {}},
      {"FxChroma", {"bogus", "0.1", "0", "0"}, 3, {}},
      {"FxChroma", {"tolerance", "0.4", "0", "0"}, 0, {{5, 0.4}}},
      {"FxChroma", {"smoothing", "1", "0", "0"}, 0, {{8, 71}}},
      {"FxChroma", {"tolerance", "0.4", "0"}, 1, {}},
      {"FxChroma", {"RGB", "0.1", "0.2", "0.3", "0", "0", "x"}, 1, {}},
      // Tagged value with a fixed mix (FxCrop): "dryWet" accepted and ignored.
      {"FxCrop", {"dryWet", "0.2", "0", "0"}, 0, {}},
      {"FxCrop", {"dryWet", "0.2", "0"}, 1, {}},
      {"FxCrop", {"top", "0.2", "0", "0"}, 0, {{2, 0.2}}},
      {"FxCrop", {"smoothing", "0.5", "0", "0"}, 0, {{6, 18.5}}},
      // Tagged value (FxRotaZoom) with the control at 8.
      {"FxRotaZoom", {"boundMode", "2", "0", "0"}, 0, {{5, 2}}},
      {"FxRotaZoom", {"smoothing", "1", "0", "0"}, 0, {{8, 71}}},
      {"FxRotaZoom", {"boundMode", "2", "0"}, 1, {}},
      {"FxRotaZoom", {"BoundMode", "2", "0", "0"}, 3, {}},
      // Tagged value unsmoothed (FxDevShader): no control, values stored as numbers.
      {"FxDevShader", {"devShaderParam3", "0.7", "0", "0"}, 0, {{3, 0.7}}},
      {"FxDevShader", {"smoothing", "1", "0", "0"}, 3, {}},
      {"FxDevShader", {"devShaderParam3", "0.7", "0"}, 1, {}},
  };
  for (const auto& c : cases) {
    // The same four leading words as message() except for the address. The case's words start at
    // word 4.
    Words words{"/global", "fx", "update_parameter", "key"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(std::string(c.device) + " " + joinWords(words, 4, words.size()));
    auto handler = make(c.device);
    // Starts from the targets as created, for example FxGlow's {0, 1, 0, 2, 1}, and applies only
    // the listed changes. A case with an empty list therefore asserts that no index moved.
    std::vector<double> want = handler->targets();
    for (auto [index, value] : c.targets) want[index] = value;
    FxError error = FxError::kNone;
    handler->updateParameter(words, error);
    // Compared as an integer, so 0 in a case means the error stayed kNone.
    EXPECT_EQ(static_cast<int32_t>(error), c.error);
    std::vector<double> got = handler->targets();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << "index " << i;
  }
}

// The error is written only on failure: an eight-word update that succeeds leaves the caller's
// earlier value as it was.
TEST(BuiltinEffects, ErrorIsLeftAloneOnSuccess) {
  auto handler = make("FxGlow");
  FxError error = FxError::kNoSuchKey;  // anything but kNone
  handler->updateParameter(message("glowAmount", {"1", "0", "0"}), error);
  EXPECT_EQ(error, FxError::kNoSuchKey);
}

// The RGB form sets indexes 2 to 4 in one message and gives all three the same tag. A low word of
// "-1" with a high word of "0" gives 4294967295.
TEST(BuiltinEffects, ChromaThreeValueFormSetsTheColourWithItsTag) {
  auto handler = make("FxChroma");
  FxError error = FxError::kNone;
  handler->updateParameter(message("RGB", {"0.1", "0.2", "0.3", "-1", "0"}), error);
  auto tags = handler->timestamps();
  EXPECT_EQ(tags[2], 4294967295u);
  EXPECT_EQ(tags[3], 4294967295u);
  EXPECT_EQ(tags[4], 4294967295u);
  // This is the handler's first snapshot, so it yields the three targets at once.
  auto values = handler->parametersForTime(kStart).parameters;
  EXPECT_FLOAT_EQ(values[2], 0.1f);
  EXPECT_FLOAT_EQ(values[3], 0.2f);
  EXPECT_FLOAT_EQ(values[4], 0.3f);
}

// blurSmoothing 1 stores the factor 1 + 70·1² = 71. The next snapshot after the one at kStart
// moves blurAmount 1/71 of the way from 1 toward 0, giving about 0.9859.
TEST(BuiltinEffects, SmoothedValuesMoveByTheStoredFactorWhileStateAndQualityJump) {
  auto handler = make("FxBlur");
  FxError error = FxError::kNone;
  // Without this snapshot, the one at +15 kMs would be the first and would return the targets
  // unsmoothed.
  handler->parametersForTime(kStart);  // first snapshot: defaults
  handler->updateParameter(message("blurSmoothing", {"1", "0", "0"}), error);
  handler->updateParameter(message("blurAmount", {"0", "0", "0"}), error);
  handler->updateParameter(message("blurQuality", {"4", "0", "0"}), error);
  // FxBlur's untagged state form: six words, ending with the name and its value.
  handler->updateParameter(message("state", {"1"}), error);
  ASSERT_EQ(error, FxError::kNone);
  // Four outputs, because the control at index 4 is not yielded.
  auto values = handler->parametersForTime(kStart + 15 * kMs).parameters;
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], 1.0);                         // state: at once
  EXPECT_FLOAT_EQ(values[1], 1.0f);                  // blurWet: at its target already
  EXPECT_FLOAT_EQ(values[2], 1.0f - 1.0f / 71.0f);   // blurAmount: 1/71 of the way to 0
  EXPECT_EQ(values[3], 4.0);                         // blurQuality: passed on unsmoothed
}

// Even with the factor 71 stored, the first snapshot returns amount's target of 0.9 exactly.
TEST(BuiltinEffects, FirstSnapshotGivesTheTargetsWhateverTheFactor) {
  auto handler = make("FxWave");
  FxError error = FxError::kNone;
  handler->updateParameter(message("smoothing", {"1", "0", "0"}), error);
  handler->updateParameter(message("amount", {"0.9", "0", "0"}), error);
  EXPECT_FLOAT_EQ(handler->parametersForTime(kStart).parameters[2], 0.9f);
}

// FxPointilize's default factor of 2 covers half the gap per snapshot, so offset going from 0 to 1
// reads 0.5. Smoothing "0" then stores 1 + 0 = 1, and the next snapshot reaches the target 1.
TEST(BuiltinEffects, PointilizeStartsWithFactorTwoAndSmoothingZeroMakesItOne) {
  auto handler = make("FxPointilize");
  FxError error = FxError::kNone;
  handler->parametersForTime(kStart);
  handler->updateParameter(message("offset", {"1", "0", "0"}), error);
  EXPECT_FLOAT_EQ(handler->parametersForTime(kStart + 15 * kMs).parameters[2], 0.5f);
  handler->updateParameter(message("smoothing", {"0", "0", "0"}), error);
  EXPECT_FLOAT_EQ(handler->parametersForTime(kStart + 30 * kMs).parameters[2], 1.0f);
  // targets() holds the stored factor 1, not the word "0" that was sent.
  EXPECT_EQ(handler->targets()[3], 1.0);
}

// A "state" word is read twice: the chain counts the entry as on by the switch-word rule, the plane
// draws when the word's number, truncated toward zero, is not 0. "true" and "yes" switch the chain
// on and draw nothing (the chain shows its input), as "1e-5" does.
TEST(BuiltinEffects, StateWordsReadByTheChainRuleAndThePlaneRule) {
  // chainOn is what chainStateIsOn makes of the snapshot's state. planeDraws is what the plane
  // makes of it after the conversion to a float uniform.
  struct Case {
    const char* word;
    bool chainOn;
    bool planeDraws;
  };
  // " +3.9" and "007" draw because they truncate to 3 and 7. "0.5" and "-0.5" truncate to 0 and
  // are also off for the chain. "nan", "" and "on" read as off by both rules.
  const Case cases[] = {{"1", true, true},      {"0", false, false},    {"2", true, true},     {"-1", true, true},
                        {"007", true, true},    {" +3.9", true, true},  {"0.5", false, false}, {"-0.5", false, false},
                        {"yes", true, false},   {"true", true, false},  {"T", true, false},    {"Y", true, false},
                        {"1e-5", true, false},  {"no", false, false},   {"false", false, false},
                        {"nan", false, false},  {"", false, false},     {"on", false, false},
                        // The chain reads it as off: the entry stays off, although its number is 5.
                        {"0.5e1", false, false}};
  // A fresh FxHueSat per word, whose first snapshot at kStart gives the state target directly.
  for (const auto& c : cases) {
    auto handler = make("FxHueSat");
    FxError error = FxError::kNone;
    handler->updateParameter(message("state", {c.word, "0", "0"}), error);
    const double state = handler->parametersForTime(kStart).parameters[0];
    EXPECT_EQ(chainStateIsOn(state), c.chainOn) << '"' << c.word << '"';
    // The plane reads the state only after uniformValueFromDouble has turned it into a float.
    EXPECT_EQ(planeIsActiveForValue(uniformValueFromDouble(state)), c.planeDraws) << '"' << c.word << '"';
  }
}

// The factor 1 + 70·0.5² = 18.5 keeps outputs moving between frames. Each word is therefore
// checked over three smoothed frames 16 kMs apart, not only as a target.
TEST(BuiltinEffects, NonFiniteWordsReadAsZeroAndNeverPoisonTheOutputs) {
  auto handler = make("FxGlutch");
  FxError error = FxError::kNone;
  handler->parametersForTime(kStart);
  handler->updateParameter(message("smoothing", {"0.5", "0", "0"}), error);
  // NaN, infinities, an overflowing literal, and doubles beyond the float range. "3e38" and
  // "-3e38" are within it, just under FLT_MAX.
  const char* words[] = {"nan", "inf", "-inf", "1e999", "1e300", "-1e39", "3e38", "-3e38"};
  uint64_t t = kStart;
  for (const char* word : words) {
    handler->updateParameter(message("amount", {word, "0", "0"}), error);
    handler->updateParameter(message("levels", {word, "0", "0"}), error);
    for (int frame = 0; frame < 3; ++frame) {
      t += 16 * kMs;
      for (double v : handler->parametersForTime(t).parameters) EXPECT_TRUE(std::isfinite(v)) << word;
    }
  }
  // None of these words is rejected, so the error stays kNone through every update above.
  EXPECT_EQ(error, FxError::kNone);
  // 1e999 overflows; read as 0, it gives the factor 1 + 70·0 = 1.
  handler->updateParameter(message("smoothing", {"1e999", "0", "0"}), error);
  EXPECT_EQ(handler->targets()[8], 1.0);  // a control that is not a number counts as 0
}

// Reset returns targets to the defaults and clears every tag, but keeps the time of the last
// snapshot.
TEST(BuiltinEffects, ResetPutsTargetsAndOutputsBackToTheDefaults) {
  auto handler = make("FxLevels");
  FxError error = FxError::kNone;
  handler->parametersForTime(kStart);
  // These tags carry "5" or "6" in their low word, so after reset the check sees them drop to 0.
  handler->updateParameter(message("smoothing", {"1", "5", "0"}), error);
  handler->updateParameter(message("gamma", {"3", "6", "0"}), error);
  handler->updateParameter(message("state", {"1", "6", "0"}), error);
  handler->parametersForTime(kStart + 15 * kMs);
  handler->resetParameters();
  // Six indexes, five values plus the control, all with tag 0.
  EXPECT_EQ(handler->timestamps(), std::vector<uint64_t>(6, 0));
  EXPECT_EQ(handler->lastUpdateTime(), kStart + 15 * kMs);  // kept
  auto values = handler->parametersForTime(kStart + 30 * kMs).parameters;
  // With the control back at its default factor of 1, the next snapshot lands on the defaults at
  // once. It holds five values, the control excluded.
  EXPECT_EQ(values, (std::vector<double>{0, 1, 0, 1, 1}));
}

// Drives BuiltinEffectHandler directly for each type with 0 to 12 words under four names,
// including the empty one. Errors are ignored; only a crash or a non-finite output fails the test.
TEST(BuiltinEffects, AnyWordCountNeverCrashes) {
  for (const auto& type : builtinEffectTypes()) {
    BuiltinEffectHandler handler(type);
    for (size_t count = 0; count <= 12; ++count) {
      for (const auto& name : {std::string("state"), std::string("RGB"), std::string("smoothing"), std::string()}) {
        Words words{"/device1", "fx", "update_parameter", "k", name};
        // Counts under 5 cut off the name and even address words. Longer lists are padded with
        // "1e999", so value, tag and extra words are all out of range.
        words.resize(count, "1e999");
        FxError error = FxError::kNone;
        handler.updateParameter(words, error);
      }
    }
    for (double v : handler.parametersForTime(kStart).parameters) EXPECT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace tolvane
