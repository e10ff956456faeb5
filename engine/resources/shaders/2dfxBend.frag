// Bend: the picture bent like a sheet around the centre (centerx, centery). Across its width the
// picture is raised by amount x bendx x (x - centerx)^2, so with a positive product its sides rise
// and with a negative one they sink (bendx -10..10); across its height it is moved right by
// amount x bendy x (y - centery)^2 (bendy -10..10); amount -1..1. random (0..1) adds uneven
// ripples whose count density (0..100) sets.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float bendx;
uniform float bendy;
uniform float centerx;
uniform float centery;
uniform float random;
uniform float density;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 p = uv - vec2(fxLimit(centerx, -10.0, 10.0), fxLimit(centery, -10.0, 10.0));
  float a = fxLimit(amount, -1.0, 1.0);
  vec2 bend = vec2(fxLimit(bendy, -10.0, 10.0) * p.y * p.y, fxLimit(bendx, -10.0, 10.0) * p.x * p.x);
  float k = fxLimit(density, 0.0, 100.0);
  vec2 ripple = vec2(sin(p.y * k * kTau + fxHash(vec2(floor(p.y * k), 1.0)) * kTau),
                     sin(p.x * k * kTau + fxHash(vec2(floor(p.x * k), 2.0)) * kTau));
  vec2 offset = a * (bend + fxLimit(random, 0.0, 1.0) * 0.05 * ripple);
  gl_FragColor = fxMix(dry, fxSample(fxMirror(uv - offset)));
}
