// Crop: bands of the picture cleared to transparent black along its top, bottom, left and right
// edges as seen, each a share of the picture's height or width (0..1).
#version 120

#include "FxCommon.glsl"

uniform float top;
uniform float bottom;
uniform float left;
uniform float right;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  bool inside = uv.y <= 1.0 - fxLimit(top, 0.0, 1.0) && uv.y >= fxLimit(bottom, 0.0, 1.0) &&
                uv.x >= fxLimit(left, 0.0, 1.0) && uv.x <= 1.0 - fxLimit(right, 0.0, 1.0);
  gl_FragColor = fxMix(dry, inside ? dry : vec4(0.0));
}
