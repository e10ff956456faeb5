#pragma once
// The number rules of the effect planes, as pure functions: whether a plane's on/off value
// switches it on, how many passes a value asks for, how a handler's value becomes a uniform's
// float, and how a picture size becomes a render target's pixel count. Every conversion is
// defined for NaN, infinities and values beyond the target type's range.
//
// No GL, no state: callable from any thread.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tolvane {

// The most passes one effect draws in a frame, whatever its value asks for: a blur of quality
// 64 already spreads a picture over its whole width, and more would only stall the frame.
inline constexpr int32_t kMaxEffectPasses = 64;
// The largest side of a chain's working buffers; a picture beyond it is drawn at this size.
inline constexpr uint32_t kMaxChainBufferSide = 16384;

// A plane is on when its "active" value, truncated toward zero, is not 0: 0.5 is off, 1, 2 and
// -1 are on. NaN is off; an infinity is on.
inline bool planeIsActiveForValue(float value) {
  if (std::isnan(value)) return false;
  return std::trunc(value) != 0.0f;
}

// A chain counts as on when an entry's state is a number other than 0 (NaN is not).
inline bool chainStateIsOn(double state) { return !std::isnan(state) && state != 0.0; }

// A "state" word of a built-in effect becomes its entry's value 0, which two readers look at:
// the chain counts the entry as on when the word reads true as a switch word (a digit 1-9 or one
// of Y, y, T, t first after blanks, a sign and leading zeros), and the plane draws when the word
// read as a decimal number, truncated toward zero, is not 0. The two disagree on words such as
// "true", "yes" or "1e-5": the chain runs and the plane does not draw, so the chain shows its
// input unchanged. The value carries both answers to chainStateIsOn and planeIsActiveForValue:
//   both on                 1
//   chain on, plane off     kChainOnlyState (0.5)
//   chain off               0
// A word the chain reads as off always gives 0, also one whose number the plane would read as on
// ("0.5e1"): such an entry never draws.
inline constexpr double kChainOnlyState = 0.5;
inline double stateValueForWord(bool wordReadsOn, double wordAsNumber) {
  if (!wordReadsOn) return 0.0;
  // Truncated toward zero, a number is not 0 exactly when its size is at least 1 (NaN is not).
  return std::abs(wordAsNumber) >= 1.0 ? 1.0 : kChainOnlyState;
}

// A pass count from a value: truncated toward zero, none below 1 (and for NaN), at most
// kMaxEffectPasses (also for +infinity).
inline int32_t passCountForValue(float value) {
  if (!(value >= 1.0f)) return 0;  // NaN, negative, below 1
  if (value >= static_cast<float>(kMaxEffectPasses)) return kMaxEffectPasses;
  return static_cast<int32_t>(value);
}

// A handler's 64-bit value as a uniform's float: values beyond the float range become the
// largest float of their sign (the conversion itself is undefined there), NaN becomes 0.
inline float uniformValueFromDouble(double value) {
  if (std::isnan(value)) return 0.0f;
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::max();
  if (value < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

// A picture side in pixels for a working buffer: truncated toward zero, at least 1 (also for
// NaN, negative and zero sizes), at most kMaxChainBufferSide.
inline uint32_t bufferSideForSize(double side) {
  if (!(side >= 1.0)) return 1;
  if (side >= static_cast<double>(kMaxChainBufferSide)) return kMaxChainBufferSide;
  return static_cast<uint32_t>(side);
}

}  // namespace tolvane
