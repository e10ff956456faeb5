// Slit glow: light streaks out of the bright parts of the picture towards the direction angle
// (degrees: 0 right, 90 up), len (0..4) long in quarters of the picture, pos (-1..1) sliding the
// streak along that direction by up to a quarter of the picture; distort (-1..1) waves the
// streaks; amount (0..4) is their brightness.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float angle;
uniform float pos;
uniform float len;
uniform float distort;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 dir = fxRotate(vec2(1.0, 0.0), fxRadians(angle));
  vec2 across = vec2(-dir.y, dir.x);
  float wave = fxLimit(distort, -1.0, 1.0) * 0.05 * sin(dot(uv, across) * 30.0);
  vec2 step = (dir + across * wave * 10.0) * fxLimit(len, 0.0, 4.0) * 0.25 / 16.0;
  vec2 start = uv - dir * fxLimit(pos, -1.0, 1.0) * 0.25;
  vec3 light = vec3(0.0);
  for (int i = 0; i < 16; ++i) {
    vec3 s = fxSample(start - step * float(i)).rgb;
    light += max(s - 0.6, 0.0) * (1.0 - float(i) / 16.0);
  }
  vec3 c = dry.rgb + light * fxLimit(amount, 0.0, 4.0) * 0.3;
  gl_FragColor = fxMix(dry, vec4(c, dry.a));
}
