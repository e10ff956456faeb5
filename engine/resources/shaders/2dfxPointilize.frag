// Pointillise: the picture as round dots on a dark ground, one dot per cell of 8 x 8 pixels of
// the picture (texdim: its size in pixels), each in the colour at its cell's centre. Rows of cells
// count from the bottom edge; every other column is set half a cell higher, and offset_Y moves the
// dots up by that many cells (its fraction: a whole cell looks the same).
#version 120

#include "FxCommon.glsl"

uniform float offset_Y;
uniform vec2 texdim;

const float kCellPixels = 8.0;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 size = clamp(texdim, vec2(1.0), vec2(65536.0));
  vec2 p = uv * size / kCellPixels;  // in cells
  float column = floor(p.x);
  p.y -= fract(fxLimit(offset_Y, -1e4, 1e4)) + 0.5 * mod(column, 2.0);
  vec2 cell = vec2(column, floor(p.y));
  vec2 centre = cell + 0.5;
  vec2 centreUV = (centre + vec2(0.0, fract(fxLimit(offset_Y, -1e4, 1e4)) + 0.5 * mod(column, 2.0))) *
                  kCellPixels / size;
  vec4 colour = fxSample(centreUV);
  float d = length(p - centre) * kCellPixels;  // in pixels
  float inDot = 1.0 - smoothstep(kCellPixels * 0.45 - 1.0, kCellPixels * 0.45, d);
  vec4 ground = vec4(colour.rgb * 0.15, colour.a);
  gl_FragColor = fxMix(dry, mix(ground, colour, inDot));
}
