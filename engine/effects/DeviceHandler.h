#pragma once
// The base of every parameter handler (built-in effects, ISF effects, the track transform).
//
// A handler keeps, per parameter index, the target last received (stored as a number read from
// the message word), the last output and the time tag of the message that set the target.
// Once per frame it hands out its values, each moved from its last output towards its target by
// the smoothing law: per 15 ms period since the previous snapshot the value covers 1/f of the
// remaining distance, f = 1 + 70·s² being the factor made from the device's control value s.
//
// Threads: updateParameter and resetParameters run on "Handler Queue"; parametersForTime runs on
// the render queue. Targets, outputs and tags are guarded by the handler's own lock; when a
// registry takes a snapshot it holds its own lock first (registry, then handler). The time of
// the last snapshot is touched by the render queue only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/effects/EffectStack.h"
#include "engine/protocol/MessageWords.h"

namespace tolvane {

// Why an effect-chain message was refused. The numbers are the codes the chain has always used.
enum class FxError : int32_t {
  kNone = 0,
  kTooFewWords = 1,       // the message is shorter than its command needs
  kNoSuchKey = 2,         // "update_parameter" for a device key that is not in the chain
  kUnknownName = 3,       // an unknown command or parameter name
  kUnknownDevice = 4,     // a device name that is neither built in nor an ISF address
  kShaderLoadFailed = 5,  // the ISF shader file of a device failed to load
};

class DeviceHandler {
 public:
  DeviceHandler(int32_t deviceType, int32_t numParameters);
  virtual ~DeviceHandler();
  DeviceHandler(const DeviceHandler&) = delete;
  DeviceHandler& operator=(const DeviceHandler&) = delete;

  // Sets one target from an "update_parameter" (or "track_transform") message. On a message it
  // refuses it writes error (kTooFewWords or kUnknownName) and stores nothing; otherwise it
  // leaves error alone. "Handler Queue".
  virtual void updateParameter(const Words& words, FxError& error);
  // Targets and last outputs back to the defaults, time tags to 0; keeps the snapshot time.
  virtual void resetParameters();
  // The values for the frame at timeNs (uptime clock); advances every smoothed output by one
  // step and records timeNs as the snapshot time. Render queue.
  virtual DeviceParameters parametersForTime(uint64_t timeNs);
  // The handler's set-up information for the renderer; none for built-in handlers.
  virtual std::shared_ptr<const EffectInitInfo> getInitInfo() const;

  int32_t getDeviceType() const { return deviceType_; }
  int32_t numParameters() const { return numParameters_; }
  // Frame time of the last snapshot; 0 before the first. Render queue.
  uint64_t lastUpdateTime() const { return lastUpdateTimeNs_.load(std::memory_order_relaxed); }

  // Copies of the targets and time tags, taken under the lock (for inspection and tests).
  std::vector<double> targets() const;
  std::vector<uint64_t> timestamps() const;

  // The smoothing factor of a control value u: 1 + 70·u², u·u in single precision, the rest in
  // double precision, rounded to single precision. 0 gives 1 (no smoothing), 1 gives 71.
  // A control so large that the factor overflows gives the largest float (the value holds).
  static float getSmoothingFactor(float controlValue);
  // One smoothing step from the last output towards the target at frame time timeNs, the
  // previous snapshot having been at lastUpdateTimeNs (0: none, the target is returned).
  // k = elapsed 15 ms periods (taken as 1 when 3 or more); result = (target − last)·k/f + last.
  // Never returns a non-finite value: a step that overflows lands on the target.
  static float smoothedValue(float target, float last, uint64_t timeNs, uint64_t lastUpdateTimeNs,
                             float factor);

 protected:
  // Installs defaults as targets and last outputs, tags 0. Takes the lock.
  void setDefaults(const std::vector<double>& defaults);
  // The following require mutex_ to be held by the caller.
  // Stores a target and its tag; an index outside the parameters is ignored.
  void setParameterAtIndex(int32_t index, double value, uint64_t timeStamp);
  // One smoothing step of index i with factor f at time t; records the result as the last
  // output of i and returns it.
  float parameterForTime(uint64_t timeNs, int32_t index, float factor);
  double targetAt(int32_t index) const { return parameters_[static_cast<size_t>(index)]; }
  // Called after a snapshot, outside the lock.
  void setLastUpdateTime(uint64_t timeNs) { lastUpdateTimeNs_.store(timeNs, std::memory_order_relaxed); }

  mutable std::mutex mutex_;

 private:
  const int32_t deviceType_;
  const int32_t numParameters_;
  std::vector<double> parameters_;      // targets, one per index (a factor at a smoothing index)
  std::vector<float> lastParameters_;   // last outputs
  std::vector<uint64_t> timestamps_;    // time tag of the message that set each target
  std::atomic<uint64_t> lastUpdateTimeNs_{0};
};

}  // namespace tolvane
