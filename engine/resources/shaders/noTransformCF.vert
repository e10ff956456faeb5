// Vertex stage of the two-texture planes (crossfades, blend modes, feedback, effects): positions
// through the fixed-function matrices; texture coordinates unchanged for both samplers.
#version 120

void main() {
  gl_Position = ftransform();
  gl_TexCoord[0] = gl_MultiTexCoord0;
  gl_TexCoord[1] = gl_MultiTexCoord0;
  gl_FrontColor = gl_Color;
}
