// Additive: A x fade_start + B x fade_end, so both pictures are whole in the middle of a
// crossfade; as feedback (fade_start 1) the previous picture is added with the gain fade_end.
#version 120

#include "Crossfade.glsl"

void main() {
  gl_FragColor = clamp(pictureA() * weight(fade_start) + pictureB() * weight(fade_end), 0.0, 1.0);
}
