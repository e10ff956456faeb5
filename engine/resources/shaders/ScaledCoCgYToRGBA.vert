// Vertex stage of the Hap draw programs: positions through the fixed-function matrices (so a
// plane's transform and flips apply), normalised texture coordinates passed on unchanged.
#version 120

void main() {
  gl_Position = ftransform();
  gl_TexCoord[0] = gl_MultiTexCoord0;
  gl_FrontColor = gl_Color;
}
