/*
 * Moves one value towards its target each frame: setValue and setSmoothing store the target and
 * factor atomically, and updateForTime steps the render queue's last value by a share that grows
 * with the 15 ms periods elapsed.
 */
#include "engine/effects/ParamSmoother.h"

#include <cfloat>
#include <cmath>

#include "engine/platform/Log.h"

namespace tolvane {

void ParamSmoother::setValue(double target) {
  target_.store(std::isfinite(target) ? target : 0.0, std::memory_order_relaxed);
}

void ParamSmoother::setSmoothing(double s) {
  double factor = std::isfinite(s) ? 1.0 + 70.0 * s * s : 1.0;
  // A finite but huge s squares to infinity; clamping keeps the factor finite.
  if (!(factor <= DBL_MAX)) factor = DBL_MAX;
  smoothing_.store(factor, std::memory_order_relaxed);
}

double ParamSmoother::updateForTime(double timeNs) {
  // 2^64: the first double past the uint64 range.
  if (!(timeNs >= 0.0 && timeNs < 18446744073709551616.0)) return lastValue_;
  const double target = target_.load(std::memory_order_relaxed);
  const double factor = smoothing_.load(std::memory_order_relaxed);
  if (lastUpdateTimeNs_ == 0 || factor == 1.0) {
    lastUpdateTimeNs_ = static_cast<uint64_t>(timeNs);
    lastValue_ = target;
    return target;
  }
  if (factor == 0.0) {
    logLine("Invalid smoothing value!");
    return target;
  }
  // Example: s = 0.5 gives factor 18.5; 30 ms since the last update is 2 periods, so the value
  // moves 2/18.5 of the remaining way.
  double periods = (timeNs - static_cast<double>(lastUpdateTimeNs_)) * 1e-9 / 0.015;
  // Three periods or more count as one; so does a time that went backwards.
  if (periods >= 3.0 || periods < 0.0) periods = 1.0;
  lastUpdateTimeNs_ = static_cast<uint64_t>(timeNs);
  double next = lastValue_ + (target - lastValue_) * periods / factor;
  lastValue_ = std::isfinite(next) ? next : target;
  return lastValue_;
}

}  // namespace tolvane
