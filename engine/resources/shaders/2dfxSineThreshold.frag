// Sine threshold: each channel becomes hard light or dark by comparing it with sine bands that
// follow one another in the direction angle (degrees: 0 bands side by side from left to right,
// 90 stacked from the bottom up; each band lies at right angles to that direction), freq bands a
// picture (0..500); r, g and b shift each channel's bands (radians), so the channels separate
// into coloured lines. amount (0..1) mixes the banded picture over the original.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float angle;
uniform float freq;
uniform float r;
uniform float g;
uniform float b;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float along = dot(uv - 0.5, fxRotate(vec2(1.0, 0.0), fxRadians(angle)));
  vec3 phase = mod(clamp(vec3(r, g, b), -1e4, 1e4), kTau);
  vec3 bands = 0.5 + 0.5 * sin(along * fxLimit(freq, 0.0, 500.0) * kTau + phase);
  vec3 banded = step(bands, dry.rgb);
  gl_FragColor = fxMix(dry, vec4(mix(dry.rgb, banded, fxLimit(amount, 0.0, 1.0)), dry.a));
}
