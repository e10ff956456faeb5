// One hue: every colour recoloured to a single hue (hue, turns) with its own saturation and
// brightness. Colours nearer the opposite side of the wheel (as seen from hue + shift) take the
// complementary hue instead, with their saturation scaled by comp (0..1; 0 leaves them grey).
#version 120

#include "FxCommon.glsl"

uniform float hue;
uniform float comp;
uniform float shift;

void main() {
  vec4 dry = fxSample(fxCoord());
  vec3 hsv = fxRgbToHsv(dry.rgb);
  float target = fract(fxLimit(hue, -1e4, 1e4));
  float centre = target + fract(fxLimit(shift, -1e4, 1e4));
  bool near = cos(kTau * (hsv.x - centre)) >= 0.0;
  vec3 mapped = near ? vec3(target, hsv.y, hsv.z) : vec3(fract(target + 0.5), hsv.y * fxLimit(comp, 0.0, 1.0), hsv.z);
  gl_FragColor = fxMix(dry, vec4(fxHsvToRgb(mapped), dry.a));
}
