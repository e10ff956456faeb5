// Luma crossfade that keys B in: B shows where its key value (its luminance, inverted by luma 1)
// lies above the window 1 - fade_end..1 - fade_start, which falls as the crossfader rises.
// The result is A x param1 + B x param2 + the keyed picture x param3.
#version 120

#include "Crossfade.glsl"

uniform float param1;
uniform float param2;
uniform float param3;
uniform float luma;

void main() {
  vec4 a = pictureA();
  vec4 b = pictureB();
  float k = mix(luminance(b.rgb), 1.0 - luminance(b.rgb), weight(luma));
  vec4 keyed = mix(a, b, ramp(1.0 - fade_end, 1.0 - fade_start, k));
  gl_FragColor = a * weight(param1) + b * weight(param2) + keyed * weight(param3);
}
