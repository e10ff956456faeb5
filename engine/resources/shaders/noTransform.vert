// Positions through the fixed-function matrices; texture coordinates passed on unchanged.
#version 120

void main() {
  gl_Position = ftransform();
  gl_TexCoord[0] = gl_MultiTexCoord0;
  gl_FrontColor = gl_Color;
}
