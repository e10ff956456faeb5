// What the crossfade shaders (cf*.frag) share. They mix two straight RGBA pictures, sourceA
// (unit 0) and sourceB (unit 1), by the mixer's values: fade_start and fade_end, and for some
// modes luma, param1 to param3 and key. The crossfader gives side A and side B; the feedback
// stage gives the new frame (A) and the previous mixed picture (B). Weights are limited to 0..1.

uniform sampler2D sourceA;
uniform sampler2D sourceB;
uniform float fade_start;
uniform float fade_end;

vec4 pictureA() {
  return texture2D(sourceA, gl_TexCoord[0].st);
}

vec4 pictureB() {
  return texture2D(sourceB, gl_TexCoord[1].st);
}

float weight(float w) {
  return clamp(w, 0.0, 1.0);
}

// 0 below edge0 rising linearly to 1 at edge1; a hard step at edge0 when the window is empty or
// reversed (edge1 <= edge0).
float ramp(float edge0, float edge1, float v) {
  if (edge1 <= edge0) return step(edge0, v);
  return clamp((v - edge0) / (edge1 - edge0), 0.0, 1.0);
}

// Weight of picture B at t (0..1 across the picture) for a wipe in which B covers t < position.
// softness is the half-width of the soft edge; the edge starts softness before 0 and ends
// softness after 1, so position 0 shows only A and position 1 only B.
float wipeWeight(float t, float position, float softness) {
  float h = max(softness, 0.0);
  float edge = mix(-h, 1.0 + h, weight(position));
  return 1.0 - ramp(edge - h, edge + h, t);
}

// A wipe: position fade_start, soft-edge half-width fade_end.
vec4 wipe(float t) {
  return mix(pictureA(), pictureB(), wipeWeight(t, fade_start, fade_end));
}

// Rec. 709 luminance.
float luminance(vec3 rgb) {
  return dot(rgb, vec3(0.2126, 0.7152, 0.0722));
}

// Distance of a colour from the key colour, 0 (the key itself) to 1 (the opposite corner).
float keyDistance(vec3 rgb, vec3 keyColor) {
  return distance(rgb, keyColor) / sqrt(3.0);
}

// Two pictures combined channel by channel; the alpha of the combination is "A over B".
vec4 combined(vec4 a, vec4 b, vec3 rgb) {
  return vec4(rgb, a.a + b.a - a.a * b.a);
}

// Aspect ratio (width / height) of the picture being drawn, from the texture coordinates' rate of
// change across pixels, so that circles stay round.
float pictureAspect() {
  vec2 uv = gl_TexCoord[0].st;
  return abs(dFdy(uv.y)) / max(abs(dFdx(uv.x)), 1e-9);
}
