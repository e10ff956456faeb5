// Overlay: hard light with the two pictures' roles exchanged.
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return hardLight(s, b);
}
