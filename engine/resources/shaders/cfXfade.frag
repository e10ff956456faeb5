// Crossfade mode 0: a linear mix from side A (fade_start 0) to side B (fade_start 1).
#version 120

uniform sampler2D sourceA;
uniform sampler2D sourceB;
uniform float fade_start;

void main() {
  vec4 a = texture2D(sourceA, gl_TexCoord[0].st);
  vec4 b = texture2D(sourceB, gl_TexCoord[1].st);
  gl_FragColor = mix(a, b, clamp(fade_start, 0.0, 1.0));
}
