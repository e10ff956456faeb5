// The 26 blend-mode programs drawn on small pictures whose texels are a table of (below, layer)
// cases, compared texel by texel with references written here from the blend convention:
// straight RGBA; B(below, layer) per channel limited to 0..1; the layer, with its colour mixed
// towards B by the alpha below, composited "over" the picture below with layer alpha x strength.
// Over an opaque picture that is below mixed towards B by layer alpha x strength.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "engine/render/MixerShaders.h"
#include "engine/render/TextureSourceFBO.h"
#include "engine/render/tests/MixerTestSupport.h"

namespace tolvane {
namespace {

using testing::Colour;
using testing::GLTest;
using testing::Texel;

constexpr int kWidth = 8;
constexpr int kHeight = 4;

struct TexelCase {
  const char* what;
  Texel below;
  Texel layer;
};

// Hand-picked cases: edges of the divisions, the 0.5 thresholds, hard-mix sums, alpha < 1 on
// either side, transparent below. The rest of the 32 texels are filled with mixed values.
std::vector<TexelCase> blendCases() {
  std::vector<TexelCase> cases = {
      {"opaque mixed", {200, 100, 30, 255}, {60, 180, 240, 255}},
      {"black below", {0, 0, 0, 255}, {0, 128, 255, 255}},
      {"white below", {255, 255, 255, 255}, {0, 128, 255, 255}},
      {"black layer", {128, 64, 192, 255}, {0, 0, 0, 255}},
      {"white layer", {128, 64, 192, 255}, {255, 255, 255, 255}},
      {"layer around 0.5", {10, 127, 250, 255}, {127, 128, 129, 255}},
      {"below around 0.5", {127, 128, 129, 255}, {10, 127, 250, 255}},
      {"hard-mix sums 255, 254, 256", {100, 155, 200, 255}, {155, 99, 56, 255}},
      {"soft light dark below", {20, 60, 63, 255}, {200, 230, 100, 255}},
      {"soft light light below", {64, 65, 200, 255}, {180, 40, 250, 255}},
      {"layer half transparent", {200, 100, 30, 255}, {60, 180, 240, 128}},
      {"layer transparent", {200, 100, 30, 255}, {60, 180, 240, 0}},
      {"below partly transparent", {200, 100, 30, 100}, {60, 180, 240, 255}},
      {"both partly transparent", {50, 220, 90, 64}, {240, 20, 130, 200}},
      {"transparent black below", {0, 0, 0, 0}, {60, 180, 240, 255}},
      {"transparent black below, layer 0.3", {0, 0, 0, 0}, {250, 10, 128, 77}},
      {"zero over zero", {0, 0, 0, 255}, {0, 0, 0, 255}},
      {"one over one", {255, 255, 255, 255}, {255, 255, 255, 255}},
  };
  // Deterministic fill (a linear congruential sequence).
  uint32_t state = 12345;
  auto next = [&state](int bound) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<uint32_t>(bound));
  };
  while (cases.size() < static_cast<size_t>(kWidth * kHeight)) {
    TexelCase c{"mixed", {}, {}};
    for (int i = 0; i < 3; ++i) {
      c.below[i] = next(256);
      c.layer[i] = next(256);
    }
    c.below[3] = next(2) ? 255 : next(256);
    c.layer[3] = next(2) ? 255 : next(256);
    cases.push_back(c);
  }
  return cases;
}

// ---- References: B(below, layer) per channel, from the definitions ----------------------------

double screen(double b, double s) { return b + s - b * s; }
double multiply(double b, double s) { return b * s; }
double hardLight(double b, double s) { return s <= 0.5 ? multiply(b, 2 * s) : screen(b, 2 * s - 1); }
double colorBurn(double b, double s) {
  if (b == 1.0) return 1.0;
  if (s == 0.0) return 0.0;  // the limit of 1 - (1 - b) / s for b < 1
  return 1.0 - std::min(1.0, (1.0 - b) / s);
}
double colorDodge(double b, double s) {
  if (b == 0.0) return 0.0;
  if (s == 1.0) return 1.0;  // the limit of b / (1 - s) for b > 0
  return std::min(1.0, b / (1.0 - s));
}
double softLight(double b, double s) {
  if (s <= 0.5) return b - (1 - 2 * s) * b * (1 - b);
  const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
  return b + (2 * s - 1) * (d - b);
}
long steps(double x) { return std::lround(x * 255.0); }

