// Soft light, the W3C compositing formula.
#version 120

#include "BlendMode.glsl"

float softLightChannel(float b, float s) {
  if (s <= 0.5) return b - (1.0 - 2.0 * s) * b * (1.0 - b);
  float d = b <= 0.25 ? ((16.0 * b - 12.0) * b + 4.0) * b : sqrt(b);
  return b + (2.0 * s - 1.0) * (d - b);
}

vec3 blend(vec3 b, vec3 s, float sa) {
  return vec3(softLightChannel(b.r, s.r), softLightChannel(b.g, s.g), softLightChannel(b.b, s.b));
}
