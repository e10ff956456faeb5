// Polygonise: the picture as flat-coloured triangles, two to each cell of a sizex x sizey grid
// (cells a picture, 1..1000), the grid's corners pushed about by up to 0.4 cell times amount
// (0..1). Each triangle takes the colour at its middle, or with fromcolor (0..1) more of the
// average of its corners.
// colormode above 0.5 outlines the triangles in a darker shade.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float fromcolor;
uniform float colormode;
uniform float sizex;
uniform float sizey;

vec2 corner(vec2 cell, vec2 grid, float jitter) {
  vec2 j = vec2(fxHash(cell), fxHash(cell + 13.1)) - 0.5;
  return (cell + j * jitter) / grid;
}

// Barycentric coordinates of p in the triangle a, b, c (limited; a flat triangle gives a's).
vec3 barycentric(vec2 p, vec2 a, vec2 b, vec2 c) {
  vec2 v0 = b - a, v1 = c - a, v2 = p - a;
  float den = v0.x * v1.y - v1.x * v0.y;
  if (abs(den) < 1e-12) return vec3(1.0, 0.0, 0.0);
  float v = (v2.x * v1.y - v1.x * v2.y) / den;
  float w = (v0.x * v2.y - v2.x * v0.y) / den;
  return vec3(1.0 - v - w, v, w);
}

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 grid = clamp(vec2(sizex, sizey), 1.0, 1000.0);
  float jitter = fxLimit(amount, 0.0, 1.0) * 0.8;
  // Each cell is split along its diagonal into two triangles whose corners are pushed about; a
  // corner moves less than half a cell, so the triangle holding uv belongs to this cell or one
  // next to it.
  vec2 home = floor(uv * grid);
  vec2 a = corner(home, grid, jitter), b = corner(home + vec2(1.0, 0.0), grid, jitter);
  vec2 c = corner(home + vec2(1.0, 1.0), grid, jitter);
  vec3 w = barycentric(uv, a, b, c);
  bool found = false;
  for (int j = -1; j <= 1; ++j) {
    for (int i = -1; i <= 1; ++i) {
      vec2 cell = home + vec2(float(i), float(j));
      vec2 p00 = corner(cell, grid, jitter), p11 = corner(cell + vec2(1.0, 1.0), grid, jitter);
      for (int side = 0; side < 2; ++side) {
        vec2 p = corner(cell + (side == 0 ? vec2(1.0, 0.0) : vec2(0.0, 1.0)), grid, jitter);
        vec3 t = barycentric(uv, p00, p, p11);
        if (!found && min(t.x, min(t.y, t.z)) >= -1e-5) {
          found = true;
          a = p00;
          b = p;
          c = p11;
          w = t;
        }
      }
    }
  }
  vec4 middle = fxSample((a + b + c) / 3.0);
  vec4 corners = (fxSample(a) + fxSample(b) + fxSample(c)) / 3.0;
  vec4 fill = mix(middle, corners, fxLimit(fromcolor, 0.0, 1.0));
  float outline = colormode > 0.5 ? 1.0 - 0.5 * (1.0 - smoothstep(0.0, 0.06, min(w.x, min(w.y, w.z)))) : 1.0;
  gl_FragColor = fxMix(dry, vec4(fill.rgb * outline, fill.a));
}
