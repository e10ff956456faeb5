// Rotate and tile: the picture turned counterclockwise by angle degrees about the anchor
// (xanchor, yanchor, in picture coordinates: 0, 0 bottom left) and shrunk about it into xtiles x
// ytiles copies (1, 1: no zoom; below 1 zooms in; a negative count flips). Rotation happens in the picture's own proportions (aspect = width / height), so shapes
// keep theirs. bmode says what lies beyond the picture's edges: 0 repeats it, 1 repeats it
// mirrored, 2 stretches its edge pixels, 3 and above leave transparent black.
#version 120

#include "FxCommon.glsl"

uniform float angle;
uniform float xtiles;
uniform float ytiles;
uniform float bmode;
uniform float xanchor;
uniform float yanchor;
uniform float aspect;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  float ratio = fxLimit(aspect, 1e-3, 1e3);
  vec2 anchor = vec2(fxLimit(xanchor, -10.0, 10.0), fxLimit(yanchor, -10.0, 10.0));
  vec2 tiles = vec2(fxLimit(xtiles, -1000.0, 1000.0), fxLimit(ytiles, -1000.0, 1000.0));
  vec2 p = (uv - anchor) * tiles;
  p.x *= ratio;
  p = fxRotate(p, -fxRadians(angle));
  p.x /= ratio;
  vec2 source = p + anchor;
  float mode = floor(fxLimit(bmode, 0.0, 3.0) + 0.5);
  vec4 wet;
  if (mode < 0.5) {
    wet = fxSample(fxRepeat(source));
  } else if (mode < 1.5) {
    wet = fxSample(fxMirror(source));
  } else if (mode < 2.5) {
    wet = fxSample(clamp(source, 0.0, 1.0));
  } else {
    bool inside = all(greaterThanEqual(source, vec2(0.0))) && all(lessThanEqual(source, vec2(1.0)));
    wet = inside ? fxSample(source) : vec4(0.0);
  }
  gl_FragColor = fxMix(dry, wet);
}
