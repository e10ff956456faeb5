// The 16 crossfade programs and the feedback use of 12 of them, drawn on two small pictures with
// the uniform values the Scene computes (MixerUniformValues.h), compared texel by texel with what
// each mode is defined to show.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "engine/render/MixerShaders.h"
#include "engine/render/MixerUniformValues.h"
#include "engine/render/tests/MixerTestSupport.h"

namespace tolvane {
namespace {

using testing::Colour;
using testing::GLTest;
using testing::Texel;

constexpr int kWidth = 16;
constexpr int kHeight = 8;
constexpr double kToleranceSteps = 2.0;
const glm::vec4 kKey{0.0f, 1.0f, 0.0f, 1.0f};

// Texel centre in picture coordinates (0..1, y up).
double centreX(size_t i) { return (static_cast<double>(i % kWidth) + 0.5) / kWidth; }
double centreY(size_t i) { return (static_cast<double>(i / kWidth) + 0.5) / kHeight; }

double luminance(const Colour& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }
double keyDistance(const Colour& c) {
  return std::sqrt(std::pow(c[0] - kKey.r, 2) + std::pow(c[1] - kKey.g, 2) + std::pow(c[2] - kKey.b, 2)) /
         std::sqrt(3.0);
}

Colour mixColour(const Colour& a, const Colour& b, double w) {
  Colour out{};
  for (size_t c = 0; c < 4; ++c) out[c] = a[c] + (b[c] - a[c]) * w;
  return out;
}

// A and B combined per colour channel; alpha "A over B".
Colour combined(const Colour& a, const Colour& b, const std::function<double(double, double)>& f) {
  return {f(a[0], b[0]), f(a[1], b[1]), f(a[2], b[2]), a[3] + b[3] - a[3] * b[3]};
}
Colour weighted(const Colour& a, double wa, const Colour& b, double wb, const Colour& c, double wc) {
  Colour out{};
  for (size_t i = 0; i < 4; ++i) out[i] = std::clamp(a[i] * wa + b[i] * wb + c[i] * wc, 0.0, 1.0);
  return out;
}

// Two pictures with a spread of luminance, key distance and alpha.
std::vector<Texel> pictureA() {
  std::vector<Texel> t;
  for (int i = 0; i < kWidth * kHeight; ++i)
    t.push_back({(i * 53 + 10) % 256, (i * 29 + 90) % 256, (i * 71 + 200) % 256, i % 5 == 0 ? 128 : 255});
  t[3] = {0, 255, 0, 255};  // the key colour itself
  t[4] = {20, 230, 30, 255};  // near the key
  return t;
}
std::vector<Texel> pictureB() {
  std::vector<Texel> t;
  for (int i = 0; i < kWidth * kHeight; ++i)
    t.push_back({(i * 97 + 140) % 256, (i * 13 + 40) % 256, (i * 41 + 5) % 256, i % 7 == 0 ? 64 : 255});
  t[9] = {0, 255, 0, 255};
  t[10] = {230, 20, 230, 255};  // far from the key
  return t;
}

void applyValues(const Shader& program, float amount, float fade, std::optional<float> luma = {},
                 std::optional<float> p1 = {}, std::optional<float> p2 = {}, std::optional<float> p3 = {},
                 std::optional<glm::vec4> key = {}) {
  testing::setFloatUniform(program, "fade_start", amount);
  testing::setFloatUniform(program, "fade_end", fade);
  if (luma) testing::setFloatUniform(program, "luma", *luma);
  if (p1) testing::setFloatUniform(program, "param1", *p1);
  if (p2) testing::setFloatUniform(program, "param2", *p2);
  if (p3) testing::setFloatUniform(program, "param3", *p3);
  if (key)
    if (auto uniform = program.findUniform<Uniform4f>("key")) uniform->setData(*key);
}

void applyValues(const Shader& program, const CrossfadeUniformValues& v) {
  applyValues(program, v.amount, v.fade, v.luma, v.param1, v.param2, v.param3, v.key);
}

class CrossfadeShadersTest : public GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    for (const Texel& t : pictureA()) a_.push_back(testing::toColour(t));
    for (const Texel& t : pictureB()) b_.push_back(testing::toColour(t));
    textureA_ = testing::makePicture(kWidth, kHeight, pictureA());
    textureB_ = testing::makePicture(kWidth, kHeight, pictureB());
  }

