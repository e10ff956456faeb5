// Levels: input black point min and white point max (both -1..2) stretched to 0..1, then the
// gamma (0.01..100; above 1 brightens the mid tones). min above max inverts the picture.
#version 120

#include "FxCommon.glsl"

uniform float min;
uniform float max;
uniform float gamma;

void main() {
  vec4 dry = fxSample(fxCoord());
  float lo = fxLimit(min, -1.0, 2.0);
  float hi = fxLimit(max, -1.0, 2.0);
  // The uniforms hide the built-in min and max here: only clamp and the helpers are used.
  vec3 c = clamp((dry.rgb - lo) * fxDiv(1.0, hi - lo), 0.0, 1.0);
  c = fxPow(c, 1.0 / fxLimit(gamma, 0.01, 100.0));
  gl_FragColor = fxMix(dry, vec4(c, dry.a));
}
