// The crossfader's and the feedback stage's uniform values, from their tables: amount and fade
// per mode, the keyed modes' window and phase weights, and the feedback triple.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <string_view>
#include <numbers>

#include "engine/render/KivCrypto.h"
#include "engine/render/MixerShaders.h"
#include "engine/render/MixerUniformValues.h"

namespace tolvane {
namespace {

const glm::vec4 kKey{0.1f, 0.9f, 0.2f, 1.0f};

struct CrossfadeCase {
  int mode;
  double c;
  double f;
  float amount;
  float fade;
};

TEST(MixerUniformValuesTest, CrossfadeAmountAndFadePerMode) {
  const CrossfadeCase cases[] = {
      // 0: position 0.5 c + 0.5, fade f (never limited).
      {0, -1.0, 0.3, 0.0f, 0.3f},
      {0, 0.5, -2.0, 0.75f, -2.0f},
      // 1: additive gains min(1, 1 - c) and min(1, 1 + c).
      {1, -1.0, 0.3, 1.0f, 0.0f},
      {1, 0.0, 0.3, 1.0f, 1.0f},
      {1, 0.25, 0.3, 0.75f, 1.0f},
      {1, 1.0, 0.3, 0.0f, 1.0f},
      // 2, 3: clamp(-c), clamp(c).
      {2, -0.4, 0.3, 0.4f, 0.0f},
      {3, 0.4, 0.3, 0.0f, 0.4f},
      {3, 1.5, 0.3, 0.0f, 1.0f},
      // 4..7: x = clamp(0.6 c + 0.5), fade f^5 + x + 0.00001.
      {4, -1.0, 0.0, 0.0f, 0.00001f},
      {5, 0.0, 0.5, 0.5f, 0.03125f + 0.5f + 0.00001f},
      {6, 1.0, 1.0, 1.0f, 2.00001f},
      {7, 0.5, -1.0, 0.8f, -1.0f + 0.8f + 0.00001f},
      // 8..15: position, half the fade.
      {8, 0.0, 0.4, 0.5f, 0.2f},
      {15, -0.5, 1.0, 0.25f, 0.5f},
      // Outside the list: like mode 0.
      {16, 0.5, 0.3, 0.75f, 0.3f},
      {-1, -0.5, 0.7, 0.25f, 0.7f},
  };
  for (const CrossfadeCase& c : cases) {
    const CrossfadeUniformValues v = crossfadeUniformValues(fadeModeFromCode(c.mode), c.c, c.f, 0.4, kKey);
    EXPECT_NEAR(v.amount, c.amount, 1e-6) << "mode " << c.mode << " c " << c.c;
    EXPECT_NEAR(v.fade, c.fade, 1e-6) << "mode " << c.mode << " c " << c.c;
  }
}

// Which further values each mode gets: param1 for the combinations, the phase weights with luma
// or the key for the keyed modes, nothing for the others.
TEST(MixerUniformValuesTest, FurtherValuesOnlyForTheModesThatReadThem) {
  for (int mode = -1; mode <= 16; ++mode) {
    const CrossfadeUniformValues v = crossfadeUniformValues(fadeModeFromCode(mode), 0.0, 0.5, 0.4, kKey);
    const bool combination = mode == 2 || mode == 3;
    const bool luma = mode == 4 || mode == 5;
    const bool chroma = mode == 6 || mode == 7;
    EXPECT_EQ(v.param1.has_value(), combination || luma || chroma) << mode;
    EXPECT_EQ(v.param2.has_value(), luma || chroma) << mode;
    EXPECT_EQ(v.param3.has_value(), luma || chroma) << mode;
    EXPECT_EQ(v.luma.has_value(), luma) << mode;
    EXPECT_EQ(v.key.has_value(), chroma) << mode;
    if (luma) {
      EXPECT_FLOAT_EQ(*v.luma, 0.4f);
    }
    if (chroma) {
      EXPECT_EQ(*v.key, kKey);
    }
  }
}

TEST(MixerUniformValuesTest, CombinationWeightIsTheRestUpToOne) {
  const struct {
    double c;
    float param1;
  } cases[] = {{-1.0, 0.0f}, {-0.25, 0.75f}, {0.0, 1.0f}, {0.6, 0.4f}, {1.0, 0.0f}, {2.0, 0.0f}};
  for (const auto& c : cases) {
    for (int mode : {2, 3}) {
      const CrossfadeUniformValues v = crossfadeUniformValues(fadeModeFromCode(mode), c.c, 0.0, 0.0, kKey);
      EXPECT_NEAR(*v.param1, c.param1, 1e-6) << "c " << c.c;
    }
  }
}

// u = 0.5 cos(min(pi, 10 pi a)) + 0.5 and v = 0.5 cos(min(pi, 10 pi (1 - a))) + 0.5 with
// a = 0.5 c + 0.5; param3 = 1 - u - v.
TEST(MixerUniformValuesTest, KeyedModesPhaseWeights) {
  const double half = 0.5;  // cos(pi / 2) = 0: u or v at one half
  const struct {
    double c;
    double u;
    double v;
  } cases[] = {
      {-1.0, 1.0, 0.0},     // a = 0: all A
      {-0.9, half, 0.0},    // a = 0.05: halfway through the first tenth
      {-0.8, 0.0, 0.0},     // a = 0.1: the keyed picture alone
      {0.0, 0.0, 0.0},      // middle
      {0.9, 0.0, half},     // a = 0.95
      {1.0, 0.0, 1.0},      // a = 1: all B
      {-1.2, 1.0, 0.0},     // beyond the ends the angles stay within 0..pi
      {1.2, 0.0, 1.0},
  };
  for (int mode : {4, 5, 6, 7}) {
    for (const auto& c : cases) {
      const CrossfadeUniformValues v = crossfadeUniformValues(fadeModeFromCode(mode), c.c, 0.2, 0.0, kKey);
      EXPECT_NEAR(*v.param1, c.u, 1e-6) << "mode " << mode << " c " << c.c;
      EXPECT_NEAR(*v.param2, c.v, 1e-6) << "mode " << mode << " c " << c.c;
      EXPECT_NEAR(*v.param3, 1.0 - c.u - c.v, 1e-6) << "mode " << mode << " c " << c.c;
    }
  }
  // Mode 4 at c = -1: amount 0, fade f^5 + 0.00001.
  const CrossfadeUniformValues start = crossfadeUniformValues(fadeModeFromCode(4), -1.0, 0.5, 0.0, kKey);
  EXPECT_FLOAT_EQ(start.amount, 0.0f);
  EXPECT_FLOAT_EQ(start.fade, static_cast<float>(std::pow(0.5, 5) + 0.00001));
}

TEST(MixerUniformValuesTest, FeedbackTable) {
  const struct {
    int mode;
    double amount;
    double fade;
    FeedbackUniformValues expected;
  } cases[] = {
      {0, 0.25, 0.6, {0.25, 0.6, 0.0}},
      {1, 0.25, 0.6, {1.0, 0.25, 0.0}},
      {2, 0.25, 0.6, {0.75, 0.0, 0.25}},
      {3, 0.8, 0.6, {0.2, 0.0, 0.8}},
      {4, 0.25, 0.6, {0.25, 0.6, 0.0}},
      {11, 0.5, 0.1, {0.5, 0.1, 0.0}},
      {12, 0.5, 0.1, {0.5, 0.1, 0.0}},
      {-3, 0.5, 0.1, {0.5, 0.1, 0.0}},
  };
  for (const auto& c : cases) {
    const FeedbackUniformValues v = feedbackUniformValues(feedbackModeFromCode(c.mode), c.amount, c.fade);
    EXPECT_DOUBLE_EQ(v.amount, c.expected.amount) << "mode " << c.mode;
    EXPECT_DOUBLE_EQ(v.fade, c.expected.fade) << "mode " << c.mode;
    EXPECT_DOUBLE_EQ(v.param1, c.expected.param1) << "mode " << c.mode;
  }
}

// Modes arrive from the devices unchecked: one outside a list selects that list's mode 0.
TEST(MixerShadersTest, ModesOutsideAListSelectModeZero) {
  const struct {
    int32_t mode;
    std::string_view blend;
    std::string_view crossfade;
    std::string_view feedback;
  } cases[] = {
      {0, "bmNormal.frag", "cfXfade.frag", "cfXfade.frag"},
      {4, "bmLinearBurn.frag", "cfLumaA.frag", "cfWipeSideA.frag"},
      {11, "bmHardLight.frag", "cfWipeMidB.frag", "cfWipeVerticalB.frag"},
      {12, "bmVividLight.frag", "cfWipeCircleA.frag", "cfXfade.frag"},
      {15, "bmHardMix.frag", "cfWipeVerticalB.frag", "cfXfade.frag"},
      {16, "bmDifference.frag", "cfXfade.frag", "cfXfade.frag"},
      {25, "bmAlphaSubInvGL.frag", "cfXfade.frag", "cfXfade.frag"},
      {26, "bmNormal.frag", "cfXfade.frag", "cfXfade.frag"},
      {-1, "bmNormal.frag", "cfXfade.frag", "cfXfade.frag"},
      {INT32_MIN, "bmNormal.frag", "cfXfade.frag", "cfXfade.frag"},
      {INT32_MAX, "bmNormal.frag", "cfXfade.frag", "cfXfade.frag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shaderForMode(kBlendModeShaders, c.mode), c.blend) << c.mode;
    EXPECT_EQ(shaderForMode(kCrossfadeModeShaders, c.mode), c.crossfade) << c.mode;
    EXPECT_EQ(shaderForMode(kFeedbackModeShaders, c.mode), c.feedback) << c.mode;
  }
  static_assert(modeIndex(3, 4) == 3 && modeIndex(4, 4) == 0 && modeIndex(-4, 4) == 0);
}

// Every listed program is a built resource whose includes were expanded at build time.
TEST(MixerShadersTest, EveryListedShaderIsABuiltResourceWithoutIncludes) {
  const kivCrypto crypto;
  auto check = [&crypto](std::string_view name) {
    std::optional<std::string> text = crypto.decryptStringResource(std::string(name));
    ASSERT_TRUE(text.has_value()) << name;
    EXPECT_EQ(text->find("#include"), std::string::npos) << name;
    EXPECT_NE(text->find("void main()"), std::string::npos) << name;
    EXPECT_NE(text->find("uniform sampler2D sourceB;"), std::string::npos) << name;
  };
  for (std::string_view name : kBlendModeShaders) check(name);
  for (std::string_view name : kCrossfadeModeShaders) check(name);
  for (std::string_view name : kFeedbackModeShaders) check(name);
}

}  // namespace
}  // namespace tolvane
