// Brightness, contrast and saturation; 0 leaves each unchanged. br adds light (-1..1); co scales
// the distance from mid grey by 1 + co (co -1..10: -1 gives flat grey); sa scales the distance
// from the grey of the same luma by 1 + sa (sa -1..10: -1 gives black and white).
#version 120

#include "FxCommon.glsl"

uniform float br;
uniform float co;
uniform float sa;

void main() {
  vec4 dry = fxSample(fxCoord());
  vec3 c = dry.rgb + fxLimit(br, -1.0, 1.0);
  c = (c - 0.5) * (1.0 + fxLimit(co, -1.0, 10.0)) + 0.5;
  c = mix(vec3(fxLuma(c)), c, 1.0 + fxLimit(sa, -1.0, 10.0));
  gl_FragColor = fxMix(dry, vec4(c, dry.a));
}
