// Pin light: min(below, 2 x layer) where the layer is below 0.5, else max(below, 2 x layer - 1).
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return mix(min(b, 2.0 * s), max(b, 2.0 * s - 1.0), step(0.5, s));
}
