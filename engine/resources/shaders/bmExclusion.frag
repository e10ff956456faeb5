// Exclusion: below + layer - 2 x below x layer.
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return b + s - 2.0 * b * s;
}
