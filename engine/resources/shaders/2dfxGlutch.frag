// Glitch: the picture cut into blocks (multx x multy per picture, 1..512) and some of them moved
// sideways with their colour channels torn apart. amount (0..1) sets how far blocks move and how
// many are hit; scale (0..4) the size of the moves; variation (0..1) how much the channels part;
// levels (1..256) the number of distinct offsets.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float scale;
uniform float variation;
uniform float levels;
uniform float multx;
uniform float multy;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float a = fxLimit(amount, 0.0, 1.0);
  vec2 blocks = clamp(vec2(multx, multy), 1.0, 512.0);
  vec2 block = floor(uv * blocks);
  float n = floor(fxHash(block) * fxLimit(levels, 1.0, 256.0)) / fxLimit(levels, 1.0, 256.0);
  float hit = step(1.0 - a, fxHash(block + 17.0));
  float shift = (n - 0.5) * fxLimit(scale, 0.0, 4.0) * a * hit;
  float split = shift * fxLimit(variation, 0.0, 1.0);
  vec2 moved = vec2(fract(uv.x + shift), uv.y);
  vec4 wet = vec4(fxSample(moved + vec2(split, 0.0)).r, fxSample(moved).g, fxSample(moved - vec2(split, 0.0)).b,
                  fxSample(moved).a);
  gl_FragColor = fxMix(dry, wet);
}
