// The GLSL rewriting of ISF shaders, compared as whole texts.

#include <gtest/gtest.h>

#include "engine/effects/isf/glslTransformer.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// The prelude each transformed fragment shader starts with, after any version and extension lines.
// Precision qualifiers are defined away and v1 names map to isf ones. IMG_SIZE pastes a suffix
// onto the sampler name, so IMG_SIZE(halfSize) becomes halfSize_isfImgSize. IMG_THIS_PIXEL samples
// the normalized coordinate exactly as IMG_THIS_NORM_PIXEL does.
const std::string kTop =
    "#define highp\n"
    "#define mediump\n"
    "#define lowp\n"
    "#define vv_FragNormCoord isf_FragNormCoord\n"
    "#define IMG_SIZE(x) x##_isfImgSize\n"
    "#define IMG_THIS_NORM_PIXEL(x) IMG_NORM_PIXEL(x, isf_FragNormCoord)\n"
    "#define IMG_THIS_PIXEL(x) IMG_NORM_PIXEL(x, isf_FragNormCoord)\n\n"
    "varying vec2 isf_FragCoord;\n\n"
    "varying vec2 isf_FragNormCoord;\n"
    "uniform int PASSINDEX;\n"
    "uniform vec4 DATE;\n"
    "uniform vec2 RENDERSIZE;\n"
    "uniform int FRAMEINDEX;\n"
    "uniform float TIMEDELTA;\n"
    "uniform float TIME;\n";

// kivFragCoord and IMG_NORM_PIXEL both flip y, so a coordinate of (0.2, 0.25) samples the texture
// at (0.2, 0.75). isf_imgPixel turns pixels into normalized units with a floor of 1 on the size:
// pixel (4, 2) of an 8x4 image reads at (0.5, 0.5), and a zero size cannot cause a division by
// zero.
const std::string kFunctions =
    "vec4 kivFragCoord() {\n"
    "\tvec4 rval=gl_FragCoord;\n"
    "\trval.y=RENDERSIZE.y-rval.y;\n"
    "\treturn rval;\n"
    "}\n"
    "vec4 IMG_NORM_PIXEL(sampler2D samp, vec2 tc, float bias) {\n"
    "\tvec2 tc_flip=vec2(tc.x,1.-tc.y);\n"
    "\treturn texture2D(samp,tc_flip, bias);\n"
    "}\n"
    "vec4 IMG_NORM_PIXEL(sampler2D samp, vec2 tc) {\n"
    "\treturn IMG_NORM_PIXEL(samp, tc, 0.);\n"
    "}\n"
    "vec4 isf_imgPixel(sampler2D samp, vec2 tc, vec2 size) {\n"
    "\treturn IMG_NORM_PIXEL(samp, tc / max(size, vec2(1.)));\n"
    "}\n"
    "#define IMG_PIXEL(x, tc) isf_imgPixel(x, tc, IMG_SIZE(x))\n";

// The vertex prelude, compared character for character with its commented-out lines included;
// isf_FragCoord is the floored pixel position, so a normalized (0.5, 0.5) at 100x50 gives (50,
// 25).
const std::string kVertexCommon =
    "#define vv_vertShaderInit() isf_vertShaderInit()\n"
    "#define vv_FragNormCoord isf_FragNormCoord\n"
    "varying vec2 isf_FragNormCoord;\n"
    "varying vec2 isf_FragCoord;\n"
    "//varying vec2 isf_FragNormCoordFlip;\n"
    "//varying vec2 isf_FragCoordFlip;\n"
    "uniform float TIME;\n"
    "uniform float TIMEDELTA;\n"
    "uniform int FRAMEINDEX;\n"
    "uniform vec2 RENDERSIZE;\n"
    "uniform vec4 DATE;\n"
    "uniform int PASSINDEX;\n"
    "void isf_vertShaderInit()  {\n"
    "\tgl_Position = ftransform();\n"
    "\tgl_TexCoord[0] = gl_TextureMatrix[0] * gl_MultiTexCoord0;\n"
    "\tisf_FragNormCoord = gl_TexCoord[0].xy;\n"
    "\tisf_FragCoord = floor(isf_FragNormCoord * RENDERSIZE);\n"
    "\t//isf_FragNormCoordFlip = vec2(isf_FragNormCoord.x, 1.0 - isf_FragNormCoord.y);\n"
    "\t//isf_FragCoordFlip = floor(isf_FragNormCoordFlip * RENDERSIZE);\n"
    "\tgl_FrontColor = gl_Color;\n"
    "}\n";