  std::vector<Colour> draw(const Shader& program) {
    return testing::drawMixer(program, textureA_.name(), textureB_.name(), kWidth, kHeight);
  }

  // Compares every texel with expected(i); texels for which judged(i) is false are skipped.
  void expectPixels(const std::vector<Colour>& pixels, const std::function<Colour(size_t)>& expected,
                    const std::string& what, const std::function<bool(size_t)>& judged = nullptr) {
    for (size_t i = 0; i < pixels.size(); ++i) {
      if (judged && !judged(i)) continue;
      const Colour e = expected(i);
      EXPECT_LE(testing::differenceInSteps(e, pixels[i]), kToleranceSteps)
          << what << ", texel " << i << ": expected (" << e[0] * 255 << ", " << e[1] * 255 << ", " << e[2] * 255
          << ", " << e[3] * 255 << "), drawn (" << pixels[i][0] * 255 << ", " << pixels[i][1] * 255 << ", "
          << pixels[i][2] * 255 << ", " << pixels[i][3] * 255 << ")";
    }
  }

  std::vector<Colour> a_;
  std::vector<Colour> b_;
  GLTexture textureA_;
  GLTexture textureB_;
};

// Each program reads exactly the further values (luma, param1-3, key) its mode is given, so no
// value the Scene sets is lost and no program reads one the Scene leaves unset.
TEST_F(CrossfadeShadersTest, ProgramsReadTheValuesTheirModeIsGiven) {
  for (size_t mode = 0; mode < kCrossfadeModeShaders.size(); ++mode) {
    const std::string name(kCrossfadeModeShaders[mode]);
    auto program = testing::buildMixerProgram(name);
    ASSERT_NE(program, nullptr) << name;
    EXPECT_NE(program->findUniform<UniformSampler2D>("sourceA"), nullptr) << name;
    EXPECT_NE(program->findUniform<UniformSampler2D>("sourceB"), nullptr) << name;
    EXPECT_NE(program->findUniform<Uniform1f>("fade_start"), nullptr) << name;
    const CrossfadeUniformValues v =
        crossfadeUniformValues(fadeModeFromCode(static_cast<int32_t>(mode)), 0.0, 0.5, 0.5, kKey);
    EXPECT_EQ(program->findUniform<Uniform1f>("luma") != nullptr, v.luma.has_value()) << name;
    EXPECT_EQ(program->findUniform<Uniform1f>("param1") != nullptr, v.param1.has_value()) << name;
    EXPECT_EQ(program->findUniform<Uniform1f>("param2") != nullptr, v.param2.has_value()) << name;
    EXPECT_EQ(program->findUniform<Uniform1f>("param3") != nullptr, v.param3.has_value()) << name;
    EXPECT_EQ(program->findUniform<Uniform4f>("key") != nullptr, v.key.has_value()) << name;
  }
}

// The crossfader at -1 shows side A and at 1 side B, in every mode, with or without a fade.
TEST_F(CrossfadeShadersTest, TheEndsOfTheCrossfaderShowOneSide) {
  for (size_t mode = 0; mode < kCrossfadeModeShaders.size(); ++mode) {
    const std::string name(kCrossfadeModeShaders[mode]);
    auto program = testing::buildMixerProgram(name);
    ASSERT_NE(program, nullptr) << name;
    for (double f : {0.0, 0.6}) {
      applyValues(*program, crossfadeUniformValues(fadeModeFromCode(static_cast<int32_t>(mode)), -1.0, f, 0.3, kKey));
      expectPixels(draw(*program), [&](size_t i) { return a_[i]; }, name + " at -1, fade " + std::to_string(f));
      applyValues(*program, crossfadeUniformValues(fadeModeFromCode(static_cast<int32_t>(mode)), 1.0, f, 0.3, kKey));
      expectPixels(draw(*program), [&](size_t i) { return b_[i]; }, name + " at 1, fade " + std::to_string(f));
    }
  }
}