// Fixed-function blending: factors and equations as GL defines them.
enum class Factor { kOne, kSrcAlpha, kOneMinusSrcAlpha, kSrcColor, kOneMinusSrcColor };
enum class Equation { kAdd, kSubtract, kReverseSubtract };
struct FixedFunctionBlend {
  Factor source;
  Factor destination;
  Equation equation;
};
double factor(Factor f, double s, double sa) {
  switch (f) {
    case Factor::kOne: return 1.0;
    case Factor::kSrcAlpha: return sa;
    case Factor::kOneMinusSrcAlpha: return 1.0 - sa;
    case Factor::kSrcColor: return s;
    case Factor::kOneMinusSrcColor: return 1.0 - s;
  }
  return 0.0;
}
double fixedFunction(const FixedFunctionBlend& blend, double b, double s, double sa) {
  const double source = s * factor(blend.source, s, sa);
  const double destination = b * factor(blend.destination, s, sa);
  switch (blend.equation) {
    case Equation::kAdd: return source + destination;
    case Equation::kSubtract: return source - destination;
    case Equation::kReverseSubtract: return destination - source;
  }
  return 0.0;
}
GLenum glFactor(Factor f) {
  switch (f) {
    case Factor::kOne: return GL_ONE;
    case Factor::kSrcAlpha: return GL_SRC_ALPHA;
    case Factor::kOneMinusSrcAlpha: return GL_ONE_MINUS_SRC_ALPHA;
    case Factor::kSrcColor: return GL_SRC_COLOR;
    case Factor::kOneMinusSrcColor: return GL_ONE_MINUS_SRC_COLOR;
  }
  return GL_ZERO;
}
GLenum glEquation(Equation e) {
  switch (e) {
    case Equation::kAdd: return GL_FUNC_ADD;
    case Equation::kSubtract: return GL_FUNC_SUBTRACT;
    case Equation::kReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
  }
  return GL_FUNC_ADD;
}

// The GL modes, by the blend their names state.
struct GLMode {
  int mode;
  FixedFunctionBlend blend;
};
constexpr GLMode kGLModes[] = {
    {20, {Factor::kSrcAlpha, Factor::kOne, Equation::kSubtract}},
    {21, {Factor::kSrcAlpha, Factor::kOne, Equation::kReverseSubtract}},
    {22, {Factor::kSrcColor, Factor::kOneMinusSrcColor, Equation::kAdd}},
    {23, {Factor::kSrcColor, Factor::kOneMinusSrcColor, Equation::kSubtract}},
    {24, {Factor::kSrcColor, Factor::kOneMinusSrcColor, Equation::kReverseSubtract}},
    {25, {Factor::kSrcAlpha, Factor::kOneMinusSrcAlpha, Equation::kReverseSubtract}},
};

using ChannelBlend = double (*)(double b, double s, double sa);
struct ModeReference {
  int mode;
  const char* shader;
  ChannelBlend blend;  // nullptr: the mode's fixed-function blend from kGLModes
};

