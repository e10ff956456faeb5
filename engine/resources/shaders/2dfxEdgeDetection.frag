// Edge detection: the colour gradient (Sobel) at a distance of 1 + width pixels (width 0..50),
// bright where the picture changes; a change of threshold (0.05..10) in one step shows as white.
#version 120

#include "FxCommon.glsl"

uniform float width;
uniform float threshold;

vec3 at(vec2 uv, vec2 step, float x, float y) {
  return fxSample(uv + vec2(x, y) * step).rgb;
}

void main() {
  vec2 pixel = fxPixel();
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 s = pixel * (1.0 + fxLimit(width, 0.0, 50.0));
  vec3 tl = at(uv, s, -1.0, 1.0), t = at(uv, s, 0.0, 1.0), tr = at(uv, s, 1.0, 1.0);
  vec3 l = at(uv, s, -1.0, 0.0), r = at(uv, s, 1.0, 0.0);
  vec3 bl = at(uv, s, -1.0, -1.0), b = at(uv, s, 0.0, -1.0), br = at(uv, s, 1.0, -1.0);
  vec3 gx = (tr + 2.0 * r + br) - (tl + 2.0 * l + bl);
  vec3 gy = (tl + 2.0 * t + tr) - (bl + 2.0 * b + br);
  vec3 edge = sqrt(gx * gx + gy * gy) * 0.25 / fxLimit(threshold, 0.05, 10.0);
  gl_FragColor = fxMix(dry, vec4(edge, dry.a));
}
