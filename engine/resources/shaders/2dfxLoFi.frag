// Lo-fi: the picture brought down to a coarse grid of cols x rows blocks (1..4096 each) as amount
// goes from 0 (full resolution) to 1, shown through a scan-line and shadow-mask pattern of kx x ky
// lines per block (0..64; stronger with amount), its colours reduced towards 2 levels a channel
// as color goes from 0 to 1.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float cols;
uniform float rows;
uniform float kx;
uniform float ky;
uniform float color;

void main() {
  vec2 pixel = fxPixel();
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float a = fxLimit(amount, 0.0, 1.0);
  vec2 full = 1.0 / pixel;
  vec2 coarse = clamp(vec2(cols, rows), 1.0, 4096.0);
  // From one block a pixel at amount 0 to cols x rows blocks at amount 1, geometrically.
  vec2 grid = max(floor(full * vec2(fxPow(coarse.x / full.x, a), fxPow(coarse.y / full.y, a)) + 0.5), 1.0);
  vec2 cell = (floor(uv * grid) + 0.5) / grid;
  vec4 c = fxSample(cell);
  vec2 inCell = fract(uv * grid) * clamp(vec2(kx, ky), 0.0, 64.0);
  float mask = 1.0 - 0.3 * a * (0.5 - 0.5 * cos(kTau * inCell.x)) * (0.5 + 0.5 * cos(kTau * inCell.y));
  float levels = mix(255.0, 1.0, fxLimit(color, 0.0, 1.0));
  vec3 rgb = floor(c.rgb * levels + 0.5) / levels;
  gl_FragColor = fxMix(dry, vec4(rgb * mask, c.a));
}