// KIVINDEX numbers as the loader adds them, one imported image keyed by its name and one renamed
// through NAME, target A written by two passes, a final pass without a target, and a body using
// precision, gl_FragCoord and isf_FragColor.
IsfDictionary full() {
  return IsfDictionary::parse(R"({
    "INPUTS": [{"NAME":"inputImage","TYPE":"image"},{"NAME":"a","TYPE":"float","KIVINDEX":1},
               {"NAME":"b","TYPE":"event","KIVINDEX":2},{"NAME":"c","TYPE":"color","KIVINDEX":3}],
    "IMPORTED": {"logo":{"PATH":"x.png"},"tex2":{"NAME":"named","PATH":"y.png"}},
    "PASSES": [{"TARGET":"A","WIDTH":"$WIDTH/2"},{"TARGET":"B","PERSISTENT":true},{"TARGET":"A"},{}],
    "kISFJSONFragmentRaw": "\nprecision mediump float;\nvoid main() {\n\tvec2 p = gl_FragCoord.xy;\n\tisf_FragColor = IMG_THIS_PIXEL(inputImage) + vec4(p, 0., 0.);\n}\n"
  })");
}

// Traced order: size uniforms follow input, imported and first-target order, with A only once and
// the import tex2 under its NAME; samplers come in the reverse order, B, A, named, logo; then the
// inputs come reversed. The body's precision line becomes a comment, gl_FragCoord becomes
// kivFragCoord(), and isf_FragColor becomes gl_FragColor.
TEST(IsfGlsl, FragmentShaderWhole) {
  const std::string expected = kTop +
                               "uniform vec2 inputImage_isfImgSize;\n"
                               "uniform vec2 logo_isfImgSize;\n"
                               "uniform vec2 named_isfImgSize;\n"
                               "uniform vec2 A_isfImgSize;\n"
                               "uniform vec2 B_isfImgSize;\n"
                               "uniform sampler2D B;\n"
                               "uniform sampler2D A;\n"
                               "uniform sampler2D named;\n"
                               "uniform sampler2D logo;\n"
                               "uniform vec4 c;\n"
                               "uniform bool b;\n"
                               "uniform float a;\n"
                               "uniform sampler2D inputImage;\n" +
                               kFunctions +
                               "\n//precision mediump float;\nvoid main() {\n\tvec2 p = kivFragCoord().xy;\n"
                               "\tgl_FragColor = IMG_THIS_PIXEL(inputImage) + vec4(p, 0., 0.);\n}\n";
  EXPECT_EQ(glslTransformer::transformISFFragmentShader(full()), expected);
}

TEST(IsfGlsl, MinimalFragmentShaderWhole) {
  // With no inputs, the output is the prelude, the functions and the body verbatim, with no
  // newline added after the body.
  auto d = IsfDictionary::parse(R"({"INPUTS":[],"kISFJSONFragmentRaw":"void main(){gl_FragColor=vec4(TIME);}"})");
  EXPECT_EQ(glslTransformer::transformISFFragmentShader(d),
            kTop + kFunctions + "void main(){gl_FragColor=vec4(TIME);}");
  // Missing body: no fragment shader, logged.
  testing::LogCapture log;
  // Without kISFJSONFragmentRaw the result tests false, and a log line names the missing key.
  EXPECT_FALSE(glslTransformer::transformISFFragmentShader(IsfDictionary::parse(R"({"INPUTS":[]})")));
  EXPECT_TRUE(log.contains("ISF Dictionary misses isf shader key"));
}

TEST(IsfGlsl, VertexShaderWhole) {
  // The vertex shader gets only the input uniforms, reversed, then the common prelude, with no
  // size uniforms and no target samplers. With no kISFJSONVertexRaw, a main that only calls
  // isf_vertShaderInit is appended.
  EXPECT_EQ(glslTransformer::transformISFVertexShader(full()),
            "uniform vec4 c;\nuniform bool b;\nuniform float a;\nuniform sampler2D inputImage;\n" + kVertexCommon +
                "void main() {\nisf_vertShaderInit();\n}\n");
  auto d = full();
  // A vertex body of its own replaces that main and is kept as written; vv_vertShaderInit resolves
  // through the prelude's macro.
  d["kISFJSONVertexRaw"] = "varying vec2 t;\nvoid main() { vv_vertShaderInit(); t = isf_FragNormCoord; }\n";
  EXPECT_EQ(glslTransformer::transformISFVertexShader(d),
            "uniform vec4 c;\nuniform bool b;\nuniform float a;\nuniform sampler2D inputImage;\n" + kVertexCommon +
                "varying vec2 t;\nvoid main() { vv_vertShaderInit(); t = isf_FragNormCoord; }\n");
}

