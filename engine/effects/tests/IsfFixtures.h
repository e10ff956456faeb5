/*
 * Keeps a fixed set of ISF shader sources as raw string literals and hands them out through all(),
 * each entry a name, a fragment text and an optional vertex text. all() builds its vector once, as
 * a function-local static, and returns a reference to it, so every caller sees the same entries in
 * the same order. Each pointer in an entry refers to a string literal, so the texts last for the
 * whole program and no entry owns or frees anything. kPassThrough can be used on its own and is
 * also the first entry of the list. Only CustomVertex.fs and OldVertex.fs carry vertex text; every
 * other entry leaves it nullptr.
 */
#pragma once
// ISF shader files as artists download them, written by the tests: the forms the public ISF
// collections use (v1 and v2 headers, multi-pass with smaller targets, persistent and float
// buffers, imported images, every input type, the sampling macros, gl_FragCoord, version and
// extension lines, custom vertex shaders).

#include <string>
#include <vector>

namespace tolvane::isffixtures {

// A plain aggregate of three non-owning pointers, filled by all() only from literals; the name
// ends in .fs even for the two entries that also carry vertex text.
struct Fixture {
  const char* name;      // file name
  const char* fragment;  // the .fs text
  const char* vertex;    // the .vs text, or nullptr
};

// A pass-through: the input unchanged.
inline constexpr const char* kPassThrough = R"isf(/*{
	"DESCRIPTION": "pass-through",
	"CREDIT": "test",
	"ISFVSN": "2",
	"CATEGORIES": ["Utility"],
	"INPUTS": [
		{"NAME": "inputImage", "TYPE": "image"}
	]
}*/

void main()
{
	gl_FragColor = IMG_THIS_PIXEL(inputImage);
}
)isf";

// Initialisation of the function-local static runs once, even when the first calls come from
// several threads at the same time, and later calls only return the reference.
inline const std::vector<Fixture>& all() {
  // The custom delimiter isf keeps a )" inside shader text from ending a literal early. Headers
  // without ISFVSN use the older names vv_FragNormCoord, vv_vertShaderInit and PERSISTENT_BUFFERS.
  // The pass lists cover targets sized by expressions on $WIDTH, $HEIGHT and the input $scale,
  // persistent and float targets, a final pass with no target, and a pass targeting resultImage.
  // For a 1920x1080 render with scale at its default 4, MultiTarget's quarter target is 480x270
  // and halfRes is 960x540; HalfSizeBlur at 101x51 gives a 50x25 target.
  static const std::vector<Fixture> fixtures = {
      {"PassThrough.fs", kPassThrough, nullptr},
      {"EveryInput.fs", R"isf(/*{
	"DESCRIPTION": "every input type",
	"ISFVSN": "2",
	"INPUTS": [
		{"NAME": "inputImage", "TYPE": "image"},
		{"NAME": "level", "TYPE": "float", "DEFAULT": 0.5, "MIN": 0.0, "MAX": 1.0},
		{"NAME": "mode", "TYPE": "long", "VALUES": [0, 1, 2], "LABELS": ["a", "b", "c"], "DEFAULT": 0},
		{"NAME": "invert", "TYPE": "bool", "DEFAULT": false},
		{"NAME": "flash", "TYPE": "event"},
		{"NAME": "center", "TYPE": "point2D", "DEFAULT": [0.5, 0.5], "MIN": [0, 0], "MAX": [1, 1]},
		{"NAME": "tint", "TYPE": "color", "DEFAULT": [1.0, 1.0, 1.0, 1.0]}
	]
}*/

void main() {
	vec4 c = IMG_NORM_PIXEL(inputImage, isf_FragNormCoord);
	if (mode == 1) c.rgb = vec3(level);
	if (mode == 2) c.rgb = vec3(distance(isf_FragNormCoord, center));
	if (invert) c.rgb = 1.0 - c.rgb;
	if (flash) c = vec4(1.0);
	gl_FragColor = c * tint;
}
)isf",
       nullptr},
      {"HalfSizeBlur.fs", R"isf(/*{
	"DESCRIPTION": "two passes, the first at half size",
	"ISFVSN": "2",
	"INPUTS": [
		{"NAME": "inputImage", "TYPE": "image"},
		{"NAME": "amount", "TYPE": "float", "DEFAULT": 1.0}
	],
	"PASSES": [
		{"TARGET": "halfSize", "WIDTH": "floor($WIDTH/2.0)", "HEIGHT": "floor($HEIGHT/2.0)"},
		{}
	]
}*/

