/*
 * Builds the parameter handler of an ISF effect from a loaded dictionary. The constructor derives
 * each input slot's default values from its "DEFAULT", "MIN" or "VALUES" and applies them through
 * resetParameters. updateParameter routes each "update_parameter" message by name to the smoothing
 * factor, to the state or to an input slot, and store checks the word count for the slot's type
 * before writing under mutex_. parametersForTime reads every value once per frame: it smooths
 * floats, points and colours, and clears events after one frame. The set-up information stays
 * withheld until the images are decoded or left and the trial has passed, and a single
 * decodeStarted_ flag lets only the first call to decodePictures or leavePictures act.
 */
#include "engine/effects/isf/FxISFDeviceHandler.h"

#include <cctype>
#include <cmath>

#include "engine/effects/isf/IsfPictures.h"
#include "engine/platform/Log.h"

namespace tolvane {

namespace {

// Gives a pointer to the key's value, or nullptr when `object` is not an object or lacks the key,
// so that callers can chain checks without exceptions.
const IsfDictionary* member(const IsfDictionary& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A header number brought into the single-precision range; `fallback` for other kinds.
double numberOr(const IsfDictionary* value, double fallback) {
  if (!value) return fallback;
  return isfNumber(*value).value_or(fallback);
}

// A header point or colour as `count` numbers: missing ones from `padding`, extra ones dropped.
// A lone number fills the first component.
std::vector<double> componentsOr(const IsfDictionary* value, const std::vector<double>& padding) {
  // `padding` fixes the length and the fallback values, so it must not be empty. For example,
  // DEFAULT [0.5] with padding {1,1,1,1} gives {0.5,1,1,1}.
  std::vector<double> out = padding;
  if (!value) return out;
  if (!value->is_array()) {
    if (value->is_number()) out[0] = isfNumber(*value).value_or(padding[0]);
    return out;
  }
  // Each element is read on its own, so an element that is not a number keeps its padding value
  // while the others are still taken.
  for (size_t i = 0; i < out.size() && i < value->size(); ++i) out[i] = isfNumber((*value)[i]).value_or(padding[i]);
  return out;
}

// A bool's "DEFAULT": true, a number other than 0, or a text equal to "true" in any case.
bool defaultIsOn(const IsfDictionary& value) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "true";
  }
  return isfReadsTrue(value);
}

// Logs at most 16 words. With 20 words it shows the first 16 followed by ", ...)".
std::string joined(const Words& words) {
  std::string out;
  for (size_t i = 0; i < words.size() && i < 16; ++i) {
    if (i) out += ", ";
    out += wordForLog(words[i]);
  }
  return "(" + out + (words.size() > 16 ? ", ...)" : ")");
}

}  // namespace