const ModeReference kModes[] = {
    {0, "bmNormal.frag", [](double, double s, double) { return s; }},
    {1, "bmDarken.frag", [](double b, double s, double) { return std::min(b, s); }},
    {2, "bmMultiply.frag", [](double b, double s, double) { return multiply(b, s); }},
    {3, "bmColorBurn.frag", [](double b, double s, double) { return colorBurn(b, s); }},
    {4, "bmLinearBurn.frag", [](double b, double s, double) { return b + s - 1; }},
    {5, "bmLighten.frag", [](double b, double s, double) { return std::max(b, s); }},
    {6, "bmScreen.frag", [](double b, double s, double) { return screen(b, s); }},
    {7, "bmColorDodge.frag", [](double b, double s, double) { return colorDodge(b, s); }},
    {8, "bmAdditive.frag", [](double b, double s, double) { return b + s; }},
    {9, "bmOverlay.frag", [](double b, double s, double) { return hardLight(s, b); }},
    {10, "bmSoftLight.frag", [](double b, double s, double) { return softLight(b, s); }},
    {11, "bmHardLight.frag", [](double b, double s, double) { return hardLight(b, s); }},
    {12, "bmVividLight.frag",
     [](double b, double s, double) { return s <= 0.5 ? colorBurn(b, 2 * s) : colorDodge(b, 2 * s - 1); }},
    {13, "bmLinearLight.frag", [](double b, double s, double) { return b + 2 * s - 1; }},
    {14, "bmPinLight.frag",
     [](double b, double s, double) { return s < 0.5 ? std::min(b, 2 * s) : std::max(b, 2 * s - 1); }},
    {15, "bmHardMix.frag", [](double b, double s, double) { return steps(b) + steps(s) >= 255 ? 1.0 : 0.0; }},
    {16, "bmDifference.frag", [](double b, double s, double) { return std::abs(b - s); }},
    {17, "bmExclusion.frag", [](double b, double s, double) { return b + s - 2 * b * s; }},
    {18, "bmSubtract.frag", [](double b, double s, double) { return b - s; }},
    {19, "bmDivide.frag",
     [](double b, double s, double) { return b == 0.0 ? 0.0 : s == 0.0 ? 1.0 : std::min(1.0, b / s); }},
    {20, "bmAdditiveSubGL.frag", nullptr},
    {21, "bmAdditiveSubInvGL.frag", nullptr},
    {22, "bmColorGL.frag", nullptr},
    {23, "bmColorSubGL.frag", nullptr},
    {24, "bmColorSubInvGL.frag", nullptr},
    {25, "bmAlphaSubInvGL.frag", nullptr},
};

double blendChannel(const ModeReference& mode, double b, double s, double sa) {
  if (mode.blend) return mode.blend(b, s, sa);
  for (const GLMode& gl : kGLModes)
    if (gl.mode == mode.mode) return fixedFunction(gl.blend, b, s, sa);
  ADD_FAILURE() << "no reference for mode " << mode.mode;
  return 0.0;
}

// The convention: the layer's colour becomes B where the picture below is opaque (in proportion
// to its alpha), then the layer goes "over" the picture below with layer alpha x strength.
Colour expectedBlend(const ModeReference& mode, const Colour& below, const Colour& layer, double strength) {
  const double a = std::clamp(layer[3] * strength, 0.0, 1.0);
  const double belowAlpha = below[3];
  const double alpha = a + belowAlpha * (1 - a);
  Colour out{};
  for (size_t c = 0; c < 3; ++c) {
    const double blended = std::clamp(blendChannel(mode, below[c], layer[c], layer[3]), 0.0, 1.0);
    const double layerColour = layer[c] + (blended - layer[c]) * belowAlpha;
    out[c] = alpha > 0 ? (a * layerColour + (1 - a) * belowAlpha * below[c]) / alpha : below[c];
  }
  out[3] = alpha;
  return out;
}

// Two 8-bit roundings (the texels are exact, the output is rounded) and single precision in the
// shader stay within two steps.
constexpr double kToleranceSteps = 2.0;

class BlendModeShadersTest : public GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    cases_ = blendCases();
    std::vector<Texel> below, layer;
    for (const TexelCase& c : cases_) {
      below.push_back(c.below);
      layer.push_back(c.layer);
    }
    below_ = testing::makePicture(kWidth, kHeight, below);
    layer_ = testing::makePicture(kWidth, kHeight, layer);
  }

  std::vector<TexelCase> cases_;
  GLTexture below_;
  GLTexture layer_;
};

