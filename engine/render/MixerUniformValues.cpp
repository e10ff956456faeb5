#include "engine/render/MixerUniformValues.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "engine/render/MixerShaders.h"

namespace tolvane {
namespace {

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// How each crossfade mode's values are made from the crossfader.
enum class CrossfadeRule {
  kPosition,     // amount = position 0..1, fade = f
  kAdditive,     // amount and fade: the two pictures' gains
  kCombination,  // amount, fade, param1: weights of A, B and their combination
  kLuma,         // a luminance window and the three phase weights
  kChroma,       // a key-colour window and the three phase weights
  kWipe,         // amount = position, fade = half the fade parameter (the soft edge)
};

// By FadeMode.
constexpr auto kCrossfadeRules = std::to_array<CrossfadeRule>({
    CrossfadeRule::kPosition,    CrossfadeRule::kAdditive, CrossfadeRule::kCombination,
    CrossfadeRule::kCombination, CrossfadeRule::kLuma,     CrossfadeRule::kLuma,
    CrossfadeRule::kChroma,      CrossfadeRule::kChroma,   CrossfadeRule::kWipe,
    CrossfadeRule::kWipe,        CrossfadeRule::kWipe,     CrossfadeRule::kWipe,
    CrossfadeRule::kWipe,        CrossfadeRule::kWipe,     CrossfadeRule::kWipe,
    CrossfadeRule::kWipe,
});
static_assert(kCrossfadeRules.size() == kFadeModeCount, "one rule per crossfade mode");

// How each feedback mode's values are made from the feedback amount and fade.
enum class FeedbackRule {
  kMix,          // amount and fade as they are
  kAdditive,     // the new frame whole, the previous picture added with gain `amount`
  kCombination,  // `amount` of the combination, the rest new frame
};

// By FeedbackMode.
constexpr auto kFeedbackRules = std::to_array<FeedbackRule>({
    FeedbackRule::kMix, FeedbackRule::kAdditive, FeedbackRule::kCombination, FeedbackRule::kCombination,
    FeedbackRule::kMix, FeedbackRule::kMix,      FeedbackRule::kMix,         FeedbackRule::kMix,
    FeedbackRule::kMix, FeedbackRule::kMix,      FeedbackRule::kMix,         FeedbackRule::kMix,
});
static_assert(kFeedbackRules.size() == kFeedbackModeCount, "one rule per feedback mode");

// The keyed modes' three weights from the position a (0..1): param1 (all A) falls from 1 to 0 over
// the first tenth, param2 (all B) rises from 0 to 1 over the last tenth, param3 (the keyed
// picture) is the rest.
void setPhaseWeights(double position, CrossfadeUniformValues& out) {
  const double pi = std::numbers::pi;
  const double u = 0.5 * std::cos(std::clamp(10.0 * pi * position, 0.0, pi)) + 0.5;
  const double v = 0.5 * std::cos(std::clamp(10.0 * pi * (1.0 - position), 0.0, pi)) + 0.5;
  out.param1 = static_cast<float>(u);
  out.param2 = static_cast<float>(v);
  out.param3 = static_cast<float>(1.0 - u - v);
}

}  // namespace

CrossfadeUniformValues crossfadeUniformValues(FadeMode fademode, double crossfadeValue, double fade, double luma,
                                              glm::vec4 chromaRGB) {
  const double c = crossfadeValue;
  const double position = 0.5 * c + 0.5;
  const CrossfadeRule rule = kCrossfadeRules[codeIndex(fademode)];
  CrossfadeUniformValues out;
  double amount = position;
  double fadeValue = fade;
  switch (rule) {
    case CrossfadeRule::kPosition:
      break;
    case CrossfadeRule::kAdditive:
      amount = std::min(1.0, 1.0 - c);
      fadeValue = std::min(1.0, 1.0 + c);
      break;
    case CrossfadeRule::kCombination:
      amount = clamp01(-c);
      fadeValue = clamp01(c);
      out.param1 = static_cast<float>(clamp01(1.0 - fadeValue - amount));
      break;
    case CrossfadeRule::kLuma:
    case CrossfadeRule::kChroma: {
      const double x = clamp01(0.6 * c + 0.5);
      amount = x;
      fadeValue = fade * fade * fade * fade * fade + x + 0.00001;
      if (rule == CrossfadeRule::kLuma)
        out.luma = static_cast<float>(luma);
      else
        out.key = chromaRGB;
      setPhaseWeights(position, out);
      break;
    }
    case CrossfadeRule::kWipe:
      fadeValue = 0.5 * fade;
      break;
  }
  out.amount = static_cast<float>(amount);
  out.fade = static_cast<float>(fadeValue);
  return out;
}

FeedbackUniformValues feedbackUniformValues(FeedbackMode feedbackMode, double amount, double fade) {
  switch (kFeedbackRules[codeIndex(feedbackMode)]) {
    case FeedbackRule::kAdditive:
      return {1.0, amount, 0.0};
    case FeedbackRule::kCombination:
      return {1.0 - amount, 0.0, amount};
    case FeedbackRule::kMix:
      break;
  }
  return {amount, fade, 0.0};
}

}  // namespace tolvane
