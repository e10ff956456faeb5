#pragma once
// Moves one value towards its target by the effect parameters' smoothing law:
// smoothing = 1 + 70·s², and per update the value moves by (target − current)·f / smoothing,
// f being the number of 15 ms periods since the previous update (1 when 3 or more elapsed).
// The router smooths the crossfader with one. Thread-safe: setters run on "Handler Queue",
// updateForTime on the render queue.

#include <mutex>
#include <optional>

namespace tolvane {

class ParamSmoother {
 public:
  ParamSmoother() = default;

  void setValue(double target);
  // Takes the devices' control value s and stores 1 + 70·s².
  void setSmoothing(double s);
  // Returns the smoothed value for a time in nanoseconds.
  double updateForTime(double timeNs);

  double target() const;
  double smoothing() const;

 private:
  mutable std::mutex mutex_;
  double target_ = 0.0;
  double current_ = 0.0;
  double smoothing_ = 1.0;
  std::optional<double> previousTimeNs_;
};

}  // namespace tolvane
