#pragma once
// The plane side of the built-in effects as data: for every device type that draws with a
// plane of its own, the plane class name, the fx name (its fragment shader is the fx name
// followed by ".frag", drawn with "noTransform.vert") and the names of the plane's values in
// the order the type's handler yields them. The handler's value 0 ("state") feeds the plane's
// "active" entry and is not listed here: values[i] receives the handler's output i + 1.
//
// Every listed name is a float uniform of the effect's program except the names for which
// isNoGLValue() holds ("quality", the blur's pass count): those are plain values the plane
// keeps for itself and never sends to GL. bindsAspect: the program also has the float uniform
// "aspect" (the chain picture's width / height); bindsTexDim: the vec2 uniform "texdim"
// (the chain picture's size in pixels).
//
// Pure data, no GL: usable from any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace tolvane {

struct BuiltinEffectPlane {
  int32_t type;                             // the device type number (as in BuiltinEffects.h)
  std::string_view className;               // "Shader2dBlur" ...
  std::string_view fxName;                  // "2dfxBlur" ...; the fragment shader is fxName + ".frag"
  std::span<const std::string_view> values; // after "active": "drywet" first, then the effect's own
  bool bindsAspect;
  bool bindsTexDim;
};

inline constexpr std::string_view kActiveValueName = "active";
inline constexpr std::string_view kAspectUniformName = "aspect";
inline constexpr std::string_view kTexDimUniformName = "texdim";
inline constexpr std::string_view kVertexShaderName = "noTransform.vert";

// Names of plane values that never reach the program ("quality").
bool isNoGLValue(std::string_view name);

// The 33 types with a plane of their own, in type order.
std::span<const BuiltinEffectPlane> builtinEffectPlanes();
// The plane of a device type; nullptr for a type without a plane of its own (36, unknown).
const BuiltinEffectPlane* findBuiltinEffectPlane(int32_t type);
// The same, or for a type without a plane of its own the entry that has none: type 0, empty
// names, no values (a plane made from it has no program and never draws).
const BuiltinEffectPlane& builtinEffectPlaneOrNone(int32_t type);

}  // namespace tolvane
