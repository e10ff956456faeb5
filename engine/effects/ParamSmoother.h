#pragma once
// One number moved towards its target by the parameters' smoothing law, in double precision:
// factor = 1 + 70·s², and per update the value moves by (target − value)·k / factor, k being the
// number of 15 ms periods since the previous update (1 when 3 or more). The first update, and
// every update while the factor is 1, jumps to the target. The router smooths the crossfader
// with one.
//
// Threads: setValue and setSmoothing on "Handler Queue", updateForTime on the render queue.
// Target and factor are atomics; the output and the update time belong to the render queue.

#include <atomic>
#include <cstdint>

namespace tolvane {

class ParamSmoother {
 public:
  ParamSmoother() = default;

  // New target; a non-finite one counts as 0. The output moves from where it is.
  void setValue(double target);
  // Takes the devices' control value s and stores the factor 1 + 70·s² (the largest double
  // when that overflows: the value then holds).
  void setSmoothing(double s);
  // The smoothed value for a frame time in nanoseconds of the uptime clock. A time that is not
  // a valid nanosecond count (negative, not finite) changes nothing and returns the last value;
  // a time earlier than the previous one counts as one period.
  double updateForTime(double timeNs);

  double target() const { return target_.load(std::memory_order_relaxed); }
  double smoothing() const { return smoothing_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> target_{0.0};
  std::atomic<double> smoothing_{1.0};
  double lastValue_ = 0.0;
  uint64_t lastUpdateTimeNs_ = 0;  // 0: never updated
};

}  // namespace tolvane
