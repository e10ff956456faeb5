#pragma once
// The small codes the devices send as numbers, each read once at the message edge into its type:
// a track's kind, its crossfader side, its blend mode, the global crossfade and feedback modes,
// and the kinds of frame a caching request pins. Everything past the edge holds the enum, never
// the raw number; tables indexed by a code check their size against the code's count.
//
// Header only, depends on nothing: every layer may include it.

#include <cstddef>
#include <cstdint>

namespace tolvane {

// What a track is. Track numbers from 100000 up are return tracks.
enum class TrackType : int32_t {
  kNormal = 1,
  kReturn = 2,
  kGroup = 3,
};
inline constexpr int32_t kFirstReturnTrackNumber = 100000;

// A track's kind by its number (a group track is known by its mode, not its number).
constexpr TrackType trackTypeForNumber(int32_t trackNumber) {
  return trackNumber >= kFirstReturnTrackNumber ? TrackType::kReturn : TrackType::kNormal;
}

// Which side of the crossfader a track feeds. Any other number puts the track on neither side
// and not on the master either (it feeds only the returns); the devices do not send one.
enum class CrossfadeSide : int32_t {
  kA = 0,
  kNone = 1,  // straight to the master
  kB = 2,
  kOff = -1,
};

constexpr CrossfadeSide crossfadeSideFromCode(int32_t code) {
  switch (code) {
    case 0: return CrossfadeSide::kA;
    case 1: return CrossfadeSide::kNone;
    case 2: return CrossfadeSide::kB;
    default: return CrossfadeSide::kOff;
  }
}

// A track's blend mode over what lies below it (the shaders: MixerShaders.h).
enum class BlendMode : int32_t {
  kNormal = 0,
  kDarken,
  kMultiply,
  kColorBurn,
  kLinearBurn,
  kLighten,
  kScreen,
  kColorDodge,
  kAdditive,
  kOverlay,
  kSoftLight,
  kHardLight,
  kVividLight,
  kLinearLight,
  kPinLight,
  kHardMix,
  kDifference,
  kExclusion,
  kSubtract,
  kDivide,
  kAdditiveSubGL,
  kAdditiveSubInvGL,
  kColorGL,
  kColorSubGL,
  kColorSubInvGL,
  kAlphaSubInvGL,
};
inline constexpr size_t kBlendModeCount = 26;

// The crossfader's mode (the global "fademode").
enum class FadeMode : int32_t {
  kXfade = 0,
  kAdditive,
  kMultiply,
  kDifference,
  kLumaA,
  kLumaB,
  kChromaA,
  kChromaB,
  kWipeSideA,
  kWipeSideB,
  kWipeMidA,
  kWipeMidB,
  kWipeCircleA,
  kWipeCircleB,
  kWipeVerticalA,
  kWipeVerticalB,
};
inline constexpr size_t kFadeModeCount = 16;

// The feedback stage's mode (the global "feedbackmode").
enum class FeedbackMode : int32_t {
  kXfade = 0,
  kAdditive,
  kMultiply,
  kDifference,
  kWipeSideA,
  kWipeSideB,
  kWipeMidA,
  kWipeMidB,
  kWipeCircleA,
  kWipeCircleB,
  kWipeVerticalA,
  kWipeVerticalB,
};
inline constexpr size_t kFeedbackModeCount = 12;

// A mode code as its enum: the code itself when the list has it, else mode 0 (the devices send
// the codes unchecked, and an unknown mode draws as mode 0).
template <typename Mode, size_t Count>
constexpr Mode modeFromCode(int32_t code) {
  return code >= 0 && static_cast<size_t>(code) < Count ? static_cast<Mode>(code) : static_cast<Mode>(0);
}
constexpr BlendMode blendModeFromCode(int32_t code) { return modeFromCode<BlendMode, kBlendModeCount>(code); }
constexpr FadeMode fadeModeFromCode(int32_t code) { return modeFromCode<FadeMode, kFadeModeCount>(code); }
constexpr FeedbackMode feedbackModeFromCode(int32_t code) {
  return modeFromCode<FeedbackMode, kFeedbackModeCount>(code);
}

// The position of a code in its table.
template <typename Code>
constexpr size_t codeIndex(Code code) {
  return static_cast<size_t>(code);
}

// The frame or frames a caching request pins. Other values are answered false.
enum class CacheFrameType : int32_t {
  kStartCollection = 1,    // the sample at the time and the two after it
  kStartMarker = 2,        // not in use: logged and answered true
  kLoopStart = 3,          // the one sample at the time
  kLoopEnd = 4,            // the one sample at the time
  kPrerollCollection = 5,  // the sample at the time and the two after it
  kPlayhead = 6,           // the sample to show now (the player's own per-frame update)
};

static_assert(blendModeFromCode(25) == BlendMode::kAlphaSubInvGL && blendModeFromCode(26) == BlendMode::kNormal);
static_assert(fadeModeFromCode(15) == FadeMode::kWipeVerticalB && fadeModeFromCode(-1) == FadeMode::kXfade);
static_assert(feedbackModeFromCode(11) == FeedbackMode::kWipeVerticalB && feedbackModeFromCode(12) == FeedbackMode::kXfade);

}  // namespace tolvane
