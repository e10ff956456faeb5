// Colour dodge: below / (1 - layer), with the limits where the layer is 1.
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return colorDodge(b, s);
}
