// Glow: bright parts of the picture bleed light around them. Each pass takes what is brighter
// than mid grey from its input, blurs it over up to width pixels (0..100) and
// screens it over the input with amount / 5 (amount 0..5); the five passes build the glow up.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float width;

// What of a colour lies above mid grey, stretched to 0..1.
vec3 bright(vec3 c) {
  return max(c - 0.5, 0.0) * 2.0;
}

void main() {
  vec2 pixel = fxPixel();
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 r = pixel * fxLimit(width, 0.0, 100.0);
  // Nine samples a pass (the centre and eight around it, at width and half of it by turns): the
  // five passes smooth the glow out, so one pass need not.
  vec3 sum = bright(dry.rgb);
  for (int i = 0; i < 8; ++i) {
    float a = float(i) * (kTau / 8.0);
    sum += bright(fxSample(uv + vec2(cos(a), sin(a)) * r * (i == 2 * (i / 2) ? 1.0 : 0.5)).rgb);
  }
  vec3 light = clamp(sum / 9.0 * fxLimit(amount, 0.0, 5.0) * 0.2, 0.0, 1.0);
  vec3 c = 1.0 - (1.0 - dry.rgb) * (1.0 - light);
  gl_FragColor = fxMix(dry, vec4(c, dry.a));
}
