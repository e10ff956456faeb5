// The shipped built-in effect shaders through the effect-chain renderer and the real plane
// classes: every type gets its value list from its program (a missing uniform would leave it
// off for good), "drywet" 0 leaves the picture texel for texel through the whole chain, and an
// effect that is on changes the picture as its name says while the picture keeps its
// orientation.

#include <gtest/gtest.h>

#include <vector>

#include "engine/effects/BuiltinEffectPlaneClasses.h"
#include "engine/effects/BuiltinEffectPlanes.h"
#include "engine/effects/BuiltinEffects.h"
#include "engine/playback/DeviceState.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/FxQueue.h"
#include "testing/GLTest.h"

namespace tolvane {
namespace {

using testing::RGBA8;

constexpr int kW = 16;
constexpr int kH = 8;

// Deterministic texels, alpha included, in a flipped picture.
std::shared_ptr<testing::PixelSource> randomPicture(TextureSourceSubType kind) {
  std::vector<RGBA8> texels;
  uint32_t seed = 4242;
  for (int i = 0; i < kW * kH; ++i) {
    RGBA8 t{};
    for (uint8_t& v : t) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<uint8_t>((seed >> 8) & 0xFF);
    }
    texels.push_back(t);
  }
  auto source = std::make_shared<testing::PixelSource>(kW, kH, texels, GL_LINEAR);
  source->setSubType(kind);
  source->setFlipVertical(true);
  return source;
}

// A grey picture with a red top-left quarter (unflipped: the first row shows at the top).
std::shared_ptr<testing::PixelSource> markedPicture() {
  std::vector<RGBA8> texels;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      texels.push_back(x < kW / 2 && y < kH / 2 ? RGBA8{255, 0, 0, 255} : RGBA8{128, 128, 128, 255});
  auto source = std::make_shared<testing::PixelSource>(kW, kH, texels, GL_LINEAR);
  source->setSubType(TextureSourceSubType::kImage);
  source->setFlipVertical(false);
  return source;
}

// A chain entry of a built-in type: state 1, its handler's defaults, then the given values by
// plane value name.
EffectInfo entry(int32_t type, std::initializer_list<std::pair<const char*, double>> values = {}) {
  const BuiltinEffectPlane* plane = findBuiltinEffectPlane(type);
  const BuiltinEffectType* handler = nullptr;
  for (const auto& t : builtinEffectTypes())
    if (t.type == type) handler = &t;
  std::vector<double> parameters{1.0};
  for (size_t i = 0; i < plane->values.size(); ++i) parameters.push_back(handler->parameters[i + 1].defaultValue);
  for (const auto& [name, value] : values)
    for (size_t i = 0; i < plane->values.size(); ++i)
      if (plane->values[i] == name) parameters[i + 1] = value;
  return EffectInfo{DeviceParameters{type, parameters}, nullptr};
}

class BuiltinEffectChainTest : public testing::GLTest {
 protected:
  void SetUp() override {
    testing::GLTest::SetUp();
    chain_ = fxQueue::initOnParentContext(context());
    draw_ = std::make_shared<TexturedPlaneDraw>();
    target_ = std::make_shared<TextureSourceFBO>(kW, kH, false);
  }
  void TearDown() override {
    chain_.reset();
    draw_.reset();
    target_.reset();
    testing::GLTest::TearDown();
  }

  // The picture as a track shows it, through the chain when given; pixels from the top row down.
  std::vector<RGBA8> shown(const std::shared_ptr<TextureSource>& source, bool throughChain) {
    if (throughChain) chain_->processTextureSource(*source, state_);
    TexturedPlane plane;
    plane.setTexture(source);
    plane.setDrawDelegate(draw_);
    if (throughChain) plane.setFxStack1(chain_);
    target_->BindFBO();
    for (GLenum mode : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
      glMatrixMode(mode);
      glLoadIdentity();
    }
    plane.draw();
    std::vector<RGBA8> pixels;
    for (int y = kH - 1; y >= 0; --y)
      for (int x = 0; x < kW; ++x) pixels.push_back(testing::readPixel(target_->FrameBuffer(), x, y));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return pixels;
  }

  std::shared_ptr<fxQueue> chain_;
  std::shared_ptr<TexturedPlaneDraw> draw_;
  std::shared_ptr<TextureSourceFBO> target_;
  DeviceState state_;
};

TEST_F(BuiltinEffectChainTest, EveryTypeTakesItsValueListFromItsShippedProgram) {
  for (const auto& entry : builtinEffectPlanes()) {
    SCOPED_TRACE(std::string(entry.className));
    auto plane = makeBuiltinEffectPlane(entry.type);
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane->getParams().size(), entry.values.size() + 1);
    EXPECT_TRUE(plane->isActive());
  }
}

TEST_F(BuiltinEffectChainTest, AllEffectsAtDryWetZeroLeaveThePictureTexelForTexel) {
  std::vector<EffectInfo> effects;
  for (const auto& plane : builtinEffectPlanes()) effects.push_back(entry(plane.type, {{"drywet", 0.0}}));
  for (auto kind : {TextureSourceSubType::kImage, TextureSourceSubType::kAVF}) {
    auto source = randomPicture(kind);
    const std::vector<RGBA8> unchained = shown(source, false);
    chain_->createStackUsingDeviceParameters(effects);
    ASSERT_TRUE(chain_->active());
    EXPECT_EQ(shown(source, true), unchained);
    EXPECT_EQ(chain_->passesDrawn(), 32 + 5) << "blur 1 pass, glow 5, the others 1";
  }
}

TEST_F(BuiltinEffectChainTest, EffectsChangeThePictureAndKeepItsOrientation) {
  auto source = markedPicture();
  const std::vector<RGBA8> unchained = shown(source, false);
  ASSERT_EQ(unchained.front(), (RGBA8{255, 0, 0, 255}));
  // Red emptied: the mark goes black, the grey loses its red, nothing moves.
  chain_->createStackUsingDeviceParameters({entry(7, {{"R", -1.0}})});
  std::vector<RGBA8> noRed = shown(source, true);
  for (size_t i = 0; i < noRed.size(); ++i) {
    EXPECT_EQ(noRed[i][0], 0);
    EXPECT_EQ(noRed[i][1], unchained[i][1]);
  }
  // Rotate-zoom, brightness and blur at their defaults: the mark stays top left.
  chain_->createStackUsingDeviceParameters({entry(3), entry(2, {{"br", 0.1}}), entry(1)});
  const std::vector<RGBA8> through = shown(source, true);
  EXPECT_GT(through.front()[0], 250);
  EXPECT_LT(through.front()[1], 40);
  EXPECT_GT(through.back()[1], 140) << "the grey is brighter";
  EXPECT_LT(through[kW * (kH - 1)][0], 200) << "bottom left stays grey";
}

}  // namespace
}  // namespace tolvane
