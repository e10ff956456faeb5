// Kaputt: the picture breaks up into horizontal bands (shifty bands a picture, 1..1000) that slip
// sideways by up to shiftx + 0.2 of the picture (0..4) times amount (0..1); density (0..10) sets
// how many bands break. Broken bands lose colour depth to quantize levels a channel (1..256;
// fewer is cruder) and are tinted towards hue (turns) by colorize (0..1).
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float shifty;
uniform float shiftx;
uniform float density;
uniform float quantize;
uniform float colorize;
uniform float hue;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float a = fxLimit(amount, 0.0, 1.0);
  float band = floor(uv.y * fxLimit(shifty, 1.0, 1000.0));
  float broken = step(fxHash(vec2(band, 5.0)), fxLimit(density, 0.0, 10.0) * 0.1 * a);
  float slip = (fxHash(vec2(band, 9.0)) - 0.5) * 2.0 * (fxLimit(shiftx, 0.0, 4.0) + 0.2) * a * broken;
  vec4 c = fxSample(vec2(fract(uv.x + slip), uv.y));
  float levels = fxLimit(quantize, 1.0, 256.0);
  vec3 crude = floor(c.rgb * levels + 0.5) / levels;
  vec3 tint = fxHsvToRgb(vec3(fract(fxLimit(hue, -1e4, 1e4)), 1.0, max(fxLuma(crude), 0.0)));
  vec3 rgb = mix(c.rgb, mix(crude, tint, fxLimit(colorize, 0.0, 1.0)), broken);
  gl_FragColor = fxMix(dry, vec4(rgb, c.a));
}
