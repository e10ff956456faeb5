// Bulge and twist: within a circle of radius size (0.001..10, in picture coordinates) around
// (centerx, centery) the picture swells out (amount 0..1) or is pinched in (amount -1..0) and is
// turned counterclockwise by twist turns at the centre (-10..10; negative turns clockwise), both
// fading to nothing at the circle's edge; glass (0..1) adds a ring ripple like thick glass.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float size;
uniform float centerx;
uniform float centery;
uniform float twist;
uniform float glass;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 centre = vec2(fxLimit(centerx, -10.0, 10.0), fxLimit(centery, -10.0, 10.0));
  vec2 p = uv - centre;
  float radius = fxLimit(size, 1e-3, 10.0);
  float d = length(p) / radius;  // 0 at the centre, 1 at the edge
  vec2 source = uv;
  if (d < 1.0) {
    float falloff = 1.0 - d;
    float bulge = fxPow(d, 1.0 + fxLimit(amount, -1.0, 1.0) * falloff);  // < d swells, > d pinches
    float ripple = fxLimit(glass, 0.0, 1.0) * 0.1 * sin(d * 30.0) * falloff;
    vec2 q = d > 0.0 ? p * ((bulge + ripple) / d) : p;
    // The picture turns by the angle where it reads from the other way.
    q = fxRotate(q, -fxLimit(twist, -10.0, 10.0) * kTau * falloff * falloff);
    source = centre + q;
  }
  gl_FragColor = fxMix(dry, fxSample(source));
}
