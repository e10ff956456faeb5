// Lighten: the lighter of the two, per channel.
#version 120

#include "BlendMode.glsl"

vec3 blend(vec3 b, vec3 s, float sa) {
  return max(b, s);
}
