#pragma once
// The built-in effects (device types 1 to 34 and 36) as data: device name, type number,
// parameters with their names, defaults and kinds, and the update variant by which the
// handler reads "update_parameter" messages. One handler class serves every type.
//
// "update_parameter" words: 0 address, 1 "fx", 2 "update_parameter", 3 device key,
// 4 parameter name, 5 value, 6 and 7 the time tag (low, high). Variants:
//   TaggedValue           8 words or more (else error 1); a name not in the map: error 3; the
//                         value goes to its index, the control index stores the smoothing factor.
//   UntaggedState         6 words suffice for "state" (tag 0); every other name needs 8 and is
//                         ignored with fewer, without an error.
//   RGBTriple             10 words: "RGB" sets three colour targets (words 5–7, tag in 8 and 9),
//                         any other name is ignored; 8 words: as TaggedValue, "RGB" ignored; any
//                         other count: error 1.
//   TaggedValueFixedMix   as TaggedValue, "dryWet" accepted and ignored (the plane's mix stays 1).
//   TaggedValueUnsmoothed as TaggedValue for a type without a smoothing control: values are stored
//                         and handed out unsmoothed.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/effects/DeviceHandler.h"

namespace tolvane {

enum class UpdateVariant { TaggedValue, UntaggedState, RGBTriple, TaggedValueFixedMix, TaggedValueUnsmoothed };

// How a parameter's target is read from its word and handed out per frame.
enum class ParameterKind {
  State,     // on/off: the word's chain and plane readings (stateValueForWord), never smoothed
  Smoothed,  // the word read as a float; output smoothed with the factor of the control index
  Plain,     // the word read as a number; output as stored, never smoothed
  Control,   // the smoothing control: stores the factor 1 + 70·s²; never output
};

struct EffectParameter {
  std::string_view name;  // message name; empty: set only through a multi-value form ("RGB")
  double defaultValue;
  ParameterKind kind;
};

struct BuiltinEffectType {
  std::string_view deviceName;
  int32_t type;
  UpdateVariant variant;
  std::span<const EffectParameter> parameters;  // in index order; index 0 is "state"
  int32_t smoothingIndex;                       // the control index S; -1 when there is none

  constexpr int32_t numParameters() const { return static_cast<int32_t>(parameters.size()); }
  // Values per frame: the indices before the control index (all of them without one).
  constexpr int32_t numOutputs() const { return smoothingIndex >= 0 ? smoothingIndex : numParameters(); }
  // Index of a message name (exact, with case); nothing for an unknown or empty name.
  std::optional<int32_t> indexOfName(std::string_view name) const;
};

// Every built-in type, in type order.
std::span<const BuiltinEffectType> builtinEffectTypes();
// The type of a device name of the chain messages ("FxBlur" ...); nothing when unknown.
const BuiltinEffectType* findBuiltinEffect(std::string_view deviceName);

// The parameter handler of one built-in type.
class BuiltinEffectHandler final : public DeviceHandler {
 public:
  // The type's table entry must outlive the handler (the tables are static).
  explicit BuiltinEffectHandler(const BuiltinEffectType& type);

  void updateParameter(const Words& words, FxError& error) override;
  void resetParameters() override;
  DeviceParameters parametersForTime(uint64_t timeNs) override;

  const BuiltinEffectType& effectType() const { return type_; }

 private:
  // Reads word as the kind of index and stores it with the tag; mutex_ held.
  void storeWord(int32_t index, std::string_view word, uint64_t timeStamp);
  // The variants above; an ignoredIndex of -1 ignores nothing.
  void updateTaggedValue(const Words& words, FxError& error, int32_t ignoredIndex);
  void updateUntaggedState(const Words& words, FxError& error);
  void updateRGBTriple(const Words& words, FxError& error);

  const BuiltinEffectType& type_;
};

}  // namespace tolvane
