/*
 * Stores one device's targets, last outputs and time tags and turns them into smoothed per-frame
 * values. Subclasses install defaults with setDefaults, store targets with setParameterAtIndex
 * while holding mutex_, and per snapshot call parameterForTime for each index, which steps from
 * the last output towards the target.
 */
#include "engine/effects/DeviceHandler.h"

#include <cfloat>
#include <cmath>

#include "engine/platform/Log.h"

namespace tolvane {

DeviceHandler::DeviceHandler(int32_t deviceType, int32_t numParameters)
    : deviceType_(deviceType), numParameters_(numParameters) {}

DeviceHandler::~DeviceHandler() = default;

void DeviceHandler::updateParameter(const Words& /*words*/, FxError& /*error*/) {}

void DeviceHandler::resetParameters() {}

DeviceParameters DeviceHandler::parametersForTime(uint64_t /*timeNs*/) {
  logLine("parametersForTime in DeviceHandler - code missing!");
  return DeviceParameters{deviceType_, {}};
}

std::shared_ptr<const EffectInitInfo> DeviceHandler::getInitInfo() const { return nullptr; }

std::vector<double> DeviceHandler::targets() const {
  std::lock_guard lock(mutex_);
  return parameters_;
}

std::vector<uint64_t> DeviceHandler::timestamps() const {
  std::lock_guard lock(mutex_);
  return timestamps_;
}

// Example: u = 0.5 gives 0.25·70 + 1 = 18.5. The negated comparison also sends a NaN control to
// FLT_MAX, since any comparison with NaN is false.
float DeviceHandler::getSmoothingFactor(float controlValue) {
  float square = controlValue * controlValue;
  double factor = static_cast<double>(square) * 70.0 + 1.0;
  if (!(factor <= static_cast<double>(FLT_MAX))) return FLT_MAX;
  return static_cast<float>(factor);
}

float DeviceHandler::smoothedValue(float target, float last, uint64_t timeNs, uint64_t lastUpdateTimeNs,
                                   float factor) {
  // With no earlier snapshot, or a factor of 1, the value jumps straight to its target instead of
  // being stepped.
  if (lastUpdateTimeNs == 0) return target;
  if (factor == 1.0f) return target;
  if (factor == 0.0f) {
    logLine("Invalid smoothing value!");
    return target;
  }
  // Periods of 15 ms since the previous snapshot. The difference is unsigned, so a frame time
  // that went backwards wraps to a huge gap and counts as one period, like any long gap.
  auto periods = static_cast<float>(static_cast<double>(timeNs - lastUpdateTimeNs) * 1e-9 /
                                    static_cast<double>(0.015f));
  // Example: 30 ms with f = 18.5, last 0 and target 10 gives k = 2 and 10·2/18.5 ≈ 1.08. A gap of
  // about 45 ms or more counts as one period.
  if (periods >= 3.0f) periods = 1.0f;
  float result = (target - last) * periods / factor + last;
  return std::isfinite(result) ? result : target;
}

void DeviceHandler::setDefaults(const std::vector<double>& defaults) {
  std::lock_guard lock(mutex_);
  parameters_ = defaults;
  // Extra defaults are dropped and missing ones filled with 0, so all three vectors hold exactly
  // numParameters_ entries.
  parameters_.resize(static_cast<size_t>(numParameters_), 0.0);
  lastParameters_.assign(parameters_.size(), 0.0f);
  for (size_t i = 0; i < parameters_.size(); ++i) lastParameters_[i] = static_cast<float>(parameters_[i]);
  timestamps_.assign(parameters_.size(), 0);
}

void DeviceHandler::setParameterAtIndex(int32_t index, double value, uint64_t timeStamp) {
  if (index < 0 || static_cast<size_t>(index) >= parameters_.size()) return;
  parameters_[static_cast<size_t>(index)] = value;
  timestamps_[static_cast<size_t>(index)] = timeStamp;
}

float DeviceHandler::parameterForTime(uint64_t timeNs, int32_t index, float factor) {
  auto i = static_cast<size_t>(index);
  // index is not checked and must lie within numParameters_; lastUpdateTime() still holds the
  // previous snapshot's time, because the new one is recorded after the snapshot.
  float value = smoothedValue(static_cast<float>(parameters_[i]), lastParameters_[i], timeNs, lastUpdateTime(),
                              factor);
  lastParameters_[i] = value;
  return value;
}

}  // namespace tolvane
