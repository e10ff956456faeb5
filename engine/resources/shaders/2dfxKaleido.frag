// Kaleidoscope: the picture folded into mirrored wedges around the centre (centerX, centerY, in
// picture coordinates: 0, 0 bottom left): 1 + divisions mirror pairs (divisions 0..32). The first
// wedge starts pointing right from the centre and opens counterclockwise, so with divisions 0 the
// half above the centre is kept and mirrored below it. Each wedge shows the picture around
// (offsetX, offsetY), the point that lands on the centre, zoomed in by 2^amount (amount -8..8).
// Angles and distances are measured in the picture's own proportions (aspect = width / height),
// so circles stay round.
#version 120

#include "FxCommon.glsl"

uniform float divisions;
uniform float offsetX;
uniform float offsetY;
uniform float centerX;
uniform float centerY;
uniform float amount;
uniform float aspect;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float ratio = fxLimit(aspect, 1e-3, 1e3);
  vec2 centre = vec2(fxLimit(centerX, -10.0, 10.0), fxLimit(centerY, -10.0, 10.0));
  vec2 p = uv - centre;
  p.x *= ratio;
  float wedge = kPi / (1.0 + floor(fxLimit(divisions, 0.0, 32.0)));
  float a = atan(p.y, p.x + (p.x == 0.0 && p.y == 0.0 ? 1.0 : 0.0));
  a = mod(a, 2.0 * wedge);
  if (a > wedge) a = 2.0 * wedge - a;
  vec2 q = vec2(cos(a), sin(a)) * length(p) / exp2(fxLimit(amount, -8.0, 8.0));
  q.x /= ratio;
  vec2 source = q + vec2(fxLimit(offsetX, -10.0, 10.0), fxLimit(offsetY, -10.0, 10.0));
  gl_FragColor = fxMix(dry, fxSample(fxMirror(source)));
}
