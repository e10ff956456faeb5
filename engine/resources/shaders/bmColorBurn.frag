// Colour burn: 1 - (1 - below) / layer, with the limits where the layer is 0.
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return colorBurn(b, s);
}
