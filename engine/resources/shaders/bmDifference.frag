// Difference: |below - layer|.
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return abs(b - s);
}
