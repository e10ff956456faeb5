// Noise: grain of strength amount (0..1) laid over the picture, changing with t. mode picks the
// grain: 0 added grey grain, 1 added colour grain, 2 (and above) film grain that scales with the
// picture's brightness. A copy of the picture moved copydist (-1..1) of the picture towards the
// direction copyangle (turns, counterclockwise from the right: 0.25 moves it up) is mixed in by
// copywet (0..1) times amount: a shaky double image.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float mode;
uniform float copyangle;
uniform float copydist;
uniform float copywet;
uniform float t;

void main() {
  vec2 pixel = fxPixel();
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float a = fxLimit(amount, 0.0, 1.0);
  float seed = fract(fxLimit(t, -1e4, 1e4) * 0.6180339) * 100.0;
  vec2 q = floor(uv / pixel) + seed;  // one grain a pixel
  vec3 grain = vec3(fxHash(q), fxHash(q + 31.7), fxHash(q + 71.3)) - 0.5;
  float m = floor(fxLimit(mode, 0.0, 2.0) + 0.5);
  vec3 noise = m < 0.5 ? grain.rrr : (m < 1.5 ? grain : grain.rrr * 2.0 * fxLuma(dry.rgb));
  vec2 away = vec2(cos(kTau * fract(fxLimit(copyangle, -1e4, 1e4))), sin(kTau * fract(fxLimit(copyangle, -1e4, 1e4))));
  vec4 copy = fxSample(uv - away * fxLimit(copydist, -1.0, 1.0));
  vec3 c = mix(dry.rgb, copy.rgb, fxLimit(copywet, 0.0, 1.0) * a * 0.5) + noise * a;
  gl_FragColor = fxMix(dry, vec4(c, dry.a));
}
