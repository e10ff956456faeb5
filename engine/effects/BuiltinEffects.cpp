/*
 * Describes every built-in effect as constexpr parameter tables and drives one handler class from
 * them. type() pairs each table with its device name, number and update variant, and computes the
 * control index once; a static_assert checks every table's shape at build time. A handler parses
 * "update_parameter" words according to its type's variant, then storeWord converts the value word
 * by the parameter's kind and stores it under mutex_. parametersForTime later reads the stored
 * targets under the same mutex, smoothing Smoothed entries with the factor held at the control
 * index.
 */
#include "engine/effects/BuiltinEffects.h"

#include <array>

#include "engine/effects/EffectPlaneRules.h"

namespace tolvane {

namespace {

using K = ParameterKind;

// State's default of 0 becomes 0.0 in resetParameters; any nonzero default there would become 1.0.
constexpr EffectParameter kState{"state", 0, K::State};
constexpr EffectParameter value(std::string_view name, double defaultValue) { return {name, defaultValue, K::Smoothed}; }
constexpr EffectParameter plain(std::string_view name, double defaultValue) { return {name, defaultValue, K::Plain}; }
// A control's second field is already a factor: resetParameters stores it directly, while
// storeWord passes every received word through getSmoothingFactor first.
constexpr EffectParameter control(std::string_view name, double factor) { return {name, factor, K::Control}; }
constexpr EffectParameter kSmoothing = control("smoothing", 1);
// Shared by most tables at index 1. TaggedValueFixedMix relies on that index when it ignores
// Crop's mix.
constexpr EffectParameter kDryWet = value("dryWet", 1);

// Parameter tables, index order. Defaults of a control are factors (1: no smoothing).
constexpr std::array kBlur{kState, value("blurWet", 1), value("blurAmount", 1), plain("blurQuality", 1),
                           control("blurSmoothing", 1)};
constexpr std::array kBrCoSa{kState, value("brWet", 1), value("brightness", 0), value("brContrast", 0),
                             value("brSaturation", 0), control("brCoSaSmoothing", 1)};
constexpr std::array kRotaZoom{kState, kDryWet, value("rotation", 0), value("xTiles", 1), value("yTiles", 1),
                               value("boundMode", 0), value("xAnchor", 0.5), value("yAnchor", 0.5), kSmoothing};
// The second and third colour values have no names: only "RGB"'s three-value form sets them.
constexpr std::array kChroma{kState, kDryWet, value("RGB", 0), value("", 0), value("", 0), value("tolerance", 0),
                             value("fade", 0), value("invert", 0), kSmoothing};
constexpr std::array kEdge{kState, kDryWet, value("edgeAmount", 0), value("edgeThreshold", 1), kSmoothing};
// Its control default is 2 where every other table uses 1, so Pointilize starts with a factor
// other than 1.
constexpr std::array kPointilize{kState, kDryWet, value("offset", 0), control("smoothing", 2)};
constexpr std::array kRGB{kState, kDryWet, value("red", 0), value("green", 0), value("blue", 0), value("alpha", 1),
                          kSmoothing};
constexpr std::array kMedian{kState, kDryWet, value("width", 0), value("amount", 2), kSmoothing};
constexpr std::array kGlow{kState, kDryWet, value("glowAmount", 0), value("glowWidth", 2), kSmoothing};
constexpr std::array kKaleido{kState, value("kaleidoWet", 1), value("kaleidoDivisions", 0),
                              value("kaleidoOffsetX", 0), value("kaleidoOffsetY", 0.5), value("kaleidoCenterX", 0.5),
                              value("kaleidoCenterY", 0), value("kaleidoAmount", 0), control("kaleidoSmoothing", 1)};
constexpr std::array kLevels{kState, kDryWet, value("min", 0), value("max", 1), value("gamma", 1), kSmoothing};
constexpr std::array kCrop{kState, kDryWet, value("top", 0), value("bottom", 0), value("left", 0), value("right", 0),
                           kSmoothing};
constexpr std::array kLoFi{kState, kDryWet, value("amount", 0), value("cols", 60), value("rows", 60), value("kx", 15),
                           value("ky", 15), value("color", 0), kSmoothing};
constexpr std::array kDanpix{kState, kDryWet, value("amount", 0), value("sq", 0.2), value("warp1", 0.5),
                             value("warp2", 0.5), value("angle", 0), value("glassamt", 0), value("sinamt", 0.1),
                             kSmoothing};
constexpr std::array kGlutch{kState, kDryWet, value("amount", 0), value("scale", 0.61), value("variation", 0.29),
                             value("levels", 30), value("multx", 41.13), value("multy", 36.62), kSmoothing};
constexpr std::array kWaveGlass{kState, kDryWet, value("amount", 0), value("scale1", 5.04), value("scale2", 9),
                                value("wave1x", 0.83), value("wave1y", 0), value("wave2x", 0.5), value("wave2y", 0.12),
                                kSmoothing};
constexpr std::array kHueRotate{kState, kDryWet, value("hue", 0), value("saturate", 1), value("level", 0),
                                value("huewidth", 0), kSmoothing};
constexpr std::array kOneHue{kState, kDryWet, value("hue", 0), value("comp", 0.5), value("shift", 0), kSmoothing};
constexpr std::array kHSBShift{kState, kDryWet, value("amount", 0), value("angle", 0), value("wrap", 0), kSmoothing};
constexpr std::array kNoise{kState, kDryWet, value("amount", 0), value("mode", 2), value("copyangle", 0.16),
                            value("copydist", 0.02), value("copywet", 1), value("t", 0), kSmoothing};
constexpr std::array kSlitscan{kState, kDryWet, value("amount", 0), value("scale", 1), value("angle", 0),
                               value("pos", 0.15), value("noise", 0), kSmoothing};
constexpr std::array kBend{kState, kDryWet, value("amount", 0), value("bendx", 1.73), value("bendy", 0),
                           value("centerx", 0.5), value("centery", 0.5), value("random", 0), value("density", 1.5),
                           kSmoothing};
constexpr std::array kSineThreshold{kState, kDryWet, value("amount", 0), value("angle", 0), value("freq", 3),
                                    value("r", 10), value("g", 0), value("b", 0), kSmoothing};
constexpr std::array kRGBShift{kState, kDryWet, value("amount", 0), value("zoom", 1), value("horizontal", 0),
                               value("vertical", 0.46), kSmoothing};
// Fourteen outputs before the control, the most of any table. parametersForTime sizes its result
// from numOutputs(), so a longer table needs no other change.
constexpr std::array kShape{kState, kDryWet, value("radius", 1), value("verts", 30), value("rotation", 0),
                            value("pointiness", 0), value("aspect", 1), value("alpha", 1), value("blur", 0.25),
                            value("xpos", 0.5), value("ypos", 0.5), value("r", 0), value("g", 0), value("b", 0),
                            kSmoothing};
constexpr std::array kSlitglow{kState, kDryWet, value("amount", 0), value("angle", 0), value("pos", 0),
                               value("len", 1), value("distort", 0), kSmoothing};
constexpr std::array kKaputt{kState, kDryWet, value("amount", 0), value("shifty", 25), value("shiftx", 0),
                             value("density", 1.5), value("quantize", 5), value("colorize", 0), value("hue", 1),
                             kSmoothing};
constexpr std::array kWave{kState, kDryWet, value("amount", 0), value("freqh", 5), value("freqv", 5),
                           value("amph", 0.2), value("ampv", 0.2), value("rot", 0), value("zoom", 0.8), value("t", 0),
                           kSmoothing};
constexpr std::array kHueSat{kState, kDryWet, value("amount", 0), value("huesat", 0), kSmoothing};
constexpr std::array kFade{kState, kDryWet, value("fade", 0), value("curvex", 0.5), value("curvey", 0.5),
                           value("hue", 0), value("sat", 0), value("val", 1), kSmoothing};
constexpr std::array kCrossHatch{kState, kDryWet, value("amount", 0), value("modulo", 0.07), value("scale", 0.33),
                                 value("shift", 0.02), value("freq", 24), value("time", 0), value("levels", 8),
                                 kSmoothing};
constexpr std::array kPolygonize{kState, kDryWet, value("amount", 0), value("fromcolor", 0), value("colormode", 0),
                                 value("sizex", 14.17), value("sizey", 17.72), kSmoothing};
constexpr std::array kBulgeTwist{kState, kDryWet, value("amount", 0), value("size", 0.36), value("centerx", 0.5),
                                 value("centery", 0.5), value("twist", 0.08), value("glass", 0), kSmoothing};
// The developer shader device has no smoothing: its values go out as received.
constexpr std::array kDevShader{kState, plain("devShaderParam1", 0), plain("devShaderParam2", 0),
                                plain("devShaderParam3", 0), plain("devShaderParam4", 0), plain("devShaderParam5", 0)};

// The control index of a table: its one Control entry, which must be the last; -1 without one.
constexpr int32_t controlIndex(std::span<const EffectParameter> parameters) {
  // Keeps the index of the last Control entry found, and tablesAreWellFormed then requires it to
  // be the final entry. Example: kBlur's five entries give 4, so numOutputs() is 4; kDevShader has
  // no control, giving -1 and six outputs.
  int32_t found = -1;
  for (size_t i = 0; i < parameters.size(); ++i)
    if (parameters[i].kind == K::Control) found = static_cast<int32_t>(i);
  return found;
}

// Computing smoothingIndex here, at compile time, keeps it from ever disagreeing with the table it
// describes.
constexpr BuiltinEffectType type(std::string_view name, int32_t number, UpdateVariant variant,
                                 std::span<const EffectParameter> parameters) {
  return {name, number, variant, parameters, controlIndex(parameters)};
}

using V = UpdateVariant;
// Deduced as 34 entries, with no type 10 or 35. Only Blur and BrCoSa use UntaggedState, only
// Chroma RGBTriple, only Crop the fixed mix, and only DevShader the unsmoothed variant.
constexpr std::array kTypes{
    type("FxBlur", 1, V::UntaggedState, kBlur),
    type("FxBrCoSa", 2, V::UntaggedState, kBrCoSa),
    type("FxRotaZoom", 3, V::TaggedValue, kRotaZoom),
    type("FxChroma", 4, V::RGBTriple, kChroma),
    type("FxEdgeDetect", 5, V::TaggedValue, kEdge),
    type("FxPointilize", 6, V::TaggedValue, kPointilize),
    type("FxRGB", 7, V::TaggedValue, kRGB),
    type("FxMedian", 8, V::TaggedValue, kMedian),
    type("FxGlow", 9, V::TaggedValue, kGlow),
    type("FxKaleido", 11, V::TaggedValue, kKaleido),
    type("FxLevels", 12, V::TaggedValue, kLevels),
    type("FxCrop", 13, V::TaggedValueFixedMix, kCrop),
    type("FxLoFi", 14, V::TaggedValue, kLoFi),
    type("FxDanpix", 15, V::TaggedValue, kDanpix),
    type("FxGlutch", 16, V::TaggedValue, kGlutch),
    type("FxWaveGlass", 17, V::TaggedValue, kWaveGlass),
    type("FxHueRotate", 18, V::TaggedValue, kHueRotate),
    type("FxOneHue", 19, V::TaggedValue, kOneHue),
    type("FxHSBShift", 20, V::TaggedValue, kHSBShift),
    type("FxNoise", 21, V::TaggedValue, kNoise),
    type("FxSlitscan", 22, V::TaggedValue, kSlitscan),
    type("FxBend", 23, V::TaggedValue, kBend),
    type("FxSineThreshold", 24, V::TaggedValue, kSineThreshold),
    type("FxRGBShift", 25, V::TaggedValue, kRGBShift),
    type("FxShape", 26, V::TaggedValue, kShape),
    type("FxSlitglow", 27, V::TaggedValue, kSlitglow),
    type("FxKaputt", 28, V::TaggedValue, kKaputt),
    type("FxWave", 29, V::TaggedValue, kWave),
    type("FxHueSat", 30, V::TaggedValue, kHueSat),
    type("FxFade", 31, V::TaggedValue, kFade),
    type("FxCrossHatch", 32, V::TaggedValue, kCrossHatch),
    type("FxPolygonize", 33, V::TaggedValue, kPolygonize),
    type("FxBulgeTwist", 34, V::TaggedValue, kBulgeTwist),
    type("FxDevShader", 36, V::TaggedValueUnsmoothed, kDevShader),
};

// Every table: "state" first; a control, when present, last and preceded only by
// State/Smoothed/Plain entries.
constexpr bool tablesAreWellFormed() {
  for (const auto& t : kTypes) {
    if (t.parameters.empty() || t.parameters[0].kind != K::State) return false;
    // With a control present, it must be the last index, so numOutputs() covers exactly the
    // entries before it.
    if (t.smoothingIndex >= 0 && t.smoothingIndex != t.numParameters() - 1) return false;
    // The unsmoothed variant and a missing control must go together both ways. A table that loses
    // its control without switching to that variant, or gains one while using it, fails the build.
    if ((t.variant == V::TaggedValueUnsmoothed) != (t.smoothingIndex < 0)) return false;
  }
  return true;
}
static_assert(tablesAreWellFormed());

}  // namespace

std::optional<int32_t> BuiltinEffectType::indexOfName(std::string_view name) const {
  // An empty message name never matches, so Chroma's two unnamed entries can be reached only
  // through the three-value "RGB" form.
  if (name.empty()) return std::nullopt;
  // Exact, case-sensitive scan; the first match wins.
  for (size_t i = 0; i < parameters.size(); ++i)
    if (parameters[i].name == name) return static_cast<int32_t>(i);
  return std::nullopt;
}

std::span<const BuiltinEffectType> builtinEffectTypes() { return kTypes; }

const BuiltinEffectType* findBuiltinEffect(std::string_view deviceName) {
  // Linear scan over the 34 types; the pointer refers into the static table.
  for (const auto& t : kTypes)
    if (t.deviceName == deviceName) return &t;
  return nullptr;
}

// ---- handler ----

BuiltinEffectHandler::BuiltinEffectHandler(const BuiltinEffectType& type)
    : DeviceHandler(type.type, type.numParameters()), type_(type) {
  // Fills the defaults as soon as the handler exists. type_ is already bound, because members are
  // initialised before the body runs.
  resetParameters();
}

void BuiltinEffectHandler::resetParameters() {
  std::vector<double> defaults;
  defaults.reserve(type_.parameters.size());
  for (const auto& p : type_.parameters) {
    switch (p.kind) {
      // Any nonzero default becomes 1.0, so the state target is 0 or 1 after a reset.
      case K::State: defaults.push_back(p.defaultValue != 0 ? 1.0 : 0.0); break;
      // Narrowed to float precision; parametersForTime reads this target back as a float anyway.
      case K::Control: defaults.push_back(static_cast<float>(p.defaultValue)); break;
      default: defaults.push_back(p.defaultValue); break;
    }
  }
  // Hands the whole default list to the base class in index order, one entry per parameter.
  setDefaults(defaults);
}

void BuiltinEffectHandler::storeWord(int32_t index, std::string_view word, uint64_t timeStamp) {
  // index comes from indexOfName or the RGB offsets, so it lies inside the table. The caller holds
  // mutex_.
  double stored = 0.0;
  switch (type_.parameters[static_cast<size_t>(index)].kind) {
    case K::State: stored = stateValueForWord(wordReadsTrue(word), readDouble(word)); break;
    case K::Smoothed: stored = readFloatWord(word); break;
    case K::Plain: stored = readDouble(word); break;
    // A control stores the factor computed from the word, not the word itself, which is why
    // parametersForTime can use its target directly.
    case K::Control: stored = getSmoothingFactor(readFloatWord(word)); break;
  }
  setParameterAtIndex(index, stored, timeStamp);
}

void BuiltinEffectHandler::updateParameter(const Words& words, FxError& error) {
  switch (type_.variant) {
    case V::TaggedValue:
    // The unsmoothed variant parses exactly like TaggedValue; the difference lies in the table,
    // which has no control, so the factor is 1 and DevShader's values are all Plain.
    case V::TaggedValueUnsmoothed: updateTaggedValue(words, error, -1); break;
    case V::TaggedValueFixedMix: updateTaggedValue(words, error, 1); break;  // "dryWet" stays 1
    case V::UntaggedState: updateUntaggedState(words, error); break;
    case V::RGBTriple: updateRGBTriple(words, error); break;
  }
}

void BuiltinEffectHandler::updateTaggedValue(const Words& words, FxError& error, int32_t ignoredIndex) {
  // Eight words cover the address through the two tag words; any extra words are ignored.
  if (words.size() < 8) {
    error = FxError::kTooFewWords;
    return;
  }
  auto index = type_.indexOfName(words[4]);
  if (!index) {
    error = FxError::kUnknownName;
    return;
  }
  // The tag is read first. An ignored index then returns with no error and nothing stored.
  uint64_t tag = getTimeFromTag(words[6], words[7]);
  if (*index == ignoredIndex) return;
  // The lock covers only the store; parsing reads only the static table.
  std::lock_guard lock(mutex_);
  storeWord(*index, words[5], tag);
}

void BuiltinEffectHandler::updateUntaggedState(const Words& words, FxError& error) {
  // Six words reach the value, because only state may leave out the tag words.
  if (words.size() < 6) {
    error = FxError::kTooFewWords;
    return;
  }
  auto index = type_.indexOfName(words[4]);
  if (!index) {
    error = FxError::kUnknownName;
    return;
  }
  // State is stored with time stamp 0, even when tag words are present.
  if (*index == 0) {
    std::lock_guard lock(mutex_);
    storeWord(0, words[5], 0);
    return;
  }
  // With six or seven words, any other name returns here without setting error.
  if (words.size() < 8) return;  // values and the control need their time tag
  uint64_t tag = getTimeFromTag(words[6], words[7]);
  std::lock_guard lock(mutex_);
  storeWord(*index, words[5], tag);
}

void BuiltinEffectHandler::updateRGBTriple(const Words& words, FxError& error) {
  // Index of "RGB" in kChroma; the two unnamed entries at 3 and 4 follow it.
  constexpr int32_t kRGBIndex = 2;
  // Words 5, 6 and 7 go to indices 2, 3 and 4, which the plane reads as colorR, colorG and colorB;
  // in this form the tag moves to words 8 and 9.
  if (words.size() == 10) {
    // Unknown names and names other than "RGB" both return here without setting error.
    auto index = type_.indexOfName(words[4]);
    if (!index || *index != kRGBIndex) return;  // only "RGB" has a three-value form
    uint64_t tag = getTimeFromTag(words[8], words[9]);
    std::lock_guard lock(mutex_);
    for (int32_t k = 0; k < 3; ++k) storeWord(kRGBIndex + k, words[static_cast<size_t>(5 + k)], tag);
    return;
  }
  // Any other count, including 9 or more than 10, sets kTooFewWords.
  if (words.size() != 8) {
    error = FxError::kTooFewWords;
    return;
  }
  auto index = type_.indexOfName(words[4]);
  if (!index) {
    error = FxError::kUnknownName;
    return;
  }
  uint64_t tag = getTimeFromTag(words[6], words[7]);
  if (*index == kRGBIndex) return;  // one value cannot set a colour
  std::lock_guard lock(mutex_);
  storeWord(*index, words[5], tag);
}

DeviceParameters BuiltinEffectHandler::parametersForTime(uint64_t timeNs) {
  // Only the outputs are sized: 4 of Blur's 5 entries, all 6 of DevShader's.
  DeviceParameters out{type_.type, {}};
  const auto count = static_cast<size_t>(type_.numOutputs());
  out.parameters.resize(count);
  {
    std::lock_guard lock(mutex_);
    // The factor is read once under the lock, so every value of this frame uses the same one.
    // Without a control, as for DevShader, it is 1.
    const float factor = type_.smoothingIndex >= 0 ? static_cast<float>(targetAt(type_.smoothingIndex)) : 1.0f;
    // count stops before the control index, so the factor itself is never handed out as a value.
    for (size_t i = 0; i < count; ++i) {
      const auto index = static_cast<int32_t>(i);
      switch (type_.parameters[i].kind) {
        // Only Smoothed entries depend on timeNs; the other kinds return their stored target
        // unchanged.
        case K::Smoothed: out.parameters[i] = parameterForTime(timeNs, index, factor); break;
        case K::State:  // stored as its chain's and plane's reading (stateValueForWord)
        case K::Plain:
        case K::Control: out.parameters[i] = targetAt(index); break;
      }
    }
  }
  // Recorded once per call, after the lock has been released.
  setLastUpdateTime(timeNs);
  return out;
}

}  // namespace tolvane
