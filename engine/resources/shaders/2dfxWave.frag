// Wave: the picture rippled by two sine waves, freqh waves across its height moving it sideways
// with amplitude amph, freqv waves across its width moving it up and down with amplitude ampv
// (frequencies 0..200, amplitudes -1..1 of the picture), the wave field turned by rot (degrees)
// and moving with t; amount (0..1) sets the strength and draws the zoom (0.1..10) in with it.
#version 120

#include "FxCommon.glsl"

uniform float amount;
uniform float freqh;
uniform float freqv;
uniform float amph;
uniform float ampv;
uniform float rot;
uniform float zoom;
uniform float t;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float a = fxLimit(amount, 0.0, 1.0);
  vec2 p = fxRotate(uv - 0.5, fxRadians(rot));
  float phase = mod(fxLimit(t, -1e5, 1e5), 1000.0) * kTau;
  vec2 offset = vec2(fxLimit(amph, -1.0, 1.0) * sin(p.y * fxLimit(freqh, 0.0, 200.0) * kTau + phase),
                     fxLimit(ampv, -1.0, 1.0) * sin(p.x * fxLimit(freqv, 0.0, 200.0) * kTau + phase));
  offset = fxRotate(offset, -fxRadians(rot)) * a * 0.1;
  float z = mix(1.0, fxLimit(zoom, 0.1, 10.0), a);
  gl_FragColor = fxMix(dry, fxSample(fxMirror((uv - 0.5) / z + 0.5 + offset)));
}
