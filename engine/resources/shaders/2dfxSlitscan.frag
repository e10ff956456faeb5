// Slit-scan: the picture stretched out from a slit. The slit is the line across the picture at
// pos (-1..2) along the direction angle (degrees: 0 measures pos from the left edge to the right,
// 90 from the bottom edge up); beyond it the picture is smeared: amount (0..1) slows it down
// until, at 1, every pixel beyond shows the slit itself; scale (-10..10) repeats the stretched
// part, noise (0..1) shakes the slit along its length.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float scale;
uniform float angle;
uniform float pos;
uniform float noise;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 dir = fxRotate(vec2(1.0, 0.0), fxRadians(angle));
  vec2 across = vec2(-dir.y, dir.x);
  vec2 p = uv - 0.5;
  float d = dot(p, dir) + 0.5;
  float e = dot(p, across);
  float slit = fxLimit(pos, -1.0, 2.0);
  if (d > slit) {
    float beyond = (d - slit) * (1.0 - fxLimit(amount, 0.0, 1.0));
    d = slit + fract(clamp(beyond * fxLimit(scale, -10.0, 10.0), -1e4, 1e4));
  }
  e += (fxHash(vec2(floor(e * 300.0), 3.0)) - 0.5) * 0.05 * fxLimit(noise, 0.0, 1.0);
  vec2 source = (d - 0.5) * dir + e * across + 0.5;
  gl_FragColor = fxMix(dry, fxSample(fxMirror(source)));
}
