// Hap Q Alpha ('HapM'): the scaled YCoCg picture of 'HapY' plus an RGTC1 alpha plane on the
// second unit (alpha in its red channel).
#version 120

uniform sampler2D cocgsy_src;
uniform sampler2D alpha_src;

const vec4 kOffsets = vec4(-0.50196078431373, -0.50196078431373, 0.0, 0.0);

void main() {
  vec4 cocgsy = texture2D(cocgsy_src, gl_TexCoord[0].st) + kOffsets;
  float alpha = texture2D(alpha_src, gl_TexCoord[0].st).r;
  float scale = (cocgsy.z * (255.0 / 8.0)) + 1.0;
  float co = cocgsy.x / scale;
  float cg = cocgsy.y / scale;
  float y = cocgsy.w;
  gl_FragColor = vec4(y + co - cg, y + cg, y - co - cg, alpha) * gl_Color;
}
