/*
 * Turns "track_transform" messages into the handler's nine parameters and reports five smoothed
 * values per frame. updateParameter looks the name word up in a table that fixes the parameter
 * index, message form, minimum word count and value range, then writes under the handler's lock
 * with the message's time tag. parametersForTime reads the three smoothing targets and smooths
 * each value with its group's factor under the same lock.
 */
#include "engine/effects/TrackTransform.h"

#include <array>
#include <string_view>

#include "engine/platform/Log.h"
#include "engine/protocol/FieldValues.h"

namespace tolvane {

namespace {

constexpr int32_t kNumParameters = 9;
// Scales 1, position and rotation 0, the three smoothing factors 1 (no smoothing), state 1.
constexpr std::array<double, kNumParameters> kDefaults{1, 1, 0, 0, 0, 1, 1, 1, 1};
constexpr int32_t kRotationSmoothing = 5;
constexpr int32_t kScaleSmoothing = 6;
constexpr int32_t kPositionSmoothing = 7;

enum class Form { Scale, Value, Smoothing, State };

struct NameEntry {
  std::string_view name;
  int32_t index;
  Form form;
  WordCount count;
  ValueRange range;  // of the value words (scale and value forms)
};

// No name maps to index 1: "scalevalues" sets both scales.
constexpr ValueRange kNoValue{0.0, 0.0};  // the forms whose words are no parameter value
// The loop keeps the last match; the names are distinct, so each name word picks one entry.
constexpr std::array kNames{
    NameEntry{"scalevalues", 0, Form::Scale, WordCount::atLeast(7), fieldrange::kTransformScale},
    NameEntry{"positionX", 2, Form::Value, WordCount::atLeast(6), fieldrange::kTransformPosition},
    NameEntry{"positionY", 3, Form::Value, WordCount::atLeast(6), fieldrange::kTransformPosition},
    NameEntry{"rotation", 4, Form::Value, WordCount::atLeast(6), fieldrange::kTransformRotationDeg},
    NameEntry{"rotation_smoothing", kRotationSmoothing, Form::Smoothing, WordCount::atLeast(4), kNoValue},
    NameEntry{"scale_smoothing", kScaleSmoothing, Form::Smoothing, WordCount::atLeast(4), kNoValue},
    NameEntry{"position_smoothing", kPositionSmoothing, Form::Smoothing, WordCount::atLeast(4), kNoValue},
    NameEntry{"state", 8, Form::State, WordCount::atLeast(4), kNoValue},
};

}  // namespace

TrackTransform::TrackTransform() : DeviceHandler(0, kNumParameters) { resetParameters(); }

void TrackTransform::resetParameters() { setDefaults(std::vector<double>(kDefaults.begin(), kDefaults.end())); }

void TrackTransform::updateParameter(const Words& words, FxError& error) {
  if (words.size() < 4) {
    error = FxError::kTooFewWords;
    logLine(stringFormat("track_transform message too short (%zu words)", words.size()));
    return;
  }
  const NameEntry* entry = nullptr;
  for (const auto& e : kNames)
    if (e.name == words[2]) entry = &e;
  if (!entry) {
    error = FxError::kUnknownName;
    logLine(stringFormat("track_transform: unknown parameter name \"%.64s\"", words[2].c_str()));
    return;
  }
  // A known name with too few words, such as "positionX" with 5, is dropped without setting error.
  if (!entry->count.fits(words.size())) return;
  switch (entry->form) {
    case Form::Scale: {
      // Word 3 is the vertical scale, word 4 the horizontal one.
      uint64_t tag = getTimeFromTag(words[5], words[6]);
      // Both scales share one tag and one lock, so a snapshot never sees one updated without the
      // other.
      std::lock_guard lock(mutex_);
      setParameterAtIndex(1, readDoubleIn(words[3], entry->range), tag);
      setParameterAtIndex(0, readDoubleIn(words[4], entry->range), tag);
      break;
    }
    case Form::Value: {
      uint64_t tag = getTimeFromTag(words[4], words[5]);
      std::lock_guard lock(mutex_);
      setParameterAtIndex(entry->index, readDoubleIn(words[3], entry->range), tag);
      break;
    }
    case Form::Smoothing: {
      std::lock_guard lock(mutex_);
      // Smoothing factors are stored as parameters with tag 0; parametersForTime reads their
      // targets.
      setParameterAtIndex(entry->index, getSmoothingFactor(readFloatWord(words[3])), 0);
      break;
    }
    case Form::State:
      // Only a false word resets; a true one leaves every value as it is.
      if (!wordReadsTrue(words[3])) resetParameters();
      break;
  }
}

DeviceParameters TrackTransform::parametersForTime(uint64_t timeNs) {
  // Type 0 with five slots; indices 5 to 8 stay internal.
  DeviceParameters out{0, std::vector<double>(5)};
  {
    std::lock_guard lock(mutex_);
    // Read under the lock, so both scales are smoothed with the same factor.
    const auto scale = static_cast<float>(targetAt(kScaleSmoothing));
    const auto position = static_cast<float>(targetAt(kPositionSmoothing));
    const auto rotation = static_cast<float>(targetAt(kRotationSmoothing));
    out.parameters[0] = parameterForTime(timeNs, 0, scale);
    out.parameters[1] = parameterForTime(timeNs, 1, scale);
    out.parameters[2] = parameterForTime(timeNs, 2, position);
    out.parameters[3] = parameterForTime(timeNs, 3, position);
    out.parameters[4] = parameterForTime(timeNs, 4, rotation);
  }
  // Set once, after all five values were computed for timeNs.
  setLastUpdateTime(timeNs);
  return out;
}

}  // namespace tolvane
