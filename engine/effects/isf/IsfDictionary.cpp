/*
 * Reads an ISF header dictionary into the engine's plain structures: a fixed table of input types
 * looked up by name, the per-frame value layout taken from "INPUTS", and a pass plan taken from
 * "PASSES", "PERSISTENT_BUFFERS" and "IMPORTED". Every lookup goes through member, which gives
 * null for a non-object or a missing key, so each reader skips or defaults absent keys instead of
 * throwing. isfValueSlots only sees inputs that already carry an integer "KIVINDEX". isfReadsTrue
 * and isfNumber turn loose header values into booleans and bounded numbers.
 */
#include "engine/effects/isf/IsfDictionary.h"

#include <array>
#include <cfloat>
#include <cmath>

#include "engine/effects/DeviceHandler.h"

namespace tolvane {

namespace {

// Names are distinct and the lookup is an exact, case-sensitive match; a limit of 0 refuses the
// type, and a valueCount of 0 gives the type no slot in the frame's values.
constexpr std::array<IsfInputTypeInfo, 9> kInputTypes{{
    {"float", IsfInputType::kFloat, 25, "float", 1},
    {"long", IsfInputType::kLong, 10, "int", 1},
    {"bool", IsfInputType::kBool, 10, "bool", 1},
    {"point2D", IsfInputType::kPoint2D, 7, "vec2", 2},
    {"event", IsfInputType::kEvent, 6, "bool", 1},
    {"color", IsfInputType::kColor, 7, "vec4", 4},
    {"image", IsfInputType::kImage, 1, "sampler2D", 0},
    {"audio", IsfInputType::kAudio, 0, "sampler2D", 0},
    {"audioFFT", IsfInputType::kAudioFFT, 0, "sampler2D", 0},
}};

// A WIDTH or HEIGHT value as expression text: numbers in their decimal form.
std::string expressionText(const IsfDictionary& value, const char* fallback) {
  if (value.is_string()) return value.get<std::string>();
  // dump gives the number's JSON text, e.g. 512 becomes "512" and 0.5 becomes "0.5".
  if (value.is_number()) return value.dump();
  // Booleans, null, arrays and objects fall back to the default expression.
  return fallback;
}

// The pointer points into the object and stays valid only while that object is not changed.
const IsfDictionary* member(const IsfDictionary& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Linear search over the nine entries; the pointer returned refers to the static table and lives
// for the whole program.
const IsfInputTypeInfo* findIsfInputType(std::string_view typeName) {
  for (const auto& info : kInputTypes)
    if (info.name == typeName) return &info;
  return nullptr;
}

bool isfReadsTrue(const IsfDictionary& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // "true" in any letter case is accepted here; any other text is left to wordReadsTrue.
    if (text.size() == 4 && (text[0] == 't' || text[0] == 'T') && (text[1] == 'r' || text[1] == 'R') &&
        (text[2] == 'u' || text[2] == 'U') && (text[3] == 'e' || text[3] == 'E'))
      return true;
    return wordReadsTrue(text);
  }
  return false;
}

std::optional<double> isfNumber(const IsfDictionary& value) {
  double number;
  if (value.is_boolean())
    number = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_number())
    number = value.get<double>();
  else if (value.is_string())
    number = readDouble(value.get_ref<const std::string&>());
  else
    return std::nullopt;
  // The negated test also refuses NaN and infinities, e.g. the text "1e39" exceeds FLT_MAX (about
  // 3.4e38) and gives nothing.
  if (!(std::fabs(number) <= static_cast<double>(FLT_MAX))) return std::nullopt;
  return number;
}

std::vector<IsfValueSlot> isfValueSlots(const IsfDictionary& dictionary) {
  std::vector<IsfValueSlot> slots;
  const IsfDictionary* inputs = member(dictionary, "INPUTS");
  if (!inputs || !inputs->is_array()) return slots;
  // Position 0 holds the state, so the first number sits at 1: float, point2D, image, color give
  // firstValue 1, 2, (no slot), 4, and isfValueCount returns 8.
  int32_t next = 1;
  for (const auto& input : *inputs) {
    const IsfDictionary* index = member(input, kKIVINDEX.data());
    const IsfDictionary* type = member(input, "TYPE");
    const IsfDictionary* name = member(input, "NAME");
    // An input lacking any of these keys, or with one of the wrong kind, gets no slot and uses no
    // positions.
    if (!index || !index->is_number_integer() || !type || !type->is_string() || !name || !name->is_string()) continue;
    const IsfInputTypeInfo* info = findIsfInputType(type->get_ref<const std::string&>());
    if (!info || info->valueCount == 0) continue;
    slots.push_back(IsfValueSlot{name->get<std::string>(), info->type, index->get<int32_t>(), next, info->valueCount});
    next += info->valueCount;
  }
  return slots;
}

int32_t isfValueCount(const std::vector<IsfValueSlot>& slots) {
  // Starts at 1 for the state value that leads every frame.
  int32_t count = 1;
  for (const auto& slot : slots) count += slot.valueCount;
  return count;
}

IsfPassPlan isfPassPlan(const IsfDictionary& dictionary) {
  IsfPassPlan plan;
  const IsfDictionary* persistentNames = member(dictionary, "PERSISTENT_BUFFERS");
  // "PERSISTENT_BUFFERS" may be an array of names or an object keyed by name; an empty target
  // never matches.
  auto persistentEntry = [&](const std::string& name) -> const IsfDictionary* {
    if (!persistentNames || name.empty()) return nullptr;
    if (persistentNames->is_array()) {
      for (const auto& entry : *persistentNames)
        if (entry.is_string() && entry.get_ref<const std::string&>() == name) return &entry;
      return nullptr;
    }
    return member(*persistentNames, name.c_str());
  };
  // Keeps the first-seen order and lists a name once, however many passes use it.
  auto addName = [](std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
      if (n == name) return;
    names.push_back(name);
  };

  const IsfDictionary* passes = member(dictionary, "PASSES");
  // A missing or non-array "PASSES" becomes one empty pass: no target, "$WIDTH" by "$HEIGHT".
  static const IsfDictionary kOnePass = IsfDictionary::array({IsfDictionary::object()});
  if (!passes || !passes->is_array()) passes = &kOnePass;
  for (const auto& entry : *passes) {
    IsfPass pass;
    // A non-object entry still counts as a pass with the default size, so pass positions stay
    // those of the file.
    if (!entry.is_object()) {
      pass.widthExpression = "$WIDTH";
      pass.heightExpression = "$HEIGHT";
      plan.passes.push_back(pass);
      continue;
    }
    if (const auto* target = member(entry, "TARGET"); target && target->is_string()) pass.target = target->get<std::string>();
    const IsfDictionary* declared = persistentEntry(pass.target);
    const auto* persistent = member(entry, "PERSISTENT");
    // Persistence needs a target; then either "PERSISTENT" reading true or a "PERSISTENT_BUFFERS"
    // declaration makes it persistent.
    pass.persistent = !pass.target.empty() && ((persistent && isfReadsTrue(*persistent)) || declared != nullptr);
    // Sizes and depth of the pass, else those a "PERSISTENT_BUFFERS" object gives its buffer.
    auto key = [&](const char* name, const char* alternative) -> const IsfDictionary* {
      // Order of precedence: the pass's own key, its alternative spelling, then the same key in
      // the declared buffer object.
      if (const auto* v = member(entry, name)) return v;
      if (const auto* v = member(entry, alternative)) return v;
      if (declared && declared->is_object()) return member(*declared, name);
      return nullptr;
    };
    const auto* width = key("WIDTH", "WIDTH:");
    const auto* height = key("HEIGHT", "HEIGHT:");
    pass.widthExpression = width ? expressionText(*width, "$WIDTH") : "$WIDTH";
    pass.heightExpression = height ? expressionText(*height, "$HEIGHT") : "$HEIGHT";
    // "FLOAT" only overrides when present; otherwise the pass keeps 8-bit targets.
    if (const auto* floating = key("FLOAT", "FLOAT")) pass.floatingPoint = isfReadsTrue(*floating);
    // "resultImage" and an empty target are the output, not buffers, so they need no texture unit.
    if (!pass.target.empty() && pass.target != "resultImage")
      addName(pass.persistent ? plan.permBufferNames : plan.tempBufferNames, pass.target);
    plan.passes.push_back(std::move(pass));
  }

  // For an object the key names the sampler unless "NAME" does; for an array the sampler stays
  // empty unless "NAME" gives one. An entry without a text "PATH" is dropped, so `imported` holds
  // only entries that have a path.
  if (const IsfDictionary* imported = member(dictionary, "IMPORTED")) {
    auto add = [&](const IsfDictionary& entry, const std::string& key) {
      const auto* path = member(entry, "PATH");
      if (!path || !path->is_string()) return;
      const auto* name = member(entry, "NAME");
      std::string sampler = name && name->is_string() ? name->get<std::string>() : key;
      plan.imported.push_back(IsfImportedImage{std::move(sampler), path->get<std::string>()});
    };
    if (imported->is_object())
      for (const auto& [key, entry] : imported->items()) add(entry, key);
    else if (imported->is_array())
      for (const auto& entry : *imported) add(entry, std::string());
  }
  return plan;
}

}  // namespace tolvane
