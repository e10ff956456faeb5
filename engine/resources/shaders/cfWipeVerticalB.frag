// Wipe: B comes in from the bottom edge.
// fade_start is the position (0 all A, 1 all B), fade_end the half-width of the soft edge
// (0: a hard edge).
#version 120

#include "Crossfade.glsl"

void main() {
  gl_FragColor = wipe(gl_TexCoord[0].t);
}
