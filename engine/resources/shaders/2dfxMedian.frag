// Median: each channel the median of nine samples, the pixel and a ring of eight at width pixels
// (0..50), the ring turned by anglemod radians. Removes specks and flattens the picture into
// painterly patches; width 0 leaves it unchanged.
#version 120

#include "FxCommon.glsl"

uniform float width;
uniform float anglemod;

#define SORT(a, b) { vec4 lo_ = min(a, b); b = max(a, b); a = lo_; }

void main() {
  vec2 pixel = fxPixel();
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 r = pixel * fxLimit(width, 0.0, 50.0);
  float turn = fxLimit(anglemod, -1e4, 1e4);
  vec4 v[9];
  v[0] = dry;
  for (int i = 0; i < 8; ++i) {
    float a = float(i) * (kTau / 8.0) + turn;
    v[i + 1] = fxSample(uv + vec2(cos(a), sin(a)) * r);
  }
  // The median of nine by the classic 19-exchange network.
  vec4 p0 = v[0], p1 = v[1], p2 = v[2], p3 = v[3], p4 = v[4], p5 = v[5], p6 = v[6], p7 = v[7], p8 = v[8];
  SORT(p1, p2) SORT(p4, p5) SORT(p7, p8) SORT(p0, p1) SORT(p3, p4) SORT(p6, p7)
  SORT(p1, p2) SORT(p4, p5) SORT(p7, p8) SORT(p0, p3) SORT(p5, p8) SORT(p4, p7)
  SORT(p3, p6) SORT(p1, p4) SORT(p2, p5) SORT(p4, p7) SORT(p4, p2) SORT(p6, p4)
  SORT(p4, p2)
  gl_FragColor = fxMix(dry, p4);
}
