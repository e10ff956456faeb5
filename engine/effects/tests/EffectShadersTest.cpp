// The built-in effects' programs ("noTransform.vert" and each fx name's fragment shader, from the
// build's encrypted resources) drawn on small pictures made here and read back: every program
// links with exactly the uniforms its plane sets, "drywet" 0 gives the input texel for texel,
// no value leads to NaN or Inf, and each effect does what its name says. Passes are drawn the
// way the planes ask for them (blur: "quality" passes, glow: 5), each reading the last output.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/effects/BuiltinEffectPlanes.h"
#include "engine/effects/BuiltinEffects.h"
#include "engine/render/GLObjects.h"
#include "engine/render/GLState.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/Shader.h"
#include "engine/render/TextureSourceFBO.h"
#include "testing/GLTest.h"

namespace tolvane {
namespace {

using Colour = std::array<float, 4>;

// A picture as the engine stores every effect input: row 0 is its top row as shown (texture
// coordinate t = 0), so at(x, y) counts y from the top; colours 0..1. Outputs are read back in
// the same order.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<Colour> pixels;

  Colour& at(int x, int y) { return pixels[static_cast<size_t>(y * width + x)]; }
  const Colour& at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

Picture picture(int width, int height, const std::function<Colour(int x, int y)>& colour) {
  Picture p{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p.pixels.push_back(colour(x, y));
  return p;
}

Picture uniformPicture(int width, int height, Colour c) {
  return picture(width, height, [c](int, int) { return c; });
}

// Deterministic texels in 8-bit steps, alpha included (a linear congruential sequence).
Picture randomPicture(int width, int height, uint32_t seed) {
  return picture(width, height, [&seed](int, int) {
    Colour c{};
    for (float& v : c) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<float>((seed >> 8) % 256u) / 255.0f;
    }
    return c;
  });
}

// A red block over the top-left quarter of a blue picture.
Picture markedPicture(int side) {
  return picture(side, side, [side](int x, int y) {
    return x < side / 2 && y < side / 2 ? Colour{1, 0, 0, 1} : Colour{0, 0, 1, 1};
  });
}

// 8-bit texture of the picture, linear filtering and clamped edges as the engine's pictures.
GLTexture upload(const Picture& p) {
  std::vector<uint8_t> bytes;
  for (const Colour& c : p.pixels)
    for (float v : c) bytes.push_back(static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
  GLTexture texture = GLTexture::generate();
  glBindTexture(GL_TEXTURE_2D, texture.name());
  setLinearClampSampling(GL_TEXTURE_2D);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, p.width, p.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

const BuiltinEffectPlane& planeOf(int32_t type) {
  const BuiltinEffectPlane* plane = findBuiltinEffectPlane(type);
  EXPECT_NE(plane, nullptr) << type;
  return plane ? *plane : builtinEffectPlanes().front();
}

const BuiltinEffectType& handlerOf(const BuiltinEffectPlane& plane) {
  for (const auto& t : builtinEffectTypes())
    if (t.type == plane.type) return t;
  ADD_FAILURE() << plane.type;
  return builtinEffectTypes().front();
}

// The plane's values at the handler's defaults, "drywet" (1) first.
std::map<std::string, float> defaultsOf(const BuiltinEffectPlane& plane) {
  std::map<std::string, float> values;
  const BuiltinEffectType& handler = handlerOf(plane);
  for (size_t i = 0; i < plane.values.size(); ++i)
    values[std::string(plane.values[i])] = static_cast<float>(handler.parameters[i + 1].defaultValue);
  return values;
}

// Passes the plane draws: the blur's "quality" truncated (at most 64), the glow's 5, else 1.
int passesOf(const BuiltinEffectPlane& plane, const std::map<std::string, float>& values) {
  if (plane.type == 9) return 5;
  auto quality = values.find("quality");
  if (quality == values.end()) return 1;
  const float q = quality->second;
  return q >= 1.0f ? static_cast<int>(std::min(q, 64.0f)) : 0;
}

std::unique_ptr<Shader> buildProgram(const BuiltinEffectPlane& plane) {
  auto shader = Shader::initWithVertexShaderFileName(std::string(kVertexShaderName), std::string(plane.fxName) + ".frag");
  if (shader)
    if (auto sampler = shader->findUniform<UniformSampler2D>("sourceA")) sampler->setData(0);
  return shader;
}

// The same program with the effect's picture not limited to 0..1 before the mix, so that a test
// sees what the effect itself computes: on some drivers a limit hides a NaN, on others it does not.
std::unique_ptr<Shader> buildUnlimitedProgram(const BuiltinEffectPlane& plane) {
  const kivCrypto crypto;
  auto vertex = crypto.decryptStringResource(std::string(kVertexShaderName));
  auto fragment = crypto.decryptStringResource(std::string(plane.fxName) + ".frag");
  if (!vertex || !fragment) return nullptr;
  const std::string limit = "wet = clamp(wet, 0.0, 1.0);";
  const size_t at = fragment->find(limit);
  if (at == std::string::npos) return nullptr;
  fragment->erase(at, limit.size());
  auto shader = Shader::initWithVertexShaderSource(*vertex, *fragment);
  if (shader)
    if (auto sampler = shader->findUniform<UniformSampler2D>("sourceA")) sampler->setData(0);
  return shader;
}

// The active uniforms of a program with their GL types (GL's own "gl_" ones left out).
std::map<std::string, GLenum> activeUniforms(GLuint program) {
  std::map<std::string, GLenum> uniforms;
  GLint count = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  for (GLint i = 0; i < count; ++i) {
    char name[256];
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, &length, &size, &type, name);
    std::string uniform(name, static_cast<size_t>(length));
    if (!uniform.starts_with("gl_")) uniforms[uniform] = type;
  }
  return uniforms;
}

// One effect as a plane draws it: program, values, the picture's aspect and size.
struct Effect {
  const BuiltinEffectPlane* plane;
  std::unique_ptr<Shader> shader;
  std::map<std::string, float> values;
  float texDimScale = 1.0f;  // "texdim" is the picture's size times this
  float aspectScale = 1.0f;  // "aspect" is the picture's width / height times this

  Effect(int32_t type, std::initializer_list<std::pair<const char*, float>> overrides = {})
      : plane(&planeOf(type)), shader(buildProgram(*plane)), values(defaultsOf(*plane)) {
    for (const auto& [name, value] : overrides) values[name] = value;
  }

  // Sends the values to the uniform objects ("aspect" and "texdim" from the picture's size).
  void apply(int width, int height) const {
    for (const auto& [name, value] : values) {
      if (isNoGLValue(name)) continue;
      auto uniform = shader->findUniform<Uniform1f>(name);
      ASSERT_TRUE(uniform) << plane->fxName << " " << name;
      uniform->setData(value);
    }
    if (plane->bindsAspect) shader->findUniform<Uniform1f>("aspect")->setData(float(width) / float(height) * aspectScale);
    if (plane->bindsTexDim)
      shader->findUniform<Uniform2f>("texdim")->setData(glm::vec2(float(width), float(height)) * texDimScale);
  }
};

enum class Target { kBytes, kFloats };

// Draws the effects in order, each for its passes, every pass reading the last output; returns
// the last target's pixels (the input itself when nothing was drawn).
Picture draw(const std::vector<const Effect*>& chain, const Picture& input, Target target = Target::kBytes) {
  const bool floats = target == Target::kFloats;
  GLTexture source = upload(input);
  TextureSourceFBO first(uint32_t(input.width), uint32_t(input.height), floats);
  TextureSourceFBO second(uint32_t(input.width), uint32_t(input.height), floats);
  std::array<TextureSourceFBO*, 2> targets{&first, &second};
  GLuint current = source.name();
  int next = 0;
  bool drawn = false;
  for (const Effect* effect : chain) {
    effect->apply(input.width, input.height);
    for (int pass = 0; pass < passesOf(*effect->plane, effect->values); ++pass) {
      TextureSourceFBO& out = *targets[size_t(next)];
      out.BindFBO();
      glDisable(GL_BLEND);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, current);
      effect->shader->useProgramAndSendUniformValues();
      testing::drawFullScreenQuad();
      glUseProgram(0);
      glBindTexture(GL_TEXTURE_2D, 0);
      current = out.RenderTexture();
      drawn = true;
      next = 1 - next;
    }
  }
  if (!drawn) return input;
  Picture result{input.width, input.height, std::vector<Colour>(input.pixels.size())};
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, current);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  if (floats) {
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, result.pixels.data());
  } else {
    std::vector<uint8_t> bytes(result.pixels.size() * 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    for (size_t i = 0; i < bytes.size(); ++i) result.pixels[i / 4][i % 4] = float(bytes[i]) / 255.0f;
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return result;
}

Picture draw(const Effect& effect, const Picture& input, Target target = Target::kBytes) {
  return draw(std::vector<const Effect*>{&effect}, input, target);
}

int steps(float v) { return static_cast<int>(std::lround(v * 255.0f)); }

float distance(const Colour& a, const Colour& b) {
  float sum = 0;
  for (size_t c = 0; c < 4; ++c) sum += (a[c] - b[c]) * (a[c] - b[c]);
  return std::sqrt(sum);
}

// Values a message can carry, for the other uniforms: zero, negative, small, huge.
constexpr float kAnyValues[] = {0.0f, -1.0f, 1.0f, 0.5f, 2.7f, 64.0f, -100.0f, 1e6f, -1e6f, 1e30f, -1e30f, FLT_MAX,
                                -FLT_MAX};

std::map<std::string, float> anyValues(const BuiltinEffectPlane& plane, uint32_t& seed) {
  std::map<std::string, float> values;
  for (std::string_view name : plane.values) {
    seed = seed * 1664525u + 1013904223u;
    values[std::string(name)] = kAnyValues[(seed >> 8) % std::size(kAnyValues)];
  }
  return values;
}

class EffectShaders : public testing::GLTest {};

// ---- Every program ------------------------------------------------------------------------------

TEST_F(EffectShaders, EveryProgramLinksWithExactlyTheUniformsItsPlaneSets) {
  for (const auto& plane : builtinEffectPlanes()) {
    SCOPED_TRACE(std::string(plane.fxName));
    auto shader = buildProgram(plane);
    ASSERT_TRUE(shader);
    std::map<std::string, GLenum> expected{{"sourceA", GL_SAMPLER_2D}};
    for (std::string_view name : plane.values)
      if (!isNoGLValue(name)) expected[std::string(name)] = GL_FLOAT;
    if (plane.bindsAspect) expected[std::string(kAspectUniformName)] = GL_FLOAT;
    if (plane.bindsTexDim) expected[std::string(kTexDimUniformName)] = GL_FLOAT_VEC2;
    EXPECT_EQ(activeUniforms(shader->program()), expected);
    for (const auto& [name, type] : expected) EXPECT_NE(glGetUniformLocation(shader->program(), name.c_str()), -1);
  }
}

TEST_F(EffectShaders, DryWetZeroGivesTheInputTexelForTexel) {
  const Picture input = randomPicture(16, 8, 7);
  uint32_t seed = 99;
  for (const auto& plane : builtinEffectPlanes()) {
    SCOPED_TRACE(std::string(plane.fxName));
    Effect effect(plane.type);
    ASSERT_TRUE(effect.shader);
    for (float dryWet : {0.0f, 0.0f, -3.5f, -FLT_MAX}) {
      effect.values = anyValues(plane, seed);
      effect.values["drywet"] = dryWet;
      if (plane.type == 1) effect.values["quality"] = 2;  // a pass count that draws
      const Picture output = draw(effect, input);
      int differing = 0;
      for (size_t i = 0; i < input.pixels.size(); ++i)
        for (size_t c = 0; c < 4; ++c) differing += steps(input.pixels[i][c]) != steps(output.pixels[i][c]);
      EXPECT_EQ(differing, 0) << "drywet " << dryWet;
    }
  }
}

// Every output pixel finite; with the mix's limit, within 0..1 as well.
int badPixels(const Picture& output, bool limited) {
  int bad = 0;
  for (const Colour& c : output.pixels)
    for (float v : c) bad += !(std::isfinite(v) && (!limited || (v >= 0.0f && v <= 1.0f)));
  return bad;
}

TEST_F(EffectShaders, NoValueLeadsToNaNOrInf) {
  const Picture input = randomPicture(16, 8, 3);
  uint32_t seed = 5;
  for (const auto& plane : builtinEffectPlanes()) {
    SCOPED_TRACE(std::string(plane.fxName));
    std::vector<std::map<std::string, float>> sets;
    for (float all : {0.0f, 1e30f, -1e30f, FLT_MAX, -FLT_MAX, -1.0f}) {
      std::map<std::string, float> values;
      for (std::string_view name : plane.values) values[std::string(name)] = all;
      sets.push_back(values);
    }
    for (int i = 0; i < 6; ++i) sets.push_back(anyValues(plane, seed));
    for (bool limited : {true, false}) {
      SCOPED_TRACE(limited ? "as built" : "without the limit before the mix");
      Effect effect(plane.type);
      if (!limited) effect.shader = buildUnlimitedProgram(plane);
      ASSERT_TRUE(effect.shader);
      int set = 0;
      for (auto values : sets) {
        values["drywet"] = (set++ % 3 == 0) ? 0.5f : 1.0f;
        if (plane.type == 1) values["quality"] = 2;
        effect.values = values;
        EXPECT_EQ(badPixels(draw(effect, input, Target::kFloats), limited), 0) << "value set " << set - 1;
      }
      // "aspect" and "texdim" of a degenerate or absurd picture size.
      if (!plane.bindsAspect && !plane.bindsTexDim) continue;
      for (float scale : {0.0f, 1e30f}) {
        effect.values = defaultsOf(plane);
        effect.aspectScale = effect.texDimScale = scale;
        EXPECT_EQ(badPixels(draw(effect, input, Target::kFloats), limited), 0) << "size scaled by " << scale;
      }
    }
  }
}

TEST_F(EffectShaders, DefaultsGiveAPicture) {
  // Colourful blocks without pure black (the chroma key's default key colour).
  const Picture input = picture(32, 16, [](int x, int y) {
    return Colour{0.1f + 0.8f * float(x / 8) / 3.0f, 0.1f + 0.8f * float(y / 4) / 3.0f, (x / 8 + y / 4) % 2 ? 0.7f : 0.3f,
                  1.0f};
  });
  for (const auto& plane : builtinEffectPlanes()) {
    SCOPED_TRACE(std::string(plane.fxName));
    Effect effect(plane.type);
    ASSERT_TRUE(effect.shader);
    const Picture output = draw(effect, input);
    float alpha = 0, lo = 1, hi = 0;
    for (const Colour& c : output.pixels) {
      alpha += c[3];
      const float luma = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
      lo = std::min(lo, luma);
      hi = std::max(hi, luma);
    }
    EXPECT_GT(alpha / float(output.pixels.size()), 0.9f);
    EXPECT_GT(hi - lo, 0.2f) << "a picture, not a flat colour";
  }
}

// ---- What each effect does ----------------------------------------------------------------------

const Colour kGrey{0.5f, 0.5f, 0.5f, 1.0f};

TEST_F(EffectShaders, ColourEffectsDoWhatTheirNamesSay) {
  struct Case {
    const char* what;
    int32_t type;
    std::initializer_list<std::pair<const char*, float>> values;
    Colour in;
    Colour out;
  };
  const Case cases[] = {
      {"brightness raises a grey", 2, {{"br", 0.25f}}, kGrey, {0.75f, 0.75f, 0.75f, 1}},
      {"contrast -1 gives flat grey", 2, {{"co", -1}}, {0.9f, 0.1f, 0.3f, 1}, kGrey},
      {"saturation -1 gives the luma", 2, {{"sa", -1}}, {1, 0, 0, 1}, {0.2126f, 0.2126f, 0.2126f, 1}},
      {"RGB -1 empties red", 7, {{"R", -1}}, {0.8f, 0.6f, 0.4f, 1}, {0, 0.6f, 0.4f, 1}},
      {"RGB fills blue, halves alpha", 7, {{"B", 1}, {"A", 0.5f}}, {0.8f, 0.6f, 0.4f, 1}, {0.8f, 0.6f, 1, 0.5f}},
      {"levels stretch 0.25..0.75", 12, {{"min", 0.25f}, {"max", 0.75f}}, {0.25f, 0.5f, 0.75f, 1}, {0, 0.5f, 1, 1}},
      {"levels gamma 2 brightens", 12, {{"gamma", 2}}, {0.25f, 0.25f, 0.25f, 1}, {0.5f, 0.5f, 0.5f, 1}},
      {"hue rotate a third: red to green", 18, {{"hue", 1.0f / 3.0f}}, {1, 0, 0, 1}, {0, 1, 0, 1}},
      {"hue rotate level lightens", 18, {{"level", 0.25f}}, kGrey, {0.75f, 0.75f, 0.75f, 1}},
      {"hue/sat a third: red to green", 30, {{"amount", 1.0f / 3.0f}}, {1, 0, 0, 1}, {0, 1, 0, 1}},
      {"hue/sat -1 gives grey", 30, {{"huesat", -1}}, {1, 0, 0, 1}, kGrey},
      {"one hue: orange becomes red", 19, {{"hue", 0}, {"shift", 0}}, {0.8f, 0.4f, 0, 1}, {0.8f, 0, 0, 1}},
      {"one hue: blue becomes the complement, no comp: grey", 19, {{"hue", 0}, {"comp", 0}},
       {0, 0, 0.8f, 1}, {0.8f, 0.8f, 0.8f, 1}},
      {"fade to black darkens", 31, {{"fade", 1}, {"val", 0}}, {0.8f, 0.6f, 0.4f, 1}, {0, 0, 0, 1}},
      {"fade half way to black", 31, {{"fade", 0.5f}, {"val", 0}}, {0.8f, 0.6f, 0.4f, 1}, {0.4f, 0.3f, 0.2f, 1}},
      {"fade to red", 31, {{"fade", 1}, {"sat", 1}}, kGrey, {1, 0, 0, 1}},
      {"chroma keys the key colour out", 4, {{"colorG", 1}, {"tol", 0.1f}}, {0, 1, 0, 1}, {0, 1, 0, 0}},
      {"chroma key in 0..255", 4, {{"colorG", 255}, {"tol", 0.1f}}, {0, 1, 0, 1}, {0, 1, 0, 0}},
      {"chroma keeps other colours", 4, {{"colorG", 1}, {"tol", 0.1f}}, {1, 0, 0, 1}, {1, 0, 0, 1}},
      {"chroma inverted keeps only the key", 4, {{"colorG", 1}, {"tol", 0.1f}, {"invert", 1}}, {1, 0, 0, 1},
       {1, 0, 0, 0}},
      {"half wet mixes", 7, {{"R", -1}, {"drywet", 0.5f}}, {0.8f, 0.6f, 0.4f, 1}, {0.4f, 0.6f, 0.4f, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Effect effect(c.type, c.values);
    ASSERT_TRUE(effect.shader);
    const Picture output = draw(effect, uniformPicture(8, 8, c.in));
    for (size_t ch = 0; ch < 4; ++ch) EXPECT_NEAR(output.at(4, 4)[ch], c.out[ch], 2.5 / 255.0) << "channel " << ch;
  }
}

TEST_F(EffectShaders, CropClearsTheCroppedBands) {
  const Picture input = randomPicture(16, 16, 11);
  struct Case {
    const char* side;
    std::function<bool(int x, int y)> cropped;
  };
  const Case cases[] = {
      {"top", [](int, int y) { return y < 4; }},
      {"bottom", [](int, int y) { return y >= 12; }},
      {"left", [](int x, int) { return x < 4; }},
      {"right", [](int x, int) { return x >= 12; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    Effect effect(13, {{c.side, 0.25f}});
    const Picture output = draw(effect, input);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        for (size_t ch = 0; ch < 4; ++ch)
          ASSERT_EQ(steps(output.at(x, y)[ch]), c.cropped(x, y) ? 0 : steps(input.at(x, y)[ch])) << x << "," << y;
  }
}

// A black left half and a white right half.
Picture edgePicture() {
  return picture(32, 8, [](int x, int) { return x < 16 ? Colour{0, 0, 0, 1} : Colour{1, 1, 1, 1}; });
}

TEST_F(EffectShaders, BlurSpreadsAnEdgeAndMorePassesSpreadItFurther) {
  const Picture input = edgePicture();
  Effect one(1, {{"width", 2}, {"quality", 1}});
  Effect four(1, {{"width", 2}, {"quality", 4.9f}});
  const Picture once = draw(one, input);
  const Picture fourTimes = draw(four, input);
  EXPECT_GT(once.at(14, 4)[0], 0.05f);
  EXPECT_LT(once.at(17, 4)[0], 0.95f);
  EXPECT_EQ(once.at(4, 4)[0], 0.0f);
  EXPECT_EQ(once.at(28, 4)[0], 1.0f);
  EXPECT_GT(fourTimes.at(12, 4)[0], once.at(12, 4)[0]) << "four passes reach further";
  Effect none(1, {{"width", 2}, {"quality", 0.9f}});
  const Picture unchanged = draw(none, input);
  EXPECT_EQ(unchanged.at(15, 4)[0], 0.0f) << "quality 0.9: no pass";
}

TEST_F(EffectShaders, NeighbourhoodEffects) {
  // Edge detection: black on flat parts, bright on the edge.
  Effect edge(5, {});
  const Picture edges = draw(edge, edgePicture());
  EXPECT_LT(edges.at(4, 4)[0], 0.01f);
  EXPECT_GT(edges.at(15, 4)[0], 0.9f);
  // Median: a lone white speck on grey goes away.
  Picture speck = uniformPicture(9, 9, kGrey);
  speck.at(4, 4) = {1, 1, 1, 1};
  Effect median(8, {{"width", 2}});
  EXPECT_NEAR(draw(median, speck).at(4, 4)[0], 0.5f, 2.5 / 255.0);
  // Glow: a white dot on black lights its surroundings over the five passes, far corners stay dark.
  Picture dot = uniformPicture(24, 24, {0, 0, 0, 1});
  for (int y = 11; y <= 12; ++y)
    for (int x = 11; x <= 12; ++x) dot.at(x, y) = {1, 1, 1, 1};
  Effect glow(9, {{"amount", 5}, {"width", 2}});
  const Picture glowing = draw(glow, dot);
  EXPECT_GT(glowing.at(9, 11)[0], 0.05f);
  EXPECT_EQ(glowing.at(0, 0)[0], 0.0f);
  EXPECT_EQ(glowing.at(11, 11)[0], 1.0f);
}

// A picture of rings about its centre, the rings measured in pixels: round whatever the
// picture's proportions.
Picture ringPicture(int width, int height) {
  return picture(width, height, [width, height](int x, int y) {
    const float dx = float(x) + 0.5f - float(width) / 2.0f;
    const float dy = float(y) + 0.5f - float(height) / 2.0f;
    const float v = 0.5f + 0.5f * std::cos(std::sqrt(dx * dx + dy * dy) * 2.0f * std::numbers::pi_v<float> / 10.0f);
    return Colour{v, v, v, 1};
  });
}

// The largest difference between two pictures within a radius (pixels) of the centre.
float differenceNearCentre(const Picture& a, const Picture& b, float radius) {
  float worst = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const float dx = float(x) + 0.5f - float(a.width) / 2.0f, dy = float(y) + 0.5f - float(a.height) / 2.0f;
      if (dx * dx + dy * dy <= radius * radius) worst = std::max(worst, distance(a.at(x, y), b.at(x, y)));
    }
  return worst;
}

TEST_F(EffectShaders, RotateZoomAndKaleidoscopeKeepThePicturesProportions) {
  const Picture rings = ringPicture(48, 16);  // aspect 3
  struct Case {
    const char* what;
    int32_t type;
    std::initializer_list<std::pair<const char*, float>> values;
  };
  const Case cases[] = {
      {"rotate a quarter turn", 3, {{"angle", 90}}},
      {"rotate 30 degrees", 3, {{"angle", 30}}},
      {"kaleidoscope of three", 11,
       {{"divisions", 2}, {"centerX", 0.5f}, {"centerY", 0.5f}, {"offsetX", 0.5f}, {"offsetY", 0.5f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Effect effect(c.type, c.values);
    ASSERT_TRUE(effect.shader);
    EXPECT_LT(differenceNearCentre(draw(effect, rings), rings, 7.5f), 0.2f) << "round rings stay round";
  }
  // Told the wrong proportions, the rings are not kept: the test sees them.
  for (const Case& c : {cases[0], cases[2]}) {
    SCOPED_TRACE(c.what);
    Effect wrong(c.type, c.values);
    wrong.aspectScale = 1.0f / 3.0f;
    EXPECT_GT(differenceNearCentre(draw(wrong, rings), rings, 7.5f), 0.5f);
  }
}

TEST_F(EffectShaders, PointilliseCellsFollowThePictureSize) {
  // Dots of 8 pixels of the picture: on a 32 x 32 picture one every 8 pixels up, every 16
  // across (every other column is set half a cell lower); told the picture is 64 x 64, half that.
  const Picture white = uniformPicture(32, 32, {1, 1, 1, 1});
  Effect effect(6);
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    const int across = 16 / scale, up = 8 / scale;
    effect.texDimScale = float(scale);
    const Picture output = draw(effect, white);
    int bright = 0, dark = 0, mismatched = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const float v = output.at(x, y)[0];
        bright += v > 0.9f;
        dark += v < 0.2f;
        if (x + across < 32) mismatched += std::abs(v - output.at(x + across, y)[0]) > 0.02f;
        if (y + up < 32) mismatched += std::abs(v - output.at(x, y + up)[0]) > 0.02f;
      }
    EXPECT_GT(bright, 100);
    EXPECT_GT(dark, 100);
    EXPECT_EQ(mismatched, 0);
  }
}

TEST_F(EffectShaders, ShapeMaskFillsOutsideTheShape) {
  Effect shape(26, {{"radius", 0.25f}, {"blur", 0}, {"r", 1}});
  const Picture output = draw(shape, uniformPicture(16, 16, kGrey));
  EXPECT_NEAR(output.at(8, 8)[0], 0.5f, 0.01f);
  EXPECT_NEAR(output.at(0, 0)[0], 1.0f, 0.01f);
  EXPECT_NEAR(output.at(0, 0)[1], 0.0f, 0.01f);
}

TEST_F(EffectShaders, DistortionsMoveThePictureOnlyWithAnAmount) {
  const Picture input = randomPicture(32, 32, 21);
  // Types whose "amount" starts at 0 and moves or changes the picture when raised.
  for (int32_t type : {14, 15, 16, 17, 21, 22, 23, 24, 25, 28, 29, 32}) {
    const BuiltinEffectPlane& plane = planeOf(type);
    SCOPED_TRACE(std::string(plane.fxName));
    Effect still(type);
    Effect moved(type, {{"amount", 1}});
    if (type == 22) moved.values["pos"] = 0.5f;
    float stillWorst = 0, movedSum = 0;
    const Picture a = draw(still, input), b = draw(moved, input);
    for (size_t i = 0; i < input.pixels.size(); ++i) {
      stillWorst = std::max(stillWorst, distance(a.pixels[i], input.pixels[i]));
      movedSum += distance(b.pixels[i], input.pixels[i]);
    }
    EXPECT_LT(stillWorst, 2.5f / 255.0f) << "amount 0 leaves the picture";
    EXPECT_GT(movedSum / float(input.pixels.size()), 0.02f) << "amount 1 changes it";
  }
}

// ---- Orientation --------------------------------------------------------------------------------

// Every effect that keeps the picture's layout at its defaults (all but the edge detection, which
// keeps only edges, and the kaleidoscope, which mirrors): the top-left quarter of the output looks
// like the effect's output on a red picture, the bottom-left like that on a blue one.
TEST_F(EffectShaders, EffectsAtTheirDefaultsKeepTheTopLeftTopLeft) {
  const Picture marked = markedPicture(32);
  for (const auto& plane : builtinEffectPlanes()) {
    if (plane.type == 5 || plane.type == 11) continue;
    SCOPED_TRACE(std::string(plane.fxName));
    Effect effect(plane.type);
    const Picture output = draw(effect, marked);
    const Picture red = draw(effect, uniformPicture(32, 32, {1, 0, 0, 1}));
    const Picture blue = draw(effect, uniformPicture(32, 32, {0, 0, 1, 1}));
    for (auto [x, y, redThere] : {std::tuple{8, 8, true}, {8, 24, false}, {24, 8, false}}) {
      const float toRed = distance(output.at(x, y), red.at(x, y));
      const float toBlue = distance(output.at(x, y), blue.at(x, y));
      EXPECT_EQ(toRed < toBlue, redThere) << x << "," << y;
    }
  }
}

TEST_F(EffectShaders, OrientationThroughOneTwoAndThreeEffects) {
  const Picture marked = markedPicture(32);
  Effect rotZoom(3), waveGlass(17, {{"amount", 0.1f}}), blur(1, {{"width", 1}});
  const std::vector<std::vector<const Effect*>> chains{
      {&rotZoom}, {&rotZoom, &waveGlass}, {&rotZoom, &waveGlass, &blur}};
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.size());
    const Picture output = draw(chain, marked);
    EXPECT_GT(output.at(6, 6)[0], 0.8f);
    EXPECT_LT(output.at(6, 6)[2], 0.2f);
    EXPECT_GT(output.at(6, 26)[2], 0.8f);
    EXPECT_GT(output.at(26, 6)[2], 0.8f);
  }
}

}  // namespace
}  // namespace tolvane
