// HSB shift: hue, saturation and brightness shifted by amount (-10..10), more towards the side
// of the picture that angle (degrees: 0 the right side, 90 the top) points to: hue by amount
// turns times (1 + position along the direction), saturation and brightness by amount times the
// position (-0.7..0.7, from the middle). wrap above 0.5 wraps saturation and brightness round
// (0.9 + 0.2 gives 0.1) instead of limiting them.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float angle;
uniform float wrap;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float a = fxLimit(amount, -10.0, 10.0);
  float along = dot(uv - 0.5, fxRotate(vec2(1.0, 0.0), fxRadians(angle)));
  vec3 hsv = fxRgbToHsv(dry.rgb);
  hsv.x = fract(hsv.x + a * (1.0 + along));
  vec2 sv = hsv.yz + a * along;
  hsv.yz = wrap > 0.5 ? fract(sv) : clamp(sv, 0.0, 1.0);
  gl_FragColor = fxMix(dry, vec4(fxHsvToRgb(hsv), dry.a));
}
