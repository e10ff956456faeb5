// Wave: the picture rippled by two sine waves, both starting at the middle of the picture: freqh
// waves up its height move it sideways by up to amph, and freqv waves along its width move it up
// and down by up to ampv (frequencies 0..200, amplitudes -1..1 times 0.1 of the picture). A
// positive amplitude moves the picture right (up) where its wave is positive: above (right of)
// the middle for the first half wave. rot (degrees) turns the wave field counterclockwise, t
// moves it; amount (0..1) sets the strength and draws the zoom (0.1..10) in with it.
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
  vec2 p = fxRotate(uv - 0.5, -fxRadians(rot));
  float phase = mod(fxLimit(t, -1e5, 1e5), 1000.0) * kTau;
  vec2 offset = vec2(fxLimit(amph, -1.0, 1.0) * sin(p.y * fxLimit(freqh, 0.0, 200.0) * kTau + phase),
                     fxLimit(ampv, -1.0, 1.0) * sin(p.x * fxLimit(freqv, 0.0, 200.0) * kTau + phase));
  offset = fxRotate(offset, fxRadians(rot)) * a * 0.1;
  float z = mix(1.0, fxLimit(zoom, 0.1, 10.0), a);
  // The picture moves by the offset: each pixel reads from the other way.
  gl_FragColor = fxMix(dry, fxSample(fxMirror((uv - 0.5) / z + 0.5 - offset)));
}
