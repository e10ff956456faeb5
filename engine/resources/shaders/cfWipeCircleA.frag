// Wipe: B opens as a circle from the centre.
// fade_start is the position (0 all A, 1 all B), fade_end the half-width of the soft edge
// (0: a hard edge).
#version 120

#include "Crossfade.glsl"

// Distance from the centre, 0 there and 1 at the corners, measured with the picture's aspect.
float centreDistance() {
  float aspect = pictureAspect();
  vec2 p = vec2((gl_TexCoord[0].s - 0.5) * aspect, gl_TexCoord[0].t - 0.5);
  return length(p) / (0.5 * sqrt(aspect * aspect + 1.0));
}

void main() {
  gl_FragColor = wipe(centreDistance());
}
