// Linear light: below + 2 x layer - 1.
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return b + 2.0 * s - 1.0;
}
