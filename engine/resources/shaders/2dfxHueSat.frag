// Hue and saturation: hues turned by amount (turns), saturation scaled by 1 + huesat (-1..10:
// -1 gives black and white), both in HSL so lightness stays.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float huesat;

void main() {
  vec4 dry = fxSample(fxCoord());
  vec3 hsl = fxRgbToHsl(dry.rgb);
  hsl.x = fract(hsl.x + fract(fxLimit(amount, -1e4, 1e4)));
  hsl.y = clamp(hsl.y * (1.0 + fxLimit(huesat, -1.0, 10.0)), 0.0, 1.0);
  gl_FragColor = fxMix(dry, vec4(fxHslToRgb(hsl), dry.a));
}