// Where B covers at wipe position p (hard edge), by the direction each wipe names.
struct WipeRegion {
  int mode;
  std::function<bool(double x, double y, double p)> showsB;
};

double centreDistance(double x, double y) {
  const double aspect = static_cast<double>(kWidth) / kHeight;
  return std::hypot((x - 0.5) * aspect, y - 0.5) / (0.5 * std::hypot(aspect, 1.0));
}

const WipeRegion kWipes[] = {
    {8, [](double x, double, double p) { return x < p; }},                           // from the left
    {9, [](double x, double, double p) { return x > 1 - p; }},                       // from the right
    {10, [](double x, double, double p) { return std::abs(x - 0.5) < p / 2; }},      // from the middle
    {11, [](double x, double, double p) { return std::abs(x - 0.5) > (1 - p) / 2; }},  // from both sides
    {12, [](double x, double y, double p) { return centreDistance(x, y) < p; }},       // circle opening
    {13, [](double x, double y, double p) { return centreDistance(x, y) > 1 - p; }},   // circle closing
    {14, [](double, double y, double p) { return y > 1 - p; }},                      // from the top
    {15, [](double, double y, double p) { return y < p; }},                          // from the bottom
};

TEST_F(CrossfadeShadersTest, WipesCoverTheirRegionWithAHardEdge) {
  for (const WipeRegion& wipe : kWipes) {
    const std::string name(kCrossfadeModeShaders[static_cast<size_t>(wipe.mode)]);
    auto program = testing::buildMixerProgram(name);
    ASSERT_NE(program, nullptr) << name;
    for (double c : {-0.5, 0.0, 0.3, 0.82}) {
      const double p = 0.5 * c + 0.5;
      applyValues(*program, crossfadeUniformValues(fadeModeFromCode(wipe.mode), c, 0.0, 0.0, kKey));
      size_t bCount = 0;
      for (size_t i = 0; i < a_.size(); ++i) bCount += wipe.showsB(centreX(i), centreY(i), p) ? 1 : 0;
      EXPECT_GT(bCount, 0u) << name << " at " << c;
      EXPECT_LT(bCount, a_.size()) << name << " at " << c;
      expectPixels(
          draw(*program),
          [&](size_t i) { return wipe.showsB(centreX(i), centreY(i), p) ? b_[i] : a_[i]; },
          name + " at " + std::to_string(c));
    }
  }
}

// With a fade, the edge is a linear ramp of half-width fade / 2 that travels from beyond one
// side to beyond the other: at the middle of a side wipe with fade 1 the weight of B is 1 - x.
TEST_F(CrossfadeShadersTest, AFadeSoftensTheWipeEdge) {
  auto program = testing::buildMixerProgram("cfWipeSideA.frag");
  ASSERT_NE(program, nullptr);
  applyValues(*program, crossfadeUniformValues(fadeModeFromCode(8), 0.0, 1.0, 0.0, kKey));
  expectPixels(draw(*program), [&](size_t i) { return mixColour(a_[i], b_[i], 1.0 - centreX(i)); },
               "soft side wipe");
}