// The base class is built first, while `dictionary` is still intact. Only afterwards does info_
// take it by move, and slots_ is computed again from info_'s copy.
FxISFDeviceHandler::FxISFDeviceHandler(IsfDictionary dictionary)
    : DeviceHandler(kDeviceType, isfValueCount(isfValueSlots(dictionary))),
      info_(std::make_shared<const EffectInitInfo>(EffectInitInfo{std::move(dictionary)})),
      slots_(isfValueSlots(info_->dictionary)) {
  // Images the loader left undecoded wait for decodePictures().
  const bool undecoded =
      !isfPassPlan(info_->dictionary).imported.empty() && !info_->dictionary.contains(kISFImportedPictures);
  // The handler waits for decodePictures only when the pass plan imports images and the dictionary
  // lacks kISFImportedPictures. Otherwise the loaded dictionary is already the draw info.
  if (undecoded)
    picturesPending_.store(true);
  else
    drawInfo_ = info_;
  defaultValues_.assign(static_cast<size_t>(numParameters()), 0.0);
  // Value 0 is the state; the input values follow it.
  defaultValues_[0] = 1.0;  // the effect starts switched on
  // A missing or non-array "INPUTS" is replaced by this empty array, so the loop simply runs zero
  // times.
  static const IsfDictionary kNoInputs = IsfDictionary::array();
  const IsfDictionary* inputs = member(info_->dictionary, "INPUTS");
  if (!inputs || !inputs->is_array()) inputs = &kNoInputs;
  // slotIndex walks slots_ in step with "INPUTS". An input only matches when its NAME equals the
  // next slot's name and it carries kKIVINDEX; any other input is skipped without advancing.
  size_t slotIndex = 0;
  for (const auto& input : *inputs) {
    if (slotIndex == slots_.size()) break;
    const IsfValueSlot& slot = slots_[slotIndex];
    const IsfDictionary* name = member(input, "NAME");
    if (!name || !name->is_string() || name->get_ref<const std::string&>() != slot.name ||
        !member(input, kKIVINDEX.data()))
      continue;
    ++slotIndex;
    const IsfDictionary* given = member(input, "DEFAULT");
    const IsfDictionary* minimum = member(input, "MIN");
    // Points at the slot's first value. Each case below writes as many values as its type holds:
    // one, two or four.
    auto* out = &defaultValues_[static_cast<size_t>(slot.firstValue)];
    switch (slot.type) {
      // A float takes DEFAULT, else MIN, else 0.
      case IsfInputType::kFloat: out[0] = numberOr(given, numberOr(minimum, 0.0)); break;
      case IsfInputType::kLong: {
        const IsfDictionary* values = member(input, "VALUES");
        const IsfDictionary* first = values && values->is_array() && !values->empty() ? &(*values)[0] : nullptr;
        // A long takes DEFAULT, else the first VALUES entry, else MIN, else 0, truncated toward
        // zero. For example, 2.7 gives 2 and -2.7 gives -2.
        out[0] = std::trunc(numberOr(given, numberOr(first, numberOr(minimum, 0.0))));
        break;
      }
      case IsfInputType::kBool:
      // Off unless DEFAULT is present and reads as on.
      case IsfInputType::kEvent: out[0] = given && defaultIsOn(*given) ? 1.0 : 0.0; break;
      case IsfInputType::kPoint2D: {
        // A point takes DEFAULT, else MIN. For example, [3] gives (3, 0).
        auto point = componentsOr(given ? given : minimum, {0.0, 0.0});
        out[0] = point[0];
        out[1] = point[1];
        break;
      }
      case IsfInputType::kColor: {
        auto color = componentsOr(given, {1.0, 1.0, 1.0, 1.0});
        // When an array DEFAULT is shorter than three, the missing r, g and b become 0 while alpha
        // stays 1. So [0.5] gives (0.5, 0, 0, 1), and a lone number 0.5 gives (0.5, 1, 1, 1).
        if (given && given->is_array() && given->size() < 3)
          for (size_t i = given->size(); i < 3; ++i) color[i] = 0.0;
        for (size_t i = 0; i < 4; ++i) out[i] = color[i];
        break;
      }
      default: break;
    }
    // emplace keeps the first entry, so when two inputs share a name, messages reach the earlier
    // slot.
    nameToSlot_.emplace(slot.name, slotIndex - 1);
  }
  // Applies defaultValues_ and sets the smoothing factor back to 1.
  resetParameters();
}

const IsfDictionary& FxISFDeviceHandler::getShaderSpec() const { return info_->dictionary; }

std::shared_ptr<const EffectInitInfo> FxISFDeviceHandler::getInitInfo() const {
  // Gives nullptr until the trial has passed. After that it gives drawInfo_, which is itself null
  // while the pictures are pending.
  if (trial() != Trial::kPassed) return nullptr;
  std::lock_guard lock(drawInfoMutex_);
  return drawInfo_;
}

void FxISFDeviceHandler::setDrawInfo(std::shared_ptr<const EffectInitInfo> info) {
  {
    std::lock_guard lock(drawInfoMutex_);
    // drawInfo_ is set before the release store below, so a reader that sees picturesPending()
    // false through the acquire load already finds the new info.
    drawInfo_ = std::move(info);
  }
  picturesPending_.store(false, std::memory_order_release);
}

void FxISFDeviceHandler::decodePictures() {
  // The exchange is shared with leavePictures: only the first of the two calls proceeds, and any
  // later call returns.
  if (!picturesPending() || decodeStarted_.exchange(true)) return;
  // Decodes a copy, so info_ keeps the dictionary as it was loaded.
  IsfDictionary dictionary = info_->dictionary;
  decodeIsfPictures(dictionary);
  setDrawInfo(std::make_shared<const EffectInitInfo>(EffectInitInfo{std::move(dictionary)}));
}

void FxISFDeviceHandler::leavePictures() {
  if (!picturesPending() || decodeStarted_.exchange(true)) return;
  // Publishes the undecoded dictionary as the draw info.
  setDrawInfo(info_);
}

std::string FxISFDeviceHandler::filePath() const {
  const IsfDictionary* path = member(info_->dictionary, kISFFilePath.data());
  // Gives an empty string when the key is absent or is not a string.
  return path && path->is_string() ? path->get<std::string>() : std::string();
}

void FxISFDeviceHandler::resetParameters() {
  setDefaults(defaultValues_);
  smoothing_.store(1.0f, std::memory_order_relaxed);
}

