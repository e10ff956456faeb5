/*
 * Limits incoming numbers to field ranges: words via readDouble, setter values refused when not
 * finite, and narrowing to float or uint64 saturating at the ends, with NaN giving 0.
 */
#include "engine/protocol/FieldValues.h"

#include <cfloat>
#include <cmath>

#include "engine/platform/Log.h"
#include "engine/protocol/MessageWords.h"

namespace tolvane {

double readDoubleIn(std::string_view word, ValueRange range) { return range.limit(readDouble(word)); }

std::optional<double> settableValue(double value, ValueRange range, std::string_view field) {
  if (!std::isfinite(value)) {
    // field is a string_view with no terminating null, so it prints with %.*s and its length.
    LogFormat("%.*s: %g is not finite, ignored (kept the last value)", static_cast<int>(field.size()), field.data(),
              value);
    return std::nullopt;
  }
  return range.limit(value);
}

float toFloat(double value) {
  if (std::isnan(value)) return 0.0f;
  if (value >= static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (value <= -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(value);
}

uint64_t toUint64(double value) {
  // 2^64, the first double past the range (UINT64_MAX itself rounds up to it).
  constexpr double kPastEnd = 18446744073709551616.0;
  // Written negated so NaN, which fails every comparison, also returns 0; -3.5 gives 0 too.
  if (!(value > 0.0)) return 0;  // also NaN
  if (value >= kPastEnd) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace tolvane
