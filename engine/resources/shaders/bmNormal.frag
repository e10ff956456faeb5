// Blend mode 0 (normal): the layer (unit 1) over the picture below (unit 0), its alpha scaled by
// the layer's strength ("fade_start", the track's opacity). Straight (not premultiplied) alpha.
#version 120

uniform sampler2D sourceA;
uniform sampler2D sourceB;
uniform float fade_start;

void main() {
  vec4 below = texture2D(sourceA, gl_TexCoord[0].st);
  vec4 layer = texture2D(sourceB, gl_TexCoord[1].st);
  float a = layer.a * clamp(fade_start, 0.0, 1.0);
  float outAlpha = a + below.a * (1.0 - a);
  vec3 rgb = outAlpha > 0.0 ? (layer.rgb * a + below.rgb * below.a * (1.0 - a)) / outAlpha : vec3(0.0);
  gl_FragColor = vec4(rgb, outAlpha);
}
