// Dissolve: A mixed towards B by fade_start (crossfader position, or feedback amount).
#version 120

#include "Crossfade.glsl"

void main() {
  gl_FragColor = mix(pictureA(), pictureB(), weight(fade_start));
}
