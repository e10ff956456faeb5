// Hard mix: 1 where below + layer reaches 1, else 0. Half an 8-bit step of tolerance makes two
// 8-bit values that add up to 255 count as reaching 1 despite rounding.
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return step(1.0 - 0.5 / 255.0, b + s);
}