// In the middle of the crossfader (c = 0) the keyed modes show only the keyed picture, with the
// window at 0.5: luma A keys out A's dark texels (bright ones with luma 1), luma B keys in B's
// bright texels (dark ones with luma 1), chroma A keys out A's texels near the key colour,
// chroma B keys in B's texels far from it.
TEST_F(CrossfadeShadersTest, KeyedModesKeyAtTheMiddleOfTheCrossfader) {
  struct Case {
    int mode;
    float luma;
    std::function<bool(size_t)> showsB;  // for texel i
    std::function<double(size_t)> keyValue;  // judged only when it is clear of the window
  };
  const Case cases[] = {
      {4, 0.0f, [&](size_t i) { return luminance(a_[i]) < 0.5; }, [&](size_t i) { return luminance(a_[i]); }},
      {4, 1.0f, [&](size_t i) { return luminance(a_[i]) > 0.5; }, [&](size_t i) { return luminance(a_[i]); }},
      {5, 0.0f, [&](size_t i) { return luminance(b_[i]) > 0.5; }, [&](size_t i) { return luminance(b_[i]); }},
      {5, 1.0f, [&](size_t i) { return luminance(b_[i]) < 0.5; }, [&](size_t i) { return luminance(b_[i]); }},
      {6, 0.0f, [&](size_t i) { return keyDistance(a_[i]) < 0.5; }, [&](size_t i) { return keyDistance(a_[i]); }},
      {7, 0.0f, [&](size_t i) { return keyDistance(b_[i]) > 0.5; }, [&](size_t i) { return keyDistance(b_[i]); }},
  };
  for (const Case& c : cases) {
    const std::string name(kCrossfadeModeShaders[static_cast<size_t>(c.mode)]);
    auto program = testing::buildMixerProgram(name);
    ASSERT_NE(program, nullptr) << name;
    applyValues(*program, crossfadeUniformValues(fadeModeFromCode(c.mode), 0.0, 0.0, c.luma, kKey));
    size_t bCount = 0;
    for (size_t i = 0; i < a_.size(); ++i) bCount += c.showsB(i) ? 1 : 0;
    EXPECT_GT(bCount, 0u) << name;
    EXPECT_LT(bCount, a_.size()) << name;
    expectPixels(
        draw(*program), [&](size_t i) { return c.showsB(i) ? b_[i] : a_[i]; },
        name + " luma " + std::to_string(c.luma), [&](size_t i) { return std::abs(c.keyValue(i) - 0.5) > 0.01; });
  }
}

// A fade widens the luma window linearly: window 0.5 .. 0.5 + f^5 + 0.00001.
TEST_F(CrossfadeShadersTest, AFadeWidensTheLumaWindow) {
  auto program = testing::buildMixerProgram("cfLumaA.frag");
  ASSERT_NE(program, nullptr);
  const double f = 0.8;
  const double width = std::pow(f, 5) + 0.00001;
  applyValues(*program, crossfadeUniformValues(fadeModeFromCode(4), 0.0, f, 0.0, kKey));
  expectPixels(
      draw(*program),
      [&](size_t i) { return mixColour(b_[i], a_[i], std::clamp((luminance(a_[i]) - 0.5) / width, 0.0, 1.0)); },
      "soft luma window");
}

// Early in a keyed crossfade, side A alone fades into the keyed picture (param1 + param3 = 1).
TEST_F(CrossfadeShadersTest, KeyedModesFadeFromAIntoTheKeyedPicture) {
  auto program = testing::buildMixerProgram("cfLumaA.frag");
  ASSERT_NE(program, nullptr);
  const double c = -0.9;  // position 0.05: half A, half keyed picture; window at x = 0
  const CrossfadeUniformValues v = crossfadeUniformValues(fadeModeFromCode(4), c, 0.0, 0.0, kKey);
  applyValues(*program, v);
  expectPixels(
      draw(*program),
      [&](size_t i) {
        const Colour keyed = luminance(a_[i]) < v.amount ? b_[i] : a_[i];
        return weighted(a_[i], 0.5, b_[i], 0.0, keyed, 0.5);
      },
      "luma A at position 0.05");
}

