// Hard light: multiply with 2 x layer where the layer is below 0.5, else screen with
// 2 x layer - 1.
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return hardLight(b, s);
}
