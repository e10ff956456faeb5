/*{
  "DESCRIPTION": "seed generator",
  "INPUTS": [{"NAME": "speed", "TYPE": "float", "DEFAULT": 1.0, "MIN": 0.0, "MAX": 4.0}]
}*/
void main() {
  gl_FragColor = vec4(fract(TIME * speed), isf_FragNormCoord, 1.0);
}
