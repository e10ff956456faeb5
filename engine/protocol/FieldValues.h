#pragma once
// Numbers at the typed edge: where a message's word, or a value handed to a typed setter, becomes
// the value of a field that a frame reads. Every number field the devices set has a range below;
// a value reaches its field finite and inside that range, so that nothing on the way to a frame
// (the frame records, the narrowing to floats for the GPU, to integer nanoseconds for the clocks,
// to media times for the movie sources) meets an infinity, a NaN or an overflow.
//
// The rules, the same for every field:
// - A word is read leniently (MessageWords: a word that is no number reads as 0, and so do "nan",
//   "inf" and a number beyond the double range such as "1e999"), then limited to its field's
//   range: "1e308" as an opacity is 1, "-1e308" is 0.
// - A typed setter handed a value that is not finite (NaN, ±infinity: only code can hand one over,
//   no word reads as one) refuses it: the field keeps its last good value, and one log line names
//   the field. A finite value is limited to the range.
// - A double narrowed to a float or an integer goes through toFloat / toUint64, which saturate at
//   the target's ends instead of overflowing (no undefined behaviour); NaN gives 0.
//
// Pure functions, any thread; settableValue writes one log line for a refused value and has no
// other effect.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane {

// The values a field may take: lowest to highest, both finite and included.
struct ValueRange {
  double lowest;
  double highest;

  // value limited to the range (±infinity land on the ends). NaN gives lowest: callers refuse NaN
  // first (settableValue), and no word reads as one.
  constexpr double limit(double value) const {
    if (value > highest) return highest;
    if (value >= lowest) return value;
    return lowest;
  }
};

// The ranges of the numbers the devices send, by what they measure.
namespace fieldrange {
// A level: a track's opacity and send levels, a colour channel, the luma key, the feedback amount
// and fade, an envelope's sustain. The compositor and the shaders limit every weight to 0..1, so
// nothing beyond shows differently.
inline constexpr ValueRange kLevel{0.0, 1.0};
// The crossfader: -1 all side A, 1 all side B.
inline constexpr ValueRange kCrossfader{-1.0, 1.0};
// A place or a length in a clip or in the song, in ms, seconds or beats (whichever the field
// counts): 10^12 ms is 31 years, far beyond any set, and far inside what a time in nanoseconds
// (10^18), a media time or a float holds.
inline constexpr ValueRange kTimeline{-1e12, 1e12};
// A duration in ms that has no meaning below 0 (the envelope's attack, decay and release).
inline constexpr ValueRange kDurationMs{0.0, 1e12};
// A clip's playing speed (1: as recorded; negative: backwards).
inline constexpr ValueRange kSpeed{-1000.0, 1000.0};
// The song's tempo, beats per minute (the host's own range is 20 to 999; 0: none yet).
inline constexpr ValueRange kTempoBpm{0.0, 10000.0};
// The crossfader's fade parameter (the soft edge of the wipes, the softness of the luma and
// chroma windows). It is not a level: beyond 1 the edges grow softer still; beyond 1000 nothing
// shows differently, and its fifth power (the keyed modes) stays a float.
inline constexpr ValueRange kFade{-1000.0, 1000.0};
// The track transform: scale (1 the picture's own size, negative mirrored), position (from the
// centre, in the units of the output's projection: a few units out the picture is off screen) and
// rotation in degrees (many turns; a float still holds a tenth of a degree there).
inline constexpr ValueRange kTransformScale{-10000.0, 10000.0};
inline constexpr ValueRange kTransformPosition{-10000.0, 10000.0};
inline constexpr ValueRange kTransformRotationDeg{-1e6, 1e6};
}  // namespace fieldrange

// A word read as a number (readDouble: finite, 0 for no number) and limited to range.
double readDoubleIn(std::string_view word, ValueRange range);

// What a typed setter stores: value limited to range. A value that is not finite is refused:
// nothing, and one log line "<field>: <value> is not finite, ignored (kept the last value)".
std::optional<double> settableValue(double value, ValueRange range, std::string_view field);

// Narrowing that cannot overflow: a value beyond the target's range gives its nearest end; NaN
// gives 0.
float toFloat(double value);
uint64_t toUint64(double value);

}  // namespace tolvane