TEST_F(BlendModeShadersTest, TheReferenceTableCoversTheModeList) {
  ASSERT_EQ(std::size(kModes), kBlendModeShaders.size());
  for (size_t i = 0; i < std::size(kModes); ++i) {
    EXPECT_EQ(kModes[i].mode, static_cast<int>(i));
    EXPECT_EQ(kModes[i].shader, kBlendModeShaders[i]);
  }
}

TEST_F(BlendModeShadersTest, EveryModeMatchesItsDefinitionAtFullAndHalfStrength) {
  for (const ModeReference& mode : kModes) {
    auto program = testing::buildMixerProgram(mode.shader);
    ASSERT_NE(program, nullptr) << mode.shader;
    for (double strength : {1.0, 0.5}) {
      ASSERT_TRUE(testing::setFloatUniform(*program, "fade_start", static_cast<float>(strength))) << mode.shader;
      const std::vector<Colour> pixels = testing::drawMixer(*program, below_.name(), layer_.name(), kWidth, kHeight);
      for (size_t i = 0; i < cases_.size(); ++i) {
        const Colour expected =
            expectedBlend(mode, testing::toColour(cases_[i].below), testing::toColour(cases_[i].layer), strength);
        EXPECT_LE(testing::differenceInSteps(expected, pixels[i]), kToleranceSteps)
            << mode.shader << " strength " << strength << ", texel " << i << " (" << cases_[i].what << "): expected ("
            << expected[0] * 255 << ", " << expected[1] * 255 << ", " << expected[2] * 255 << ", "
            << expected[3] * 255 << "), drawn (" << pixels[i][0] * 255 << ", " << pixels[i][1] * 255 << ", "
            << pixels[i][2] * 255 << ", " << pixels[i][3] * 255 << ")";
      }
    }
  }
}

// Strength 0 and a layer without alpha leave the picture below exactly as it was, whatever the
// mode (including the modes whose B ignores the layer's alpha).
TEST_F(BlendModeShadersTest, StrengthZeroLeavesThePictureBelow) {
  for (const ModeReference& mode : kModes) {
    auto program = testing::buildMixerProgram(mode.shader);
    ASSERT_NE(program, nullptr) << mode.shader;
    testing::setFloatUniform(*program, "fade_start", 0.0f);
    const std::vector<Colour> pixels = testing::drawMixer(*program, below_.name(), layer_.name(), kWidth, kHeight);
    for (size_t i = 0; i < cases_.size(); ++i)
      EXPECT_LE(testing::differenceInSteps(testing::toColour(cases_[i].below), pixels[i]), 0.5)
          << mode.shader << ", texel " << i;
  }
}

// The references of the GL modes are what this GL's fixed-function blending writes: the layer
// drawn with that blend function and equation over the picture below, colour channels.
TEST_F(BlendModeShadersTest, GLModeReferencesAreTheFixedFunctionBlends) {
  for (const GLMode& gl : kGLModes) {
    const ModeReference& mode = kModes[gl.mode];
    TextureSourceFBO target(kWidth, kHeight, false);
    target.BindFBO();
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glBindTexture(GL_TEXTURE_2D, below_.name());
    testing::drawFullScreenQuad();
    glEnable(GL_BLEND);
    glBlendFunc(glFactor(gl.blend.source), glFactor(gl.blend.destination));
    glBlendEquation(glEquation(gl.blend.equation));
    glBindTexture(GL_TEXTURE_2D, layer_.name());
    testing::drawFullScreenQuad();
    glDisable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_ONE, GL_ZERO);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
    const std::vector<Colour> pixels = testing::readColours(kWidth, kHeight);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    for (size_t i = 0; i < cases_.size(); ++i) {
      const Colour below = testing::toColour(cases_[i].below);
      const Colour layer = testing::toColour(cases_[i].layer);
      for (size_t c = 0; c < 3; ++c) {
        const double expected = std::clamp(blendChannel(mode, below[c], layer[c], layer[3]), 0.0, 1.0);
        EXPECT_NEAR(pixels[i][c] * 255.0, expected * 255.0, kToleranceSteps)
            << mode.shader << ", texel " << i << " (" << cases_[i].what << "), channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
