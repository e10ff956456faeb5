// Hap Alpha-Only ('HapA'): one RGTC1 channel (red) holding a matte. Shown as a grey picture
// whose brightness and alpha are the matte, so it can be seen and keyed with.
#version 120

uniform sampler2D tex;

void main() {
  float alpha = texture2D(tex, gl_TexCoord[0].st).r;
  gl_FragColor = vec4(alpha, alpha, alpha, alpha) * gl_Color;
}
