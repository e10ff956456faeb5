// Luma crossfade that keys A out: where A's key value (its luminance, inverted by luma 1) lies
// below the window fade_start..fade_end, B shows through; the window rises with the crossfader.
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
  float k = mix(luminance(a.rgb), 1.0 - luminance(a.rgb), weight(luma));
  vec4 keyed = mix(b, a, ramp(fade_start, fade_end, k));
  gl_FragColor = a * weight(param1) + b * weight(param2) + keyed * weight(param3);
}
