// The fixed-function blend glBlendFunc(GL_SRC_ALPHA, GL_ONE) with
// glBlendEquation(GL_FUNC_REVERSE_SUBTRACT): below - layer x layer alpha.
// Results are limited to 0..1 as an 8-bit framebuffer limits them; the layer's alpha is its own
// (the strength enters through the shared mix, see BlendMode.glsl).
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return b - s * sa;
}
