// Difference crossfade: A x fade_start + B x fade_end + (difference of A and B) x param1; the
// crossfader passes through the combination in the middle.
#version 120

#include "Crossfade.glsl"

uniform float param1;

void main() {
  vec4 a = pictureA();
  vec4 b = pictureB();
  vec4 both = combined(a, b, abs(a.rgb - b.rgb));
  gl_FragColor = clamp(a * weight(fade_start) + b * weight(fade_end) + both * weight(param1), 0.0, 1.0);
}
