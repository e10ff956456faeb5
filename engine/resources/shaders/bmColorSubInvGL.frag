// The fixed-function blend glBlendFunc(GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR) with
// glBlendEquation(GL_FUNC_REVERSE_SUBTRACT): below x (1 - layer) - layer x layer.
// Results are limited to 0..1 as an 8-bit framebuffer limits them; the layer's alpha is its own
// (the strength enters through the shared mix, see BlendMode.glsl).
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return b * (1.0 - s) - s * s;
}
