#pragma once
// Rational media time (value / timescale seconds), the engine's stand-in for CoreMedia times.
// Positions handed between playback and the movie sources use time scale 600.

#include <cmath>
#include <cstdint>

namespace tolvane {

struct MediaTime {
  static constexpr int32_t kDefaultTimescale = 600;
  enum Flags : uint32_t { kValid = 1u, kPositiveInfinity = 4u, kNegativeInfinity = 8u, kIndefinite = 16u };

  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;

  static constexpr MediaTime zero() { return MediaTime{0, 1, kValid, 0}; }
  static constexpr MediaTime invalid() { return MediaTime{}; }
  static constexpr MediaTime make(int64_t value, int32_t timescale) {
    return timescale > 0 ? MediaTime{value, timescale, kValid, 0} : MediaTime{};
  }
  // Rounds to the nearest tick; a non-finite input, or one whose ticks a 64-bit value cannot
  // hold, gives an invalid time.
  static MediaTime fromSeconds(double seconds, int32_t timescale = kDefaultTimescale) {
    if (!std::isfinite(seconds) || timescale <= 0) return MediaTime{};
    const double ticks = seconds * timescale;
    if (!(std::fabs(ticks) < 9.2e18)) return MediaTime{};  // 2^63 is about 9.22e18
    return make(static_cast<int64_t>(std::llround(ticks)), timescale);
  }
  static MediaTime fromMilliseconds(double ms, int32_t timescale = kDefaultTimescale) {
    return fromSeconds(ms / 1000.0, timescale);
  }

  bool isValid() const { return (flags & kValid) != 0 && timescale > 0; }
  bool isNumeric() const { return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0; }
  // Seconds as a double; NaN for a time that is not numeric.
  double seconds() const { return isNumeric() ? static_cast<double>(value) / timescale : NAN; }
  // The same time in another time scale, rounded to the nearest tick.
  MediaTime convertScale(int32_t newScale) const {
    if (!isNumeric() || newScale <= 0) return MediaTime{};
    if (newScale == timescale) return *this;
    long double v = static_cast<long double>(value) * newScale / timescale;
    return make(static_cast<int64_t>(std::llround(static_cast<double>(v))), newScale);
  }
  // Exact comparison of numeric times (cross-multiplied in 128 bits).
  friend int compare(const MediaTime& a, const MediaTime& b) {
    __int128 l = static_cast<__int128>(a.value) * b.timescale;
    __int128 r = static_cast<__int128>(b.value) * a.timescale;
    return l < r ? -1 : l > r ? 1 : 0;
  }
  friend bool operator==(const MediaTime& a, const MediaTime& b) {
    if (a.isNumeric() != b.isNumeric()) return false;
    if (!a.isNumeric()) return a.flags == b.flags;
    return compare(a, b) == 0;
  }
};

}  // namespace tolvane
