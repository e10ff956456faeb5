// Hap Q ('HapY'): scaled YCoCg in one DXT5 texture. Co and Cg sit in red and green around 0.5,
// the scale factor in blue, luma in alpha (the Hap format's published decoding).
#version 120

uniform sampler2D cocgsy_src;

const vec4 kOffsets = vec4(-0.50196078431373, -0.50196078431373, 0.0, 0.0);

void main() {
  vec4 cocgsy = texture2D(cocgsy_src, gl_TexCoord[0].st) + kOffsets;
  float scale = (cocgsy.z * (255.0 / 8.0)) + 1.0;
  float co = cocgsy.x / scale;
  float cg = cocgsy.y / scale;
  float y = cocgsy.w;
  gl_FragColor = vec4(y + co - cg, y + cg, y - co - cg, 1.0) * gl_Color;
}
