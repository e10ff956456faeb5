// The first texture as it is, tinted by the current colour: the default program of a shader
// plane that was given no other.
#version 120

uniform sampler2D sourceA;

void main() {
  gl_FragColor = texture2D(sourceA, gl_TexCoord[0].st) * gl_Color;
}
