// RGB shift: red and blue pulled apart from green, red moved by (horizontal, vertical) x amount x
// 0.1 of the picture (positive values move it right and up) and blue the other way (each
// -10..10, amount -1..1); zoom (0.1..10) scales red up and blue down about the centre as amount
// grows, like a lens's colour fringes.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float zoom;
uniform float horizontal;
uniform float vertical;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float a = fxLimit(amount, -1.0, 1.0);
  vec2 offset = clamp(vec2(horizontal, vertical), -10.0, 10.0) * a * 0.1;
  float z = fxPow(fxLimit(zoom, 0.1, 10.0), abs(a));
  vec2 p = uv - 0.5;
  vec4 red = fxSample(p / z + 0.5 - offset);
  vec4 blue = fxSample(p * z + 0.5 + offset);
  gl_FragColor = fxMix(dry, vec4(red.r, dry.g, blue.b, max(dry.a, max(red.a, blue.a))));
}
