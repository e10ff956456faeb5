// Chroma crossfade that keys A out: where A's colour lies closer to the key colour than the
// window fade_start..fade_end, B shows through; the window widens with the crossfader.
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
  vec4 keyed = mix(b, a, ramp(fade_start, fade_end, keyDistance(a.rgb, key.rgb)));
  gl_FragColor = a * weight(param1) + b * weight(param2) + keyed * weight(param3);
}