void main() {
	if (PASSINDEX == 0) {
		vec2 px = 1.0 / RENDERSIZE;
		vec4 sum = IMG_NORM_PIXEL(inputImage, isf_FragNormCoord + vec2(px.x, 0.0) * amount);
		sum += IMG_NORM_PIXEL(inputImage, isf_FragNormCoord - vec2(px.x, 0.0) * amount);
		gl_FragColor = sum * 0.5;
	} else {
		vec2 sz = IMG_SIZE(halfSize);
		gl_FragColor = IMG_THIS_NORM_PIXEL(halfSize) + vec4(0.0 * sz.x);
	}
}
)isf",
       nullptr},
      {"Trails.fs", R"isf(/*{
	"DESCRIPTION": "persistent buffer feedback",
	"ISFVSN": "2",
	"INPUTS": [
		{"NAME": "inputImage", "TYPE": "image"},
		{"NAME": "decay", "TYPE": "float", "DEFAULT": 0.9}
	],
	"PASSES": [
		{"TARGET": "accum", "PERSISTENT": true, "FLOAT": true},
		{}
	]
}*/

void main() {
	vec4 fresh = IMG_THIS_PIXEL(inputImage);
	vec4 stale = IMG_THIS_PIXEL(accum);
	if (PASSINDEX == 0)
		gl_FragColor = max(fresh, stale * decay);
	else
		gl_FragColor = stale;
}
)isf",
       nullptr},
      {"OldStyleFeedback.fs", R"isf(/*{
	"DESCRIPTION": "v1 header with PERSISTENT_BUFFERS and vv_FragNormCoord",
	"INPUTS": [
		{"NAME": "inputImage", "TYPE": "image"},
		{"NAME": "blend", "TYPE": "float", "DEFAULT": 0.5}
	],
	"PERSISTENT_BUFFERS": ["lastFrame"],
	"PASSES": [{"TARGET": "lastFrame"}]
}*/

void main() {
	vec4 now = IMG_NORM_PIXEL(inputImage, vv_FragNormCoord);
	vec4 before = IMG_NORM_PIXEL(lastFrame, vv_FragNormCoord);
	gl_FragColor = mix(now, before, blend);
}
)isf",
       nullptr},
      {"Pixels.fs", R"isf(/*{
	"DESCRIPTION": "pixel coordinates",
	"ISFVSN": "2.0",
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}]
}*/
precision mediump float;

void main() {
	vec2 pos = gl_FragCoord.xy;
	vec4 a = IMG_PIXEL(inputImage, pos);
	vec4 b = IMG_PIXEL(inputImage, floor(isf_FragCoord) + 0.5);
	gl_FragColor = mix(a, b, 0.5);
}
)isf",
       nullptr},
      {"Generator.fs", R"isf(/*{
	"DESCRIPTION": "a generator: no image input",
	"ISFVSN": "2",
	"CATEGORIES": ["Generator"],
	"INPUTS": [{"NAME": "speed", "TYPE": "float", "DEFAULT": 1.0}]
}*/

const float PI = 3.14159265359;

void main() {
	vec2 uv = gl_FragCoord.xy / RENDERSIZE.xy;
	float t = TIME * speed + DATE.w * 0.0 + float(FRAMEINDEX) * 0.0 + TIMEDELTA * 0.0;
	gl_FragColor = vec4(0.5 + 0.5 * sin(uv.x * PI + t), uv.y, 0.5, 1.0);
}
)isf",
       nullptr},
      {"Version120.fs", R"isf(/*{
	"DESCRIPTION": "declares its GLSL version and an extension",
	"ISFVSN": "2",
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}]
}*/
#version 120
#extension GL_EXT_gpu_shader4 : enable

const float weights[3] = float[3](0.25, 0.5, 0.25);

void main() {
	vec4 c = vec4(0.0);
	for (int i = 0; i < 3; i++)
		c += weights[i] * IMG_NORM_PIXEL(inputImage, isf_FragNormCoord + vec2(float(i - 1) / RENDERSIZE.x, 0.0));
	gl_FragColor = c;
}
)isf",
       nullptr},
      {"Glsl120NoVersion.fs", R"isf(/*{
	"DESCRIPTION": "GLSL 1.20 constructs without a version line",
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}]
}*/

