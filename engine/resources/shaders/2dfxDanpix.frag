// Pixel-sorting look: bright pixels (luma above sq, 0..1) are dragged into streaks towards the
// direction angle (degrees, counterclockwise from straight down: 0 drags them down, 90 to the
// right, 180 up); amount (0..1) sets the streak length, up to half the picture. warp1
// and warp2 bend the streaks across and along the picture, sinamt waves their length across
// the picture, glassamt adds a ripple like uneven glass.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float sq;
uniform float warp1;
uniform float warp2;
uniform float angle;
uniform float glassamt;
uniform float sinamt;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 dir = fxRotate(vec2(0.0, -1.0), fxRadians(angle));
  vec2 across = vec2(-dir.y, dir.x);
  float u = dot(uv - 0.5, across);
  float v = dot(uv - 0.5, dir);
  float glass = fxLimit(glassamt, -1.0, 1.0) * 0.02;
  vec2 base = uv + glass * vec2(sin(uv.y * 80.0), sin(uv.x * 80.0));
  float wave = 1.0 + fxLimit(sinamt, -1.0, 1.0) * sin(u * 40.0);
  vec2 bent = dir + across * (fxLimit(warp1, -2.0, 2.0) - 0.5) * sin(u * 6.0) +
              across * (fxLimit(warp2, -2.0, 2.0) - 0.5) * sin(v * 6.0);
  vec2 step = normalize(bent + vec2(kTiny, 0.0)) * fxLimit(amount, 0.0, 1.0) * 0.5 * wave / 16.0;
  float threshold = fxLimit(sq, 0.0, 1.0);
  vec4 best = fxSample(base);
  float bestLuma = fxLuma(best.rgb);
  for (int i = 1; i <= 16; ++i) {
    vec4 s = fxSample(base - step * float(i));
    float l = fxLuma(s.rgb);
    if (l > threshold && l > bestLuma) {
      best = s;
      bestLuma = l;
    }
  }
  gl_FragColor = fxMix(dry, best);
}