void FxISFDeviceHandler::updateParameter(const Words& words, FxError& error) {
  // The name at word 4 and the value at word 5 are the least that any message needs.
  if (words.size() < 6) {
    LogFormat("updateParameter: Insufficient number of messages: %s", joined(words).c_str());
    error = FxError::kTooFewWords;
    return;
  }
  const std::string& name = words[4];
  if (name == "smoothing") {
    // Stored atomically without mutex_; parametersForTime reads it once per frame.
    smoothing_.store(getSmoothingFactor(readFloatWord(words[5])), std::memory_order_relaxed);
    return;
  }
  if (name == "state") {
    // A null slot makes store treat the state as a bool at value index 0.
    store(nullptr, words, error);
    return;
  }
  auto it = nameToSlot_.find(name);
  if (it == nameToSlot_.end()) {
    // An unknown name stores nothing.
    error = FxError::kUnknownName;
    return;
  }
  store(&slots_[it->second], words, error);
}

void FxISFDeviceHandler::store(const IsfValueSlot* slot, const Words& words, FxError& error) {
  const IsfInputType type = slot ? slot->type : IsfInputType::kBool;
  const int32_t first = slot ? slot->firstValue : 0;
  // A point needs words up to 8 (component at 6, tag at 7 and 8). A colour needs words up to 10 (r
  // to a at 5 to 8, tag at 9 and 10). Every other type needs 6 words, and its tag is optional.
  const size_t needed = type == IsfInputType::kPoint2D ? 9 : type == IsfInputType::kColor ? 11 : 6;
  if (words.size() < needed) {
    LogFormat("updateParameter: Insufficient number of messages: %s", joined(words).c_str());
    error = FxError::kTooFewWords;
    return;
  }
  switch (type) {
    case IsfInputType::kPoint2D: {
      // Only x (0) and y (1) exist: any other component is refused rather than stored.
      const std::string& component = words[6];
      // The comparison is on exact text, so "00" or " 1" are refused.
      if (component != "0" && component != "1") {
        error = FxError::kUnknownName;
        return;
      }
      const uint64_t tag = getTimeFromTag(words[7], words[8]);
      std::lock_guard lock(mutex_);
      // x goes to value first and y to first + 1.
      setParameterAtIndex(first + (component == "1" ? 1 : 0), readFloatWord(words[5]), tag);
      return;
    }
    case IsfInputType::kColor: {
      const uint64_t tag = getTimeFromTag(words[9], words[10]);
      std::lock_guard lock(mutex_);
      // All four components are written under one lock with the same tag, so a frame never sees a
      // half-updated colour.
      for (int32_t k = 0; k < 4; ++k) setParameterAtIndex(first + k, readFloatWord(words[static_cast<size_t>(5 + k)]), tag);
      return;
    }
    default: break;
  }
  // The tag is used only when both of its words are present; otherwise it is 0.
  const uint64_t tag = words.size() >= 8 ? getTimeFromTag(words[6], words[7]) : 0;
  double value = 0.0;
  switch (type) {
    case IsfInputType::kFloat: value = readFloatWord(words[5]); break;
    case IsfInputType::kLong: value = std::trunc(readFloatWord(words[5])); break;
    // Covers bool, event and the state; the state comes here as kBool.
    default: value = wordReadsTrue(words[5]) ? 1.0 : 0.0; break;  // bool, event, state
  }
  std::lock_guard lock(mutex_);
  setParameterAtIndex(first, value, tag);
}

DeviceParameters FxISFDeviceHandler::parametersForTime(uint64_t timeNs) {
  DeviceParameters out{kDeviceType, std::vector<double>(static_cast<size_t>(numParameters()), 0.0)};
  // Read once, so every smoothed value in this frame uses the same factor.
  const float factor = smoothing();
  {
    std::lock_guard lock(mutex_);
    // The state is reported as 1 or 0 straight from its target, with no smoothing.
    out.parameters[0] = targetAt(0) != 0.0 ? 1.0 : 0.0;
    for (const auto& slot : slots_) {
      const int32_t first = slot.firstValue;
      auto at = static_cast<size_t>(first);
      switch (slot.type) {
        case IsfInputType::kFloat:
        case IsfInputType::kPoint2D:
        case IsfInputType::kColor:
          for (int32_t k = 0; k < slot.valueCount; ++k)
            out.parameters[at + static_cast<size_t>(k)] = parameterForTime(timeNs, first + k, factor);
          break;
        // An event reports 1 and then resets its target to 0 under the same lock, so the next
        // frame reports 0.
        case IsfInputType::kEvent:
          out.parameters[at] = targetAt(first) != 0.0 ? 1.0 : 0.0;
          // A triggered event is in exactly one frame.
          if (targetAt(first) != 0.0) setParameterAtIndex(first, 0.0, 0);
          break;
        // Long and bool report their target unsmoothed.
        default: out.parameters[at] = targetAt(first); break;
      }
    }
  }
  setLastUpdateTime(timeNs);
  return out;
}

}  // namespace tolvane
