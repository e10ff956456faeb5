#pragma once
// The description of an ISF shader as the effect chain carries it: the shader file's JSON header
// with the engine's own keys added (the file's path, the GLSL texts), the table of input types,
// the layout of an effect's values per frame, and the pass plan read from "PASSES".
//
// Header keys the engine reads: "INPUTS" (per input "NAME", "TYPE", "DEFAULT", "MIN", "VALUES"),
// "IMPORTED", "PASSES" (per pass "TARGET", "PERSISTENT", "FLOAT", "WIDTH", "HEIGHT") and
// "PERSISTENT_BUFFERS". The loader (ISFShaderTools.h) has checked the kinds of all of them, so
// the readers here may rely on them. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane {

// Keys keep the file's order: imported images are declared in it.
using IsfDictionary = nlohmann::ordered_json;

// Keys the engine adds to the header.
inline constexpr std::string_view kISFFilePath = "kISFFilePath";
inline constexpr std::string_view kISFJSONFragmentRaw = "kISFJSONFragmentRaw";
inline constexpr std::string_view kISFJSONVertexRaw = "kISFJSONVertexRaw";
inline constexpr std::string_view kISFJSONVertexGLSL = "kISFJSONVertexGLSL";
inline constexpr std::string_view kISFJSONFragmentGLSL = "kISFJSONFragmentGLSL";
inline constexpr std::string_view kKIVINDEX = "KIVINDEX";

// The input types ("TYPE") and their codes; image and audio inputs carry no value.
enum class IsfInputType : int32_t {
  kFloat = 0,
  kLong = 1,
  kBool = 2,
  kPoint2D = 3,
  kEvent = 4,
  kColor = 5,
  kImage = 100,
  kAudio = 101,
  kAudioFFT = 102,
};

struct IsfInputTypeInfo {
  std::string_view name;    // "TYPE"
  IsfInputType type;
  int32_t limit;            // most inputs of the type in one file (0: refused)
  std::string_view glslType;
  int32_t valueCount;       // numbers per frame: 2 for a point, 4 for a colour, 0 for images
};

// The nine types, or nothing for any other "TYPE".
const IsfInputTypeInfo* findIsfInputType(std::string_view typeName);

// The set-up information of a chain entry (declared with the chain's records): an ISF effect's
// dictionary, shared read-only by the handler (Handler Queue) and the renderer (render queue).
struct EffectInitInfo {
  IsfDictionary dictionary;
};

// One valued input (every input but images) in the order of the effect's values. The values of
// a frame are, in order: the state (1 or 0), then per input its valueCount numbers from
// firstValue on: a point2D as x, y; a colour as r, g, b, a.
struct IsfValueSlot {
  std::string name;
  IsfInputType type;
  int32_t index;        // "KIVINDEX", from 1
  int32_t firstValue;   // position of its first number in the frame's values
  int32_t valueCount;
};
std::vector<IsfValueSlot> isfValueSlots(const IsfDictionary& dictionary);
// 1 (the state) + the numbers of all slots.
int32_t isfValueCount(const std::vector<IsfValueSlot>& slots);

// Render passes as "PASSES" describes them (one pass without a target when the key is missing).
struct IsfPass {
  std::string target;       // empty: none
  bool persistent = false;  // "PERSISTENT", or the target is named in "PERSISTENT_BUFFERS"
  bool floatingPoint = false;  // "FLOAT": a 32-bit float target
  std::string widthExpression;   // "WIDTH" as text ("$WIDTH" when none)
  std::string heightExpression;  // "HEIGHT" as text ("$HEIGHT" when none)
};
struct IsfImportedImage {
  std::string samplerName;  // "NAME", or the key of an "IMPORTED" object; may be empty
  std::string path;         // "PATH", relative to the shader's folder
};
struct IsfPassPlan {
  std::vector<IsfPass> passes;
  std::vector<std::string> tempBufferNames;  // distinct temporary targets, in pass order
  std::vector<std::string> permBufferNames;  // distinct persistent targets, in pass order
  std::vector<IsfImportedImage> imported;
  // Texture units a pass binds: 0 (the input), 1 (unused), then images, temporary and
  // persistent buffers.
  int32_t textureUnitsNeeded() const {
    return 2 + static_cast<int32_t>(imported.size() + tempBufferNames.size() + permBufferNames.size());
  }
};
IsfPassPlan isfPassPlan(const IsfDictionary& dictionary);

// A header value read as a boolean: true, a number other than 0, or a text that reads true.
bool isfReadsTrue(const IsfDictionary& value);
// A header value read as a number (numbers, booleans, number texts); nothing for other kinds and
// for values beyond the single-precision range.
std::optional<double> isfNumber(const IsfDictionary& value);

}  // namespace tolvane