TEST_F(CrossfadeShadersTest, MixingModesInTheMiddleOfTheCrossfader) {
  const struct {
    int mode;
    std::function<Colour(const Colour&, const Colour&)> expected;
  } cases[] = {
      {0, [](const Colour& a, const Colour& b) { return mixColour(a, b, 0.5); }},
      {1, [](const Colour& a, const Colour& b) { return weighted(a, 1, b, 1, a, 0); }},
      {2, [](const Colour& a, const Colour& b) { return combined(a, b, [](double x, double y) { return x * y; }); }},
      {3, [](const Colour& a, const Colour& b) {
         return combined(a, b, [](double x, double y) { return std::abs(x - y); });
       }},
  };
  for (const auto& c : cases) {
    const std::string name(kCrossfadeModeShaders[static_cast<size_t>(c.mode)]);
    auto program = testing::buildMixerProgram(name);
    ASSERT_NE(program, nullptr) << name;
    applyValues(*program, crossfadeUniformValues(fadeModeFromCode(c.mode), 0.0, 0.4, 0.0, kKey));
    expectPixels(draw(*program), [&](size_t i) { return c.expected(a_[i], b_[i]); }, name + " at 0");
  }
  // Between the middle and side B the multiply mode shows its combination and B, weights 1 - c
  // and c.
  auto program = testing::buildMixerProgram("cfMultiply.frag");
  ASSERT_NE(program, nullptr);
  applyValues(*program, crossfadeUniformValues(fadeModeFromCode(2), 0.25, 0.0, 0.0, kKey));
  expectPixels(
      draw(*program),
      [&](size_t i) {
        return weighted(a_[i], 0, b_[i], 0.25, combined(a_[i], b_[i], [](double x, double y) { return x * y; }),
                        0.75);
      },
      "cfMultiply at 0.25");
}

// The feedback stage: the new frame is the first picture, the previous mixed picture the second,
// with the values of the feedback table.
TEST_F(CrossfadeShadersTest, FeedbackModesMixTheNewFrameWithThePreviousPicture) {
  const double amount = 0.25;
  const double fade = 0.0;
  using Expected = std::function<Colour(size_t)>;
  auto wipe = [&](int crossfadeMode) -> Expected {
    for (const WipeRegion& w : kWipes)
      if (w.mode == crossfadeMode)
        return [&, showsB = w.showsB](size_t i) { return showsB(centreX(i), centreY(i), amount) ? b_[i] : a_[i]; };
    return nullptr;
  };
  auto product = [](double x, double y) { return x * y; };
  auto difference = [](double x, double y) { return std::abs(x - y); };
  const Expected expected[] = {
      [&](size_t i) { return mixColour(a_[i], b_[i], amount); },                          // 0 dissolve
      [&](size_t i) { return weighted(a_[i], 1, b_[i], amount, a_[i], 0); },              // 1 new + a x previous
      [&](size_t i) { return weighted(a_[i], 1 - amount, b_[i], 0, combined(a_[i], b_[i], product), amount); },
      [&](size_t i) { return weighted(a_[i], 1 - amount, b_[i], 0, combined(a_[i], b_[i], difference), amount); },
      wipe(8), wipe(9), wipe(10), wipe(11), wipe(12), wipe(13), wipe(14), wipe(15),
  };
  static_assert(std::size(expected) == kFeedbackModeShaders.size());
  for (size_t mode = 0; mode < kFeedbackModeShaders.size(); ++mode) {
    const std::string name(kFeedbackModeShaders[mode]);
    auto program = testing::buildMixerProgram(name);
    ASSERT_NE(program, nullptr) << name;
    const FeedbackUniformValues v =
        feedbackUniformValues(feedbackModeFromCode(static_cast<int32_t>(mode)), amount, fade);
    applyValues(*program, static_cast<float>(v.amount), static_cast<float>(v.fade), {},
                static_cast<float>(v.param1));
    expectPixels(draw(*program), expected[mode], "feedback mode " + std::to_string(mode) + " " + name);
  }
}

}  // namespace
}  // namespace tolvane
