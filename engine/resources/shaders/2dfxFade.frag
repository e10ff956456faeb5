// Fade: the picture faded towards the colour of hue (turns), sat and val (0..1; the default is
// white) by fade (0..1), through a curve that passes through (curvex, curvey) (each 0.01..0.99;
// 0.5, 0.5 is straight): above the diagonal the fade comes early, below it late.
#version 120

#include "FxCommon.glsl"

uniform float fade;
uniform float curvex;
uniform float curvey;
uniform float hue;
uniform float sat;
uniform float val;

void main() {
  vec4 dry = fxSample(fxCoord());
  float x = fxLimit(curvex, 0.01, 0.99);
  float y = fxLimit(curvey, 0.01, 0.99);
  float f = fxPow(fxLimit(fade, 0.0, 1.0), log(y) / log(x));
  vec3 target = fxHsvToRgb(vec3(fract(fxLimit(hue, -1e4, 1e4)), fxLimit(sat, 0.0, 1.0), fxLimit(val, 0.0, 1.0)));
  gl_FragColor = fxMix(dry, vec4(mix(dry.rgb, target, f), dry.a));
}
