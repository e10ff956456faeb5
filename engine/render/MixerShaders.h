#pragma once
// The shader lists of the three mixers: blend modes (the compositor's blender plane), crossfade
// modes (the crossfader) and feedback modes (the feedback stage). A mode number indexes its list;
// every program pairs kMixerVertexShader with the mode's fragment shader resource.
//
// All three programs take the first picture on unit 0 ("sourceA", the mixer's texture) and the
// second on unit 1 ("sourceB", texture2) and read the mixer's uniforms "fade_start"
// (crossfadeAmount), "fade_end" (crossfadeFade), "luma", "param1" to "param3" and "key"; a
// program reads only those its mode needs.
//
// Blend modes share one convention (engine/resources/shaders/BlendMode.glsl): straight RGBA; the
// mode gives B(below, layer) per channel; over an opaque picture below, that picture is mixed
// towards B by layer alpha x strength ("fade_start"); over a transparent one the layer keeps its
// own colour; the alpha is the "layer over below" alpha. Modes 0-19 follow the
// W3C Compositing and Blending formulas where they exist and the usual image-editor definitions
// for the others; a division by zero takes its limit. Modes 20-25 are fixed-function GL blends,
// B = equation(layer x source factor, below x destination factor) limited to 0..1, with the
// layer's own alpha as the source alpha:
//   20 AdditiveSubGL     glBlendFunc(GL_SRC_ALPHA, GL_ONE), GL_FUNC_SUBTRACT
//   21 AdditiveSubInvGL  glBlendFunc(GL_SRC_ALPHA, GL_ONE), GL_FUNC_REVERSE_SUBTRACT
//   22 ColorGL           glBlendFunc(GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR), GL_FUNC_ADD
//   23 ColorSubGL        glBlendFunc(GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR), GL_FUNC_SUBTRACT
//   24 ColorSubInvGL     glBlendFunc(GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR), GL_FUNC_REVERSE_SUBTRACT
//   25 AlphaSubInvGL     glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA), GL_FUNC_REVERSE_SUBTRACT
// With an opaque layer at strength 1 each gives exactly what that fixed-function blend writes.
//
// The values the crossfade and feedback programs receive are computed by MixerUniformValues.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/TrackCodes.h"

namespace tolvane {

inline constexpr std::string_view kMixerVertexShader = "noTransformCF.vert";

// BlendMode (a track's blendMode) -> fragment shader.
inline constexpr std::array<std::string_view, kBlendModeCount> kBlendModeShaders = {
    "bmNormal.frag",        // 0
    "bmDarken.frag",        // 1
    "bmMultiply.frag",      // 2
    "bmColorBurn.frag",     // 3
    "bmLinearBurn.frag",    // 4
    "bmLighten.frag",       // 5
    "bmScreen.frag",        // 6
    "bmColorDodge.frag",    // 7
    "bmAdditive.frag",      // 8  (linear dodge)
    "bmOverlay.frag",       // 9
    "bmSoftLight.frag",     // 10
    "bmHardLight.frag",     // 11
    "bmVividLight.frag",    // 12
    "bmLinearLight.frag",   // 13
    "bmPinLight.frag",      // 14
    "bmHardMix.frag",       // 15
    "bmDifference.frag",    // 16
    "bmExclusion.frag",     // 17
    "bmSubtract.frag",      // 18
    "bmDivide.frag",        // 19
    "bmAdditiveSubGL.frag",     // 20
    "bmAdditiveSubInvGL.frag",  // 21
    "bmColorGL.frag",           // 22
    "bmColorSubGL.frag",        // 23
    "bmColorSubInvGL.frag",     // 24
    "bmAlphaSubInvGL.frag",     // 25
};

// CrossfadeMode (the global fademode) -> fragment shader: the crossfader's list.
inline constexpr std::array<std::string_view, kFadeModeCount> kCrossfadeModeShaders = {
    "cfXfade.frag",          // 0
    "cfAdditive.frag",       // 1
    "cfMultiply.frag",       // 2
    "cfDifference.frag",     // 3
    "cfLumaA.frag",          // 4
    "cfLumaB.frag",          // 5
    "cfChromaA.frag",        // 6
    "cfChromaB.frag",        // 7
    "cfWipeSideA.frag",      // 8
    "cfWipeSideB.frag",      // 9
    "cfWipeMidA.frag",       // 10
    "cfWipeMidB.frag",       // 11
    "cfWipeCircleA.frag",    // 12
    "cfWipeCircleB.frag",    // 13
    "cfWipeVerticalA.frag",  // 14
    "cfWipeVerticalB.frag",  // 15
};

// FeedbackMode (the global feedbackMode) -> fragment shader: twelve of the crossfade programs,
// given the new frame as the first picture and the previous mixed picture as the second.
inline constexpr std::array<std::string_view, kFeedbackModeCount> kFeedbackModeShaders = {
    "cfXfade.frag",          // 0
    "cfAdditive.frag",       // 1
    "cfMultiply.frag",       // 2
    "cfDifference.frag",     // 3
    "cfWipeSideA.frag",      // 4
    "cfWipeSideB.frag",      // 5
    "cfWipeMidA.frag",       // 6
    "cfWipeMidB.frag",       // 7
    "cfWipeCircleA.frag",    // 8
    "cfWipeCircleB.frag",    // 9
    "cfWipeVerticalA.frag",  // 10
    "cfWipeVerticalB.frag",  // 11
};

// A list as the mixer takes it (TexturedPlaneMixer, Drawables.h).
template <size_t N>
std::vector<std::string> shaderNames(const std::array<std::string_view, N>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The list index a mode selects: the mode itself when the list has it, else 0. Modes come from
// the devices unchecked; no mode may index past a list. A list has at least one entry (mode 0);
// a caller holding a list that may be empty checks that first.
constexpr size_t modeIndex(int32_t mode, size_t listSize) {
  return mode >= 0 && static_cast<size_t>(mode) < listSize ? static_cast<size_t>(mode) : 0;
}

// The fragment shader of a mode in one of the lists above (mode 0's for a mode outside it).
template <size_t N>
constexpr std::string_view shaderForMode(const std::array<std::string_view, N>& list, int32_t mode) {
  return list[modeIndex(mode, N)];
}

namespace mixerdetail {
template <size_t N>
constexpr bool allFragmentShaders(const std::array<std::string_view, N>& list) {
  for (std::string_view name : list)
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".frag") return false;
  return true;
}
// Every feedback program is one of the crossfader's.
constexpr bool feedbackUsesCrossfadePrograms() {
  for (std::string_view name : kFeedbackModeShaders) {
    bool found = false;
    for (std::string_view crossfade : kCrossfadeModeShaders) found = found || crossfade == name;
    if (!found) return false;
  }
  return true;
}
}  // namespace mixerdetail

static_assert(mixerdetail::allFragmentShaders(kBlendModeShaders));
static_assert(mixerdetail::allFragmentShaders(kCrossfadeModeShaders));
static_assert(mixerdetail::allFragmentShaders(kFeedbackModeShaders));
static_assert(mixerdetail::feedbackUsesCrossfadePrograms());

}  // namespace tolvane
