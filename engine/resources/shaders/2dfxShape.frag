// Shape mask: the picture seen through a shape, the rest filled with the colour (r, g, b) at
// alpha. The shape: a polygon of verts corners (3..64; many corners make a circle; one corner
// points right before it is turned) of radius (0..10, in picture coordinates) around (xpos,
// ypos), turned counterclockwise by rotation (degrees), its sides pulled in towards a star by
// pointiness (0..1), stretched sideways by aspect (0.01..100), with an edge softened over blur
// (0..1).
#version 120

#include "FxCommon.glsl"

uniform float radius;
uniform float verts;
uniform float rotation;
uniform float pointiness;
uniform float aspect;
uniform float alpha;
uniform float blur;
uniform float xpos;
uniform float ypos;
uniform float r;
uniform float g;
uniform float b;

void main() {
  vec2 uv = fxCoord();
  vec4 dry = fxSample(uv);
  vec2 p = uv - vec2(fxLimit(xpos, -10.0, 10.0), fxLimit(ypos, -10.0, 10.0));
  p.x /= fxLimit(aspect, 0.01, 100.0);
  p = fxRotate(p, -fxRadians(rotation));
  float n = floor(fxLimit(verts, 3.0, 64.0));
  float sector = kTau / n;
  float a = atan(p.y, p.x + (p.x == 0.0 && p.y == 0.0 ? 1.0 : 0.0));
  float within = mod(a, sector) - 0.5 * sector;  // angle from the middle of the side
  // Distance to the polygon's side along the ray, relative to its corner radius.
  float side = cos(0.5 * sector) / cos(within);
  // Pointiness pulls the middle of each side in to 0.4 of the radius, the corners stay.
  float star = mix(side, 0.4 + 0.6 * abs(within) / (0.5 * sector), fxLimit(pointiness, 0.0, 1.0));
  float edge = fxLimit(radius, 0.0, 10.0) * star;
  float soft = fxLimit(blur, 0.0, 1.0) * 0.5 * fxLimit(radius, 0.0, 10.0) + kTiny;
  float outside = smoothstep(edge - soft, edge, length(p));
  vec4 fill = vec4(clamp(vec3(r, g, b), 0.0, 1.0), 1.0);
  vec4 wet = mix(dry, fill, outside * fxLimit(alpha, 0.0, 1.0));
  gl_FragColor = fxMix(dry, wet);
}
