// What the effect shaders (2dfx*.frag) share. Each reads its input picture, straight RGBA, from
// sourceA (unit 0) and writes the effect mixed with that input by drywet: 0 (or below) gives the
// input texel itself, 1 (or above) the effect alone. The target has the picture's size.
//
// Places and directions are the picture's as a viewer sees it, in picture coordinates: x from 0
// at the left edge to 1 at the right, y from 0 at the bottom edge to 1 at the top, so (0, 0) is
// the bottom left (as ISF's isf_FragNormCoord). Angles are in degrees and turns count the same
// way: counterclockwise as seen, 0 pointing right, 90 up. "Up", "top", a y position or a centre y
// all mean this y. Every effect input is stored top row first (still images, movie pictures,
// camera and shared pictures, render targets alike), so its texture coordinate t runs from 0 at
// the top of the picture as shown: fxCoord and fxSample are the one place that turns picture
// coordinates into texture coordinates, and no effect reads gl_TexCoord or sourceA itself. Each
// pass writes its target in the same order (the quad is drawn with its t running up the target),
// so the picture stays upright through any number of passes and effects.
//
// Every value is a float uniform that may hold anything a message can carry: 0, negative or
// huge. Each effect limits its values to a working range before using them (fxLimit), and
// divisions, powers, logarithms and roots go through the guarded helpers below, so no value
// leads to NaN or Inf. Hues are in turns (1 = the whole colour wheel), positions and sizes in
// picture coordinates unless an effect says otherwise.

uniform sampler2D sourceA;
uniform float drywet;

const float kPi = 3.14159265;
const float kTau = 6.28318531;
const float kTiny = 1e-6;

// ---- Values ---------------------------------------------------------------------------------

float fxLimit(float v, float lo, float hi) {
  return clamp(v, lo, hi);
}

// a / b with b kept at least kTiny away from 0 (its sign kept).
float fxDiv(float a, float b) {
  return a / (abs(b) < kTiny ? (b < 0.0 ? -kTiny : kTiny) : b);
}

vec2 fxDiv(vec2 a, vec2 b) {
  return vec2(fxDiv(a.x, b.x), fxDiv(a.y, b.y));
}

// x^e for x >= 0 (negative x count as 0), the result limited to the float range.
float fxPow(float x, float e) {
  if (x <= 0.0) return e > 0.0 ? 0.0 : 1.0;
  return exp2(clamp(e * log2(x), -126.0, 126.0));
}

vec3 fxPow(vec3 x, float e) {
  return vec3(fxPow(x.r, e), fxPow(x.g, e), fxPow(x.b, e));
}

float fxLog(float x) {
  return log(max(x, kTiny));
}

float fxSqrt(float x) {
  return sqrt(max(x, 0.0));
}

// An angle in degrees (limited to +-100000) in radians.
float fxRadians(float degrees) {
  return radians(fxLimit(degrees, -1e5, 1e5));
}

vec2 fxRotate(vec2 p, float angleRadians) {
  float c = cos(angleRadians);
  float s = sin(angleRadians);
  return vec2(c * p.x - s * p.y, s * p.x + c * p.y);
}

// A pseudo-random number in 0..1 for a point (the point limited so that sin keeps its precision).
float fxHash(vec2 p) {
  p = mod(clamp(p, -1e5, 1e5), 1000.0);
  return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453);
}

// ---- Coordinates and samples ----------------------------------------------------------------

// Picture coordinates of a texture coordinate and back: the same flip both ways.
vec2 fxPictureFromTexture(vec2 st) {
  return vec2(st.x, 1.0 - st.y);
}

// This pixel's place in picture coordinates ((0, 0) bottom left as shown).
vec2 fxCoord() {
  return fxPictureFromTexture(gl_TexCoord[0].st);
}

// The size of one pixel in picture coordinates. Derivatives: call it at the top of main, outside
// any branch.
vec2 fxPixel() {
  return clamp(abs(vec2(dFdx(gl_TexCoord[0].s), dFdy(gl_TexCoord[0].t))), vec2(kTiny), vec2(1.0));
}

// The picture at uv, in picture coordinates (limited to a band around the picture; the sampler
// clamps to its edges).
vec4 fxSample(vec2 uv) {
  return texture2D(sourceA, fxPictureFromTexture(clamp(uv, -2.0, 3.0)));
}

// uv repeated, and mirrored at every edge.
vec2 fxRepeat(vec2 uv) {
  return fract(clamp(uv, -1e5, 1e5));
}

vec2 fxMirror(vec2 uv) {
  return 1.0 - abs(1.0 - mod(clamp(uv, -1e5, 1e5), 2.0));
}

// ---- Colour ---------------------------------------------------------------------------------

float fxLuma(vec3 c) {
  return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

// Hue (turns), saturation and value from RGB, all 0..1.
vec3 fxRgbToHsv(vec3 c) {
  vec4 k = vec4(0.0, -1.0 / 3.0, 2.0 / 3.0, -1.0);
  vec4 p = c.g < c.b ? vec4(c.bg, k.wz) : vec4(c.gb, k.xy);
  vec4 q = c.r < p.x ? vec4(p.xyw, c.r) : vec4(c.r, p.yzx);
  float d = q.x - min(q.w, q.y);
  return vec3(abs(q.z + (q.w - q.y) / (6.0 * d + 1e-10)), d / (q.x + 1e-10), q.x);
}

vec3 fxHsvToRgb(vec3 c) {
  vec3 p = abs(fract(c.xxx + vec3(1.0, 2.0 / 3.0, 1.0 / 3.0)) * 6.0 - 3.0);
  return c.z * mix(vec3(1.0), clamp(p - 1.0, 0.0, 1.0), clamp(c.y, 0.0, 1.0));
}

// Hue (turns), saturation and lightness from RGB, all 0..1.
vec3 fxRgbToHsl(vec3 c) {
  float hi = max(c.r, max(c.g, c.b));
  float lo = min(c.r, min(c.g, c.b));
  float l = 0.5 * (hi + lo);
  float d = hi - lo;
  float s = d <= 0.0 ? 0.0 : d / max(1.0 - abs(2.0 * l - 1.0), kTiny);
  return vec3(fxRgbToHsv(c).x, clamp(s, 0.0, 1.0), l);
}

vec3 fxHslToRgb(vec3 c) {
  vec3 p = clamp(abs(fract(c.xxx + vec3(1.0, 2.0 / 3.0, 1.0 / 3.0)) * 6.0 - 3.0) - 1.0, 0.0, 1.0);
  float chroma = (1.0 - abs(2.0 * c.z - 1.0)) * clamp(c.y, 0.0, 1.0);
  return c.z + chroma * (p - 0.5);
}

// ---- The result -----------------------------------------------------------------------------

// The effect's picture mixed with the input texel by drywet; the effect's colour is limited to
// 0..1 first. drywet 0 or below returns dry unchanged.
vec4 fxMix(vec4 dry, vec4 wet) {
  if (!(drywet > 0.0)) return dry;
  wet = clamp(wet, 0.0, 1.0);
  return drywet >= 1.0 ? wet : mix(dry, wet, drywet);
}
