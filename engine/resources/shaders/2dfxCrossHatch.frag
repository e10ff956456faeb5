// Cross-hatch: the picture drawn as pen hatching. Its luma is cut into levels steps (2..64);
// darker steps get more line directions, each turned a little further. freq (1..1000) lines a
// picture height, modulo (0..1) adds to their thickness (at least a fifth of the gap, so that
// the lines hold at any size), scale (0.01..100) the pattern's size, shift (-1..1) how
// far each step's lines move, time moves the lines. amount (0..1) blends from the picture to the
// hatching, which keeps the picture's colours on paper white.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float modulo;
uniform float scale;
uniform float shift;
uniform float freq;
uniform float time;
uniform float levels;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float steps = floor(fxLimit(levels, 2.0, 64.0));
  float dark = floor((1.0 - fxLuma(dry.rgb)) * steps + 0.5) / steps;  // 0 white .. 1 black
  vec2 p = (uv - 0.5) / fxLimit(scale, 0.01, 100.0);
  float thickness = clamp(0.2 + fxLimit(modulo, 0.0, 1.0), 0.0, 1.0);
  float k = fxLimit(freq, 1.0, 1000.0);
  float move = mod(fxLimit(time, -1e5, 1e5), 1000.0) + fxLimit(shift, -1.0, 1.0);
  float ink = 0.0;
  for (int i = 0; i < 4; ++i) {
    float level = float(i + 1) / 5.0;
    vec2 dir = fxRotate(vec2(1.0, 0.0), kPi * (0.25 + 0.5 * float(i) / 4.0 + 0.1 * float(i)));
    float line = fract(dot(p, dir) * k + move * float(i + 1));
    ink = max(ink, step(level, dark) * step(line, thickness));
  }
  vec3 hatch = mix(vec3(1.0), dry.rgb * 0.5, ink);
  gl_FragColor = fxMix(dry, vec4(mix(dry.rgb, hatch, fxLimit(amount, 0.0, 1.0)), dry.a));
}
