// Divide: below / layer; a layer of 0 gives the limit: 1 over a below above 0, 0 over 0.
#version 120

#include "BlendMode.glsl"

float divideChannel(float b, float s) {
  if (b <= 0.0) return 0.0;
  if (s <= 0.0) return 1.0;
  return min(1.0, b / s);
}

vec3 blend(vec3 b, vec3 s, float sa) {
  return vec3(divideChannel(b.r, s.r), divideChannel(b.g, s.g), divideChannel(b.b, s.b));
}