void main() {
	float k[3] = float[3](0.2, 0.6, 0.2);
	vec4 c = k[1] * IMG_THIS_NORM_PIXEL(inputImage);
	c += k[0] * texture2D(inputImage, isf_FragNormCoord);
	gl_FragColor = c + k[2] * IMG_THIS_PIXEL(inputImage);
}
)isf",
       nullptr},
      {"CustomVertex.fs", R"isf(/*{
	"DESCRIPTION": "a vertex shader of its own",
	"ISFVSN": "2",
	"INPUTS": [
		{"NAME": "inputImage", "TYPE": "image"},
		{"NAME": "spread", "TYPE": "float", "DEFAULT": 1.0}
	]
}*/

varying vec2 left_coord;
varying vec2 right_coord;

void main() {
	gl_FragColor = (IMG_NORM_PIXEL(inputImage, left_coord) + IMG_NORM_PIXEL(inputImage, right_coord)) * 0.5;
}
)isf",
       R"isf(varying vec2 left_coord;
varying vec2 right_coord;

void main() {
	isf_vertShaderInit();
	vec2 d = vec2(spread / RENDERSIZE.x, 0.0);
	left_coord = isf_FragNormCoord - d;
	right_coord = isf_FragNormCoord + d;
}
)isf"},
      {"OldVertex.fs", R"isf(/*{
	"DESCRIPTION": "v1 vertex shader",
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}]
}*/
varying vec2 shifted;
void main() {
	gl_FragColor = IMG_NORM_PIXEL(inputImage, shifted);
}
)isf",
       R"isf(varying vec2 shifted;
void main() {
	vv_vertShaderInit();
	shifted = vv_FragNormCoord;
}
)isf"},
      {"Imported.fs", R"isf(/*{
	"DESCRIPTION": "imported images",
	"ISFVSN": "2",
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}],
	"IMPORTED": {
		"lut": {"PATH": "lut.png"},
		"second": {"NAME": "overlay", "PATH": "images/overlay.png"}
	}
}*/

void main() {
	vec4 c = IMG_THIS_PIXEL(inputImage);
	vec4 l = IMG_NORM_PIXEL(lut, vec2(c.r, 0.5));
	vec2 s = IMG_SIZE(overlay);
	gl_FragColor = mix(l, IMG_THIS_PIXEL(overlay), 0.5) + vec4(0.0 * s.x);
}
)isf",
       nullptr},
      {"MultiTarget.fs", R"isf(/*{
	"DESCRIPTION": "three passes, quarter and half size, resultImage",
	"ISFVSN": "2",
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}, {"NAME": "scale", "TYPE": "float", "DEFAULT": 4.0}],
	"PASSES": [
		{"TARGET": "quarter", "WIDTH": "$WIDTH/$scale", "HEIGHT": "$HEIGHT/$scale", "FLOAT": true},
		{"TARGET": "halfRes", "WIDTH": "max(1.0, floor($WIDTH*0.5))", "HEIGHT": "max(1.0, floor($HEIGHT*0.5))"},
		{"TARGET": "resultImage"}
	]
}*/

void main() {
	if (PASSINDEX == 0) gl_FragColor = IMG_THIS_PIXEL(inputImage);
	else if (PASSINDEX == 1) gl_FragColor = IMG_THIS_PIXEL(quarter);
	else gl_FragColor = mix(IMG_THIS_PIXEL(halfRes), IMG_THIS_PIXEL(inputImage), 0.5);
}
)isf",
       nullptr},
      {"LenientCompiler.fs", R"isf(/*{
	"DESCRIPTION": "what lenient compilers take: implicit conversions, float suffixes, round, %",
	"ISFVSN": "2",
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}, {"NAME": "steps", "TYPE": "long", "DEFAULT": 4, "VALUES": [2, 4, 8]}]
}*/

void main() {
	float k = 2;
	float q = 0.5f;
	int cell = int(round(isf_FragNormCoord.x * 10.0)) % max(steps, 1);
	vec4 c = IMG_THIS_PIXEL(inputImage);
	gl_FragColor = vec4(c.rgb * q * k, 1) + vec4(float(cell) * 0.0);
}
)isf",
       nullptr},
      {"FragColorAlias.fs", R"isf(/*{"INPUTS":[{"NAME":"inputImage","TYPE":"image"}],"ISFVSN":"2"}*/
void main() { isf_FragColor = IMG_NORM_PIXEL(inputImage, isf_FragNormCoord.xy, 0.0); }
)isf",
       nullptr},
  };
  // The same vector comes back on every call, and no two entries share a file name.
  return fixtures;
}

}  // namespace tolvane::isffixtures
