// Vertex stage of rectangle-texture pictures (movies, cameras, frame-sharing input): positions
// through the fixed-function matrices; the plane's normalised texture coordinates scaled to the
// texture's pixel size ("texdim"), which rectangle textures are addressed in.
#version 120

uniform vec2 texdim;

void main() {
  gl_Position = ftransform();
  gl_TexCoord[0] = vec4(gl_MultiTexCoord0.st * texdim, 0.0, 1.0);
  gl_FrontColor = gl_Color;
}
