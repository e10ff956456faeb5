// Vertex stage of a camera picture with its segmentation mask: positions through the
// fixed-function matrices; the normalised texture coordinates scaled to the picture's pixel size
// ("texdim") for unit 0 and to the mask's ("texdimML") for unit 1.
#version 120

uniform vec2 texdim;
uniform vec2 texdimML;

void main() {
  gl_Position = ftransform();
  gl_TexCoord[0] = vec4(gl_MultiTexCoord0.st * texdim, 0.0, 1.0);
  gl_TexCoord[1] = vec4(gl_MultiTexCoord0.st * texdimML, 0.0, 1.0);
  gl_FrontColor = gl_Color;
}
