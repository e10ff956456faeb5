#pragma once
// The fragment shader lists of the three mixers, indexed by mode number: the crossfader
// (`CrossfadeMode`), the compositor's blend plane (`BlendMode`) and the feedback mixer
// (`FeedbackMode`). Every mode program uses the vertex shader "noTransformCF.vert" and reads the
// picture below (or side A) on unit 0 as "sourceA" and the layer (or side B) on unit 1 as
// "sourceB", with its strength in "fade_start" (TexturedPlaneMixer, Drawables.h).

#include <array>
#include <string>
#include <vector>

namespace tolvane {

inline constexpr std::array<const char*, 16> kCrossfadeShaderList = {
    "cfXfade.frag",       "cfAdditive.frag",    "cfMultiply.frag",      "cfDifference.frag",
    "cfLumaA.frag",       "cfLumaB.frag",       "cfChromaA.frag",       "cfChromaB.frag",
    "cfWipeSideA.frag",   "cfWipeSideB.frag",   "cfWipeMidA.frag",      "cfWipeMidB.frag",
    "cfWipeCircleA.frag", "cfWipeCircleB.frag", "cfWipeVerticalA.frag", "cfWipeVerticalB.frag",
};

inline constexpr std::array<const char*, 26> kBlendShaderList = {
    "bmNormal.frag",       "bmDarken.frag",         "bmMultiply.frag",    "bmColorBurn.frag",
    "bmLinearBurn.frag",   "bmLighten.frag",        "bmScreen.frag",      "bmColorDodge.frag",
    "bmAdditive.frag",     "bmOverlay.frag",        "bmSoftLight.frag",   "bmHardLight.frag",
    "bmVividLight.frag",   "bmLinearLight.frag",    "bmPinLight.frag",    "bmHardMix.frag",
    "bmDifference.frag",   "bmExclusion.frag",      "bmSubtract.frag",    "bmDivide.frag",
    "bmAdditiveSubGL.frag", "bmAdditiveSubInvGL.frag", "bmColorGL.frag",  "bmColorSubGL.frag",
    "bmColorSubInvGL.frag", "bmAlphaSubInvGL.frag",
};

inline constexpr std::array<const char*, 12> kFeedbackShaderList = {
    "cfXfade.frag",      "cfAdditive.frag",   "cfMultiply.frag",   "cfDifference.frag",
    "cfWipeSideA.frag",  "cfWipeSideB.frag",  "cfWipeMidA.frag",   "cfWipeMidB.frag",
    "cfWipeCircleA.frag", "cfWipeCircleB.frag", "cfWipeVerticalA.frag", "cfWipeVerticalB.frag",
};

// A list as the mixer takes it.
template <size_t N>
std::vector<std::string> shaderNames(const std::array<const char*, N>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace tolvane
