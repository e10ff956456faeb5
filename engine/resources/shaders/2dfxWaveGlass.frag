// Wave glass: the picture seen through rippled glass made of two sine waves. Wave 1 runs along
// the direction (wave1x, wave1y; (0, 1) runs up, its crests lie across the picture) with scale1
// ripples a picture, wave 2 along (wave2x, wave2y) with
// scale2 (directions -10..10, scales 0..200); amount (-1..1) sets how strongly they bend the view.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float scale1;
uniform float scale2;
uniform float wave1x;
uniform float wave1y;
uniform float wave2x;
uniform float wave2y;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 d1 = clamp(vec2(wave1x, wave1y), -10.0, 10.0);
  vec2 d2 = clamp(vec2(wave2x, wave2y), -10.0, 10.0);
  float w1 = sin(dot(uv, d1) * fxLimit(scale1, 0.0, 200.0) * kTau);
  float w2 = sin(dot(uv, d2) * fxLimit(scale2, 0.0, 200.0) * kTau);
  vec2 offset = fxLimit(amount, -1.0, 1.0) * 0.05 * vec2(w1 + 0.5 * w2, w2 + 0.5 * w1);
  gl_FragColor = fxMix(dry, fxSample(fxMirror(uv + offset)));
}
