// A rectangle texture as it is, tinted by the current colour.
#version 120
#extension GL_ARB_texture_rectangle : enable

uniform sampler2DRect sourceA;

void main() {
  gl_FragColor = texture2DRect(sourceA, gl_TexCoord[0].st) * gl_Color;
}
