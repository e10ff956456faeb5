// Chroma key: pixels whose colour lies within tol of the key colour (colorR, colorG, colorB;
// 0..1, or 0..255 when any of them is above 1) become transparent, with a soft edge fade wide
// beyond it. invert above 0.5 keeps only the keyed pixels instead. Distance: RGB distance / sqrt 3.
#version 120

#include "FxCommon.glsl"

uniform float colorR;
uniform float colorG;
uniform float colorB;
uniform float tol;
uniform float fade;
uniform float invert;

void main() {
  vec4 dry = fxSample(fxCoord());
  vec3 key = clamp(vec3(colorR, colorG, colorB), 0.0, 255.0);
  if (max(key.r, max(key.g, key.b)) > 1.0) key /= 255.0;
  float d = distance(dry.rgb, key) / sqrt(3.0);
  float t = fxLimit(tol, 0.0, 1.0);
  float f = fxLimit(fade, 0.0, 1.0);
  float keep = f > 0.0 ? clamp((d - t) / f, 0.0, 1.0) : (d > t ? 1.0 : 0.0);
  if (invert > 0.5) keep = 1.0 - keep;
  gl_FragColor = fxMix(dry, vec4(dry.rgb, dry.a * keep));
}
