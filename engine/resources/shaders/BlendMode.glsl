// The convention every blend mode shares (included by each bm*.frag).
//
// Pictures are straight (not premultiplied) RGBA. sourceA (unit 0) is the picture below, sourceB
// (unit 1) the layer, fade_start the layer's strength (opacity, or opacity x send level). A mode
// defines only blend(): its result B(below, layer) per colour channel, limited to 0..1. Then, with
//   a      = layer alpha x strength (limited to 0..1), ab = below alpha
//   alpha  = a + ab x (1 - a)                    (the alpha of "layer over below")
//   colour = (a x mix(layer, B, ab) + (1 - a) x ab x below) / alpha
// which is below mixed towards B by a wherever the picture below is opaque. Where it is not, the
// layer shows through with its own colour instead of being darkened by the empty picture, so a
// layer keeps its brightness when a group or return picture is blended again by its alpha.
// Strength 0, or a transparent layer, leaves the picture below as it was.

uniform sampler2D sourceA;
uniform sampler2D sourceB;
uniform float fade_start;

// B(below, layer) of the mode; layerAlpha is the layer's own alpha (not scaled by strength).
vec3 blend(vec3 below, vec3 layer, float layerAlpha);

vec4 layerOverBelow(vec4 below, vec4 layer) {
  float a = clamp(layer.a * fade_start, 0.0, 1.0);
  vec3 blended = clamp(blend(below.rgb, layer.rgb, layer.a), 0.0, 1.0);
  float alpha = a + below.a * (1.0 - a);
  vec3 colour = a * mix(layer.rgb, blended, below.a) + (1.0 - a) * below.a * below.rgb;
  return vec4(alpha > 0.0 ? colour / alpha : below.rgb, alpha);
}

#ifdef LAYER_FROM_PLANE
// The layer taken straight from a track plane's texture (vertex stage blendFromPlane.vert, drawn
// with the plane's own transform): the picture below is read at this pixel of the target
// (invTargetSize = 1 / the target's size), the plane's texture at the plane's texture
// coordinates where the plane's quad covers the pixel (gl_TexCoord[2].x is 1 there and 0 on the
// ring drawn around the quad), transparent black elsewhere. The layer is held at 8 bits, as the
// plane's own 8-bit picture would hold it, and is written to that picture as the second output.
//
// With OVER_TRANSPARENT as well, the picture below is transparent black (the first layer of a
// stack) and is not read: there the convention gives the layer's colour at alpha a, whatever the
// mode (mix(layer, B, 0) is the layer), and transparent black where a is 0.
uniform vec2 invTargetSize;

void main() {
  // Sampled outside the condition: a mipmapped texture needs its derivatives everywhere.
  vec4 texel = texture2D(sourceB, gl_TexCoord[1].st);
  vec4 layer = gl_TexCoord[2].x > 0.5 ? floor(texel * 255.0 + 0.5) / 255.0 : vec4(0.0);
#ifdef OVER_TRANSPARENT
  float a = clamp(layer.a * fade_start, 0.0, 1.0);
  gl_FragData[0] = a > 0.0 ? vec4(layer.rgb, a) : vec4(0.0);
#else
  vec4 below = texture2D(sourceA, gl_FragCoord.xy * invTargetSize);
  gl_FragData[0] = layerOverBelow(below, layer);
#endif
  gl_FragData[1] = layer;
}
#else
void main() {
  vec4 below = texture2D(sourceA, gl_TexCoord[0].st);
  vec4 layer = texture2D(sourceB, gl_TexCoord[1].st);
  gl_FragColor = layerOverBelow(below, layer);
}
#endif

// Channel helpers used by more than one mode. Divisions by zero take their limit.

// Colour burn: 1 - (1 - b) / s; b = 1 gives 1 and s = 0 gives 0 (the limit for b < 1).
float colorBurnChannel(float b, float s) {
  if (b >= 1.0) return 1.0;
  if (s <= 0.0) return 0.0;
  return 1.0 - min(1.0, (1.0 - b) / s);
}

// Colour dodge: b / (1 - s); b = 0 gives 0 and s = 1 gives 1 (the limit for b > 0).
float colorDodgeChannel(float b, float s) {
  if (b <= 0.0) return 0.0;
  if (s >= 1.0) return 1.0;
  return min(1.0, b / (1.0 - s));
}

vec3 colorBurn(vec3 b, vec3 s) {
  return vec3(colorBurnChannel(b.r, s.r), colorBurnChannel(b.g, s.g), colorBurnChannel(b.b, s.b));
}

vec3 colorDodge(vec3 b, vec3 s) {
  return vec3(colorDodgeChannel(b.r, s.r), colorDodgeChannel(b.g, s.g), colorDodgeChannel(b.b, s.b));
}

vec3 screen(vec3 b, vec3 s) {
  return b + s - b * s;
}

// Hard light: multiply with 2s where s < 0.5, else screen with 2s - 1 (equal at 0.5).
vec3 hardLight(vec3 b, vec3 s) {
  vec3 low = b * 2.0 * s;
  vec3 high = screen(b, 2.0 * s - 1.0);
  return mix(low, high, step(0.5, s));
}
