// A camera picture whose alpha is its segmentation mask (red channel of the mask texture).
// mlParam0 above 0.5 inverts the mask (keeps the background instead of the person).
#version 120
#extension GL_ARB_texture_rectangle : enable

uniform sampler2DRect sourceA;
uniform sampler2DRect sourceML;
uniform float mlParam0;

void main() {
  vec4 picture = texture2DRect(sourceA, gl_TexCoord[0].st);
  float mask = texture2DRect(sourceML, gl_TexCoord[1].st).r;
  if (mlParam0 > 0.5) mask = 1.0 - mask;
  gl_FragColor = vec4(picture.rgb, picture.a * mask) * gl_Color;
}
