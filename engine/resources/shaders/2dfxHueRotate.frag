// Hue rotation: every hue turned by hue (turns: 1/3 takes red to green), the colour wheel
// stretched by 1 + huewidth (-1..10) so that neighbouring hues spread apart, saturation scaled
// by saturate (0..10) and lightness moved by level (-1..1).
#version 120

#include "FxCommon.glsl"

uniform float hue;
uniform float saturate;
uniform float level;
uniform float huewidth;

void main() {
  vec4 dry = fxSample(fxCoord());
  vec3 hsv = fxRgbToHsv(dry.rgb);
  hsv.x = fract(hsv.x * (1.0 + fxLimit(huewidth, -1.0, 10.0)) + fract(fxLimit(hue, -1e4, 1e4)));
  hsv.y = clamp(hsv.y * fxLimit(saturate, 0.0, 10.0), 0.0, 1.0);
  vec3 c = fxHsvToRgb(hsv) + fxLimit(level, -1.0, 1.0);
  gl_FragColor = fxMix(dry, vec4(c, dry.a));
}
