#include "engine/effects/ParamSmoother.h"

#include <cmath>

#include "engine/platform/Log.h"

namespace tolvane {

void ParamSmoother::setValue(double target) {
  std::lock_guard lock(mutex_);
  // A non-finite target would poison the smoothed value for good.
  target_ = std::isfinite(target) ? target : 0.0;
}

void ParamSmoother::setSmoothing(double s) {
  std::lock_guard lock(mutex_);
  double value = 1.0 + 70.0 * s * s;
  smoothing_ = std::isfinite(value) ? value : 1.0;
}

double ParamSmoother::updateForTime(double timeNs) {
  std::lock_guard lock(mutex_);
  if (previousTimeNs_ && smoothing_ != 1.0) {
    if (smoothing_ == 0.0) {
      logLine("Invalid smoothing value!");
      return target_;
    }
    double f = (timeNs - *previousTimeNs_) * 1e-9 / 0.015;
    if (f >= 3.0 || !std::isfinite(f)) f = 1.0;
    current_ += (target_ - current_) * f / smoothing_;
    previousTimeNs_ = timeNs;
    return current_;
  }
  current_ = target_;
  previousTimeNs_ = timeNs;
  return target_;
}

double ParamSmoother::target() const {
  std::lock_guard lock(mutex_);
  return target_;
}

double ParamSmoother::smoothing() const {
  std::lock_guard lock(mutex_);
  return smoothing_;
}

}  // namespace tolvane