TEST(IsfGlsl, InputDeclarationsInReverseOrder) {
  auto d = IsfDictionary::parse(R"({"INPUTS":[{"NAME":"a","TYPE":"float"},{"NAME":"b","TYPE":"event"},
      {"NAME":"c","TYPE":"color"},{"NAME":"d","TYPE":"long"},{"NAME":"e","TYPE":"point2D"},{"NAME":"f","TYPE":"bool"},
      {"NAME":"g","TYPE":"whatever"}]})");
  // Types map float to float, event and bool to bool, color to vec4, long to int and point2D to
  // vec2. An unknown type is still declared, as unsupported, and every line comes in the reverse
  // of INPUTS order.
  EXPECT_EQ(glslTransformer::makeInputsStringsUsingDict(d),
            "uniform unsupported g;\nuniform bool f;\nuniform vec2 e;\nuniform int d;\nuniform vec4 c;\n"
            "uniform bool b;\nuniform float a;\n");
  EXPECT_EQ(glslTransformer::makeInputsStringsUsingDict(IsfDictionary::object()), "");
}

TEST(IsfGlsl, ExtensionAndVersionLines) {
  // Lines holding "extension", the commented one included, move to the top with the one found last
  // placed first; the \r goes, and every line ends in \n.
  EXPECT_EQ(glslTransformer::moveExtensionsToTop("a\n#extension A : enable\nb\r\n// extension B\nc"),
            "// extension B\n#extension A : enable\na\nb\nc\n");
  // Without such lines the text comes back untouched, \r\n kept.
  EXPECT_EQ(glslTransformer::moveExtensionsToTop("a\r\nb\n"), "a\r\nb\n");
  // The version line loses its leading spaces and goes before everything else.
  EXPECT_EQ(glslTransformer::moveVersionToTop("#extension A : enable\nx\n  #version 120\ny"),
            "#version 120\n#extension A : enable\nx\ny\n");
  // 150 and 330 core become compatibility profiles, 100 and 300 es lines are removed, and text
  // with no version line stays as it is.
  EXPECT_EQ(glslTransformer::moveVersionToTop("x\n#version 150\n"), "#version 150 compatibility\nx\n");
  EXPECT_EQ(glslTransformer::moveVersionToTop("x\n#version 330 core\n"), "#version 330 compatibility\nx\n");
  EXPECT_EQ(glslTransformer::moveVersionToTop("x\n#version 100\n"), "x\n");
  EXPECT_EQ(glslTransformer::moveVersionToTop("x\n#version 300 es\n"), "x\n");
  EXPECT_EQ(glslTransformer::moveVersionToTop("no version\n"), "no version\n");

  // In a whole shader: the version first, then the extension lines, last first.
  auto d = IsfDictionary::parse(R"({"kISFJSONFragmentRaw":"#version 120\n#extension GL_A : enable\n#extension GL_B : enable\nvoid main(){}\n"})");
  // The version leads, then the extension lines with the last one first, then kTop.
  const std::string text = *glslTransformer::transformISFFragmentShader(d);
  EXPECT_TRUE(text.starts_with("#version 120\n#extension GL_B : enable\n#extension GL_A : enable\n#define highp\n")) << text;
}

TEST(IsfGlsl, SamplersDeclaredOnce) {
  // A target named twice, or like an input, is declared once: GLSL refuses a second declaration.
  auto d = IsfDictionary::parse(R"({"INPUTS":[{"NAME":"img","TYPE":"image"}],
      "IMPORTED":[{"NAME":"pic","PATH":"p.png"},{"PATH":"nameless.png"}],
      "PASSES":[{"TARGET":"T"},{"TARGET":"T"},{"TARGET":"img"},{"TARGET":"pic"}],
      "kISFJSONFragmentRaw":""})");
  // The body may be empty. T is targeted twice, img is both input and target, pic is both imported
  // and target, and the nameless import gets no declaration, so three samplers and three size
  // uniforms appear in all.
  const std::string text = *glslTransformer::transformISFFragmentShader(d);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Each search restarts one character past the last hit, so overlapping matches would count
    // too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("uniform sampler2D T;\n"), 1u);
  EXPECT_EQ(count("uniform sampler2D img;\n"), 1u);
  EXPECT_EQ(count("uniform sampler2D pic;\n"), 1u);
  EXPECT_EQ(count("uniform sampler2D"), 3u);
  EXPECT_EQ(count("_isfImgSize;\n"), 3u);
}

}  // namespace
}  // namespace tolvane
