// Chroma crossfade that keys B in: B shows where its colour lies further from the key colour
// than the window 1 - fade_end..1 - fade_start, which falls as the crossfader rises (colours far
// from the key first, the key colour itself last).
// The result is A x param1 + B x param2 + the keyed picture x param3.
#version 120

#include "Crossfade.glsl"

uniform float param1;
uniform float param2;
uniform float param3;
uniform vec4 key;

void main() {
  vec4 a = pictureA();
  vec4 b = pictureB();
  vec4 keyed = mix(a, b, ramp(1.0 - fade_end, 1.0 - fade_start, keyDistance(b.rgb, key.rgb)));
  gl_FragColor = a * weight(param1) + b * weight(param2) + keyed * weight(param3);
}
