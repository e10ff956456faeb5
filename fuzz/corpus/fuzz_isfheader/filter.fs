/*{
  "DESCRIPTION": "seed filter",
  "CATEGORIES": ["Color Effect"],
  "INPUTS": [
    {"NAME": "inputImage", "TYPE": "image"},
    {"NAME": "amount", "TYPE": "float", "DEFAULT": 0.5, "MIN": 0.0, "MAX": 1.0},
    {"NAME": "tint", "TYPE": "color", "DEFAULT": [1.0, 0.5, 0.25, 1.0]},
    {"NAME": "flip", "TYPE": "bool", "DEFAULT": false},
    {"NAME": "mode", "TYPE": "long", "VALUES": [0, 1, 2], "LABELS": ["A", "B", "C"], "DEFAULT": 1},
    {"NAME": "center", "TYPE": "point2D", "DEFAULT": [0.5, 0.5]},
    {"NAME": "kick", "TYPE": "event"}
  ],
  "PASSES": [
    {"TARGET": "half", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2", "PERSISTENT": true},
    {}
  ]
}*/
void main() {
  vec4 c = (PASSINDEX == 0) ? IMG_THIS_PIXEL(inputImage) : IMG_NORM_PIXEL(half, isf_FragNormCoord);
  gl_FragColor = mix(c, tint, amount);
}
