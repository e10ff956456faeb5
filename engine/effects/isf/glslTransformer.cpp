#include "engine/effects/isf/glslTransformer.h"

#include <cctype>
#include <vector>

#include "engine/platform/Log.h"

namespace tolvane {

namespace {

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Lines without their terminators (LF, CR LF or CR).
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    out.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string_view trimmedStart(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

const IsfDictionary* member(const IsfDictionary& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string textOf(const IsfDictionary* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The sampler names the fragment shader declares, in declaration order: image inputs, imported
// images, pass targets; each once.
struct Samplers {
  std::vector<std::string> inputs;    // declared with the inputs
  std::vector<std::string> imported;  // declared by the rewriting, in order
  std::vector<std::string> targets;   // declared by the rewriting, in order
  bool has(const std::string& name) const {
    for (const auto* list : {&inputs, &imported, &targets})
      for (const auto& n : *list)
        if (n == name) return true;
    return false;
  }
};

Samplers samplersOf(const IsfDictionary& dictionary) {
  Samplers s;
  if (const auto* inputs = member(dictionary, "INPUTS"); inputs && inputs->is_array()) {
    for (const auto& input : *inputs) {
      const IsfInputTypeInfo* type = findIsfInputType(textOf(member(input, "TYPE")));
      if (type && type->glslType == "sampler2D") s.inputs.push_back(textOf(member(input, "NAME")));
    }
  }
  if (const auto* imported = member(dictionary, "IMPORTED")) {
    auto add = [&](const IsfDictionary& entry, const std::string& key) {
      std::string name = member(entry, "NAME") ? textOf(member(entry, "NAME")) : key;
      // An array entry without a name has no sampler a shader could read.
      if (!name.empty() && !s.has(name)) s.imported.push_back(name);
    };
    if (imported->is_object())
      for (const auto& [key, entry] : imported->items()) add(entry, key);
    else if (imported->is_array())
      for (const auto& entry : *imported) add(entry, std::string());
  }
  if (const auto* passes = member(dictionary, "PASSES"); passes && passes->is_array()) {
    for (const auto& pass : *passes) {
      std::string target = textOf(member(pass, "TARGET"));
      if (!target.empty() && !s.has(target)) s.targets.push_back(target);
    }
  }
  return s;
}

// Coordinates as in every ISF host: (0, 0) at the bottom left of the picture as shown, in
// normalised coordinates (isf_FragNormCoord, IMG_NORM_PIXEL) and in pixels (gl_FragCoord,
// IMG_PIXEL). Every image a pass reads and every target it draws holds its picture top row first,
// and the pass quad runs isf_FragNormCoord.y up the picture as shown, so the framebuffer's y
// and the textures' t run the other way: kivFragCoord and IMG_NORM_PIXEL turn them over.
// IMG_PIXEL takes pixels of the image it reads, whose size may differ from the pass's.
constexpr std::string_view kFunctionBlock =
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

// Put in front one after the other: the last ends up first.
constexpr std::string_view kFragmentHeader[] = {
    "uniform float TIME;\n",
    "uniform float TIMEDELTA;\n",
    "uniform int FRAMEINDEX;\n",
    "uniform vec2 RENDERSIZE;\n",
    "uniform vec4 DATE;\n",
    "uniform int PASSINDEX;\n",
    "varying vec2 isf_FragNormCoord;\n",
    "varying vec2 isf_FragCoord;\n\n",
    "#define IMG_THIS_PIXEL(x) IMG_NORM_PIXEL(x, isf_FragNormCoord)\n\n",
    "#define IMG_THIS_NORM_PIXEL(x) IMG_NORM_PIXEL(x, isf_FragNormCoord)\n",
    "#define IMG_SIZE(x) x##_isfImgSize\n",
    "#define vv_FragNormCoord isf_FragNormCoord\n",
    "#define lowp\n",
    "#define mediump\n",
    "#define highp\n",
};

constexpr std::string_view kVertexHeader =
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
    "uniform int PASSINDEX;\n";

constexpr std::string_view kVertexInit =
    "void isf_vertShaderInit()  {\n"
    "\tgl_Position = ftransform();\n"
    "\tgl_TexCoord[0] = gl_TextureMatrix[0] * gl_MultiTexCoord0;\n"
    "\tisf_FragNormCoord = gl_TexCoord[0].xy;\n"
    "\tisf_FragCoord = floor(isf_FragNormCoord * RENDERSIZE);\n"
    "\t//isf_FragNormCoordFlip = vec2(isf_FragNormCoord.x, 1.0 - isf_FragNormCoord.y);\n"
    "\t//isf_FragCoordFlip = floor(isf_FragNormCoordFlip * RENDERSIZE);\n"
    "\tgl_FrontColor = gl_Color;\n"
    "}\n";

constexpr std::string_view kDefaultVertexMain = "void main() {\nisf_vertShaderInit();\n}\n";

}  // namespace

std::string glslTransformer::makeInputsStringsUsingDict(const IsfDictionary& dictionary) {
  std::string out;
  const auto* inputs = member(dictionary, "INPUTS");
  if (!inputs || !inputs->is_array()) return out;
  for (const auto& input : *inputs) {
    const IsfInputTypeInfo* type = findIsfInputType(textOf(member(input, "TYPE")));
    const std::string_view glslType = type ? type->glslType : std::string_view("unsupported");
    out = "uniform " + std::string(glslType) + " " + textOf(member(input, "NAME")) + ";\n" + out;
  }
  return out;
}

std::optional<std::string> glslTransformer::transformISFFragmentShader(const IsfDictionary& dictionary) {
  const auto* raw = member(dictionary, kISFJSONFragmentRaw.data());
  if (!raw || !raw->is_string()) {
    logLine("ISF Dictionary misses isf shader key");
    return std::nullopt;
  }
  std::string text = raw->get<std::string>();
  replaceAll(text, "gl_FragCoord", "kivFragCoord()");
  replaceAll(text, "isf_FragColor", "gl_FragColor");
  text = std::string(kFunctionBlock) + text;
  text = makeInputsStringsUsingDict(dictionary) + text;

  const Samplers samplers = samplersOf(dictionary);
  for (const auto& name : samplers.imported) text = "uniform sampler2D " + name + ";\n" + text;
  for (const auto& name : samplers.targets) text = "uniform sampler2D " + name + ";\n" + text;
  // The pixel size of every image a shader can sample, for IMG_SIZE.
  std::string sizes;
  for (const auto* list : {&samplers.inputs, &samplers.imported, &samplers.targets})
    for (const auto& name : *list) sizes += "uniform vec2 " + name + std::string(kImageSizeSuffix) + ";\n";
  text = sizes + text;
  for (std::string_view line : kFragmentHeader) text = std::string(line) + text;

  replaceAll(text, "precision mediump ", "//precision mediump ");
  replaceAll(text, "precision highp ", "//precision highp ");
  replaceAll(text, "precision lowp ", "//precision lowp ");
  return moveVersionToTop(moveExtensionsToTop(text));
}

std::string glslTransformer::transformISFVertexShader(const IsfDictionary& dictionary) {
  std::string text = makeInputsStringsUsingDict(dictionary);
  text += kVertexHeader;
  text += kVertexInit;
  const auto* raw = member(dictionary, kISFJSONVertexRaw.data());
  text += raw && raw->is_string() ? raw->get<std::string>() : std::string(kDefaultVertexMain);
  return moveVersionToTop(moveExtensionsToTop(text));
}

std::string glslTransformer::moveExtensionsToTop(std::string_view text) {
  std::vector<std::string_view> setAside;
  std::string rest;
  for (std::string_view line : lines(text)) {
    if (line.find("extension") != std::string_view::npos) {
      setAside.push_back(line);
    } else {
      rest += line;
      rest += '\n';
    }
  }
  if (setAside.empty()) return std::string(text);
  std::string result = std::move(rest);
  for (std::string_view line : setAside) result = std::string(line) + "\n" + result;
  return result;
}

std::string glslTransformer::moveVersionToTop(std::string_view text) {
  std::optional<std::string> version;
  std::string rest;
  for (std::string_view line : lines(text)) {
    std::string_view trimmed = trimmedStart(line);
    if (trimmed.starts_with("#version")) {
      if (!version) version = std::string(trimmed);
      continue;
    }
    rest += line;
    rest += '\n';
  }
  if (!version) return std::string(text);
  // The rewriting declares in the legacy dialect: an ES version cannot take it, and a desktop
  // version from 1.40 on reads it only in its compatibility profile.
  std::string_view number = trimmedStart(std::string_view(*version).substr(8));
  int value = 0;
  for (char c : number) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + (c - '0');
  }
  const bool es = number.find("es") != std::string_view::npos || value == 100;
  if (es || value == 0) return rest;
  std::string line = *version;
  if (value >= 140 && line.find("compatibility") == std::string::npos) {
    line = "#version " + std::to_string(value) + " compatibility";
  }
  return line + "\n" + rest;
}

}  // namespace tolvane
