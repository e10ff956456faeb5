// RGB levels: R, G and B are added to their channels (-1..1; -1 empties a channel, 1 fills it),
// A multiplies the alpha (0..1).
#version 120

#include "FxCommon.glsl"

uniform float R;
uniform float G;
uniform float B;
uniform float A;

void main() {
  vec4 dry = fxSample(fxCoord());
  vec3 offset = clamp(vec3(R, G, B), -1.0, 1.0);
  gl_FragColor = fxMix(dry, vec4(dry.rgb + offset, dry.a * fxLimit(A, 0.0, 1.0)));
}
