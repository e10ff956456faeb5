// Blur: a soft disc of radius width x 2 pixels (width limited to 0..200). Each pass blurs the
// previous pass's output again, so more passes give a smoother, wider (Gaussian-like) blur.
#version 120

#include "FxCommon.glsl"

uniform float width;

void main() {
  vec2 pixel = fxPixel();
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 radius = fxLimit(width, 0.0, 200.0) * 2.0 * pixel;
  // Centre, an inner ring of 8 and an outer ring of 8 (rotated by half a step), weighted
  // towards the centre.
  vec4 sum = dry * 4.0;
  float total = 4.0;
  for (int i = 0; i < 8; ++i) {
    float a = float(i) * (kTau / 8.0);
    vec2 inner = vec2(cos(a), sin(a)) * 0.5;
    vec2 outer = vec2(cos(a + kTau / 16.0), sin(a + kTau / 16.0));
    sum += fxSample(uv + inner * radius) * 2.0 + fxSample(uv + outer * radius);
    total += 3.0;
  }
  gl_FragColor = fxMix(dry, sum / total);
}
