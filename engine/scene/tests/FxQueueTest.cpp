// The effect-chain renderer on a headless context, with effect shaders written by the test: the
// picture keeps its orientation through any number of effects, every pass reads the previous
// pass's output, pass counts and the on/off rule, rebuilds only at structure changes, and a chain
// that draws nothing still shows its picture.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/effects/BuiltinEffectPlanes.h"
#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/ISFShaderTools.h"
#include "engine/effects/tests/EffectTestShaders.h"
#include "engine/effects/tests/IsfFixtures.h"
#include "engine/playback/DeviceState.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/FxQueue.h"
#include "engine/scene/GlobalState.h"
#include "engine/sources/TextureSourceImage.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::RGBA8;

constexpr int kW = 4;
constexpr int kH = 4;
constexpr RGBA8 kMark{255, 0, 0, 255};
constexpr RGBA8 kGrey{0, 128, 128, 255};
constexpr RGBA8 kCorner{0, 0, 255, 255};

// A grey picture of a given kind and flip that shows a red texel top left and a blue one bottom
// right (a flipped source shows its first row at the bottom).
std::shared_ptr<testing::PixelSource> marked(TextureSourceSubType kind = TextureSourceSubType::kImage, bool flip = true,
                                             int w = kW, int h = kH) {
  std::vector<RGBA8> texels(static_cast<size_t>(w * h), kGrey);
  const size_t lastRow = static_cast<size_t>((h - 1) * w);
  texels[flip ? lastRow : 0] = kMark;
  texels[flip ? static_cast<size_t>(w - 1) : texels.size() - 1] = kCorner;
  auto source = std::make_shared<testing::PixelSource>(w, h, texels);
  source->setSubType(kind);
  source->setFlipVertical(flip);
  return source;
}

// A chain entry: type and values (value 0 the state).
EffectInfo entry(int32_t type, std::vector<double> values) { return EffectInfo{DeviceParameters{type, std::move(values)}, nullptr}; }
// An entry of a built-in type, switched on or off, with its other values at 1.
EffectInfo on(int32_t type, double state = 1.0) {
  std::vector<double> values(findBuiltinEffectPlane(type)->values.size() + 1, 1.0);
  values[0] = state;
  return entry(type, values);
}
EffectInfo blur(double quality, double state = 1.0) { return entry(1, {state, 1.0, 1.0, quality}); }

class FxQueueTest : public testing::GLTest {
 protected:
  void SetUp() override {
    testing::GLTest::SetUp();
    shaders_ = std::make_unique<testing::EffectTestShaders>(
        std::map<std::string, std::string>{{"2dfxBlur", testing::kAddOneToRed}, {"2dfxGlow", testing::kAddOneToRed},
                                           {"2dfxRGB", testing::kBlueOnly}});
    chain_ = fxQueue::initOnParentContext(context(), shaders_->crypto());
    draw_ = std::make_shared<TexturedPlaneDraw>();
    target_ = std::make_shared<TextureSourceFBO>(kW, kH, false);
  }
  void TearDown() override {
    chain_.reset();
    draw_.reset();
    target_.reset();
    testing::GLTest::TearDown();
  }

  void build(const std::vector<EffectInfo>& effects) { chain_->createStackUsingDeviceParameters(effects); }

  // The picture as a track shows it: drawn by the track delegate, through the chain when given,
  // into a target of the picture's size; pixels from the top row down.
  std::vector<RGBA8> shown(const std::shared_ptr<TextureSource>& source, fxQueue* chain) {
    if (chain != nullptr) chain->processTextureSource(*source, state_);
    TexturedPlane plane;
    plane.setTexture(source);
    plane.setDrawDelegate(draw_);
    if (chain != nullptr) plane.setFxStack1(chain_);
    target_->BindFBO();
    for (GLenum mode : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
      glMatrixMode(mode);
      glLoadIdentity();
    }
    plane.draw();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    std::vector<RGBA8> pixels;
    for (int y = kH - 1; y >= 0; --y)
      for (int x = 0; x < kW; ++x) pixels.push_back(testing::readPixel(target_->FrameBuffer(), x, y));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return pixels;
  }
  // One pixel of the chain's result, row 0 at the top as the track shows it.
  RGBA8 resultPixel(const std::shared_ptr<TextureSource>& source, int x, int y) {
    return shown(source, chain_.get()).at(static_cast<size_t>(y * kW + x));
  }

  std::unique_ptr<testing::EffectTestShaders> shaders_;
  std::shared_ptr<fxQueue> chain_;
  std::shared_ptr<TexturedPlaneDraw> draw_;
  std::shared_ptr<TextureSourceFBO> target_;
  DeviceState state_;
};

TEST_F(FxQueueTest, ThePictureKeepsItsOrientationThroughOneTwoAndThreeEffects) {
  struct Kind {
    const char* what;
    TextureSourceSubType kind;
    bool flip;
  };
  // Still images and pictures read as they are, and pictures converted first (movie, camera,
  // shared input), with either flip.
  const Kind kinds[] = {{"image", TextureSourceSubType::kImage, true},
                        {"plain", TextureSourceSubType::kBase, false},
                        {"movie", TextureSourceSubType::kAVF, true},
                        {"movie unflipped", TextureSourceSubType::kAVF, false},
                        {"camera", TextureSourceSubType::kCaptureDevice, true},
                        {"shared input", TextureSourceSubType::kSyphonInput, true},
                        {"shared input unflipped", TextureSourceSubType::kSyphonInput, false}};
  const std::vector<std::vector<EffectInfo>> chains = {
      {on(2)}, {on(2), on(12)}, {on(2), on(12), on(18)}};
  for (const auto& k : kinds) {
    auto source = marked(k.kind, k.flip);
    const std::vector<RGBA8> unchained = shown(source, nullptr);
    ASSERT_EQ(unchained.front(), kMark) << k.what << ": the fixture's mark shows top left";
    for (const auto& effects : chains) {
      build(effects);
      ASSERT_TRUE(chain_->active());
      EXPECT_EQ(shown(source, chain_.get()), unchained) << k.what << " through " << effects.size() << " effects";
      EXPECT_EQ(chain_->passesDrawn(), static_cast<int32_t>(effects.size())) << k.what;
    }
  }
}

TEST_F(FxQueueTest, EveryPassReadsThePreviousPassesOutput) {
  auto source = marked();  // grey: red 0, so red counts the passes
  struct Case {
    std::vector<EffectInfo> effects;
    int32_t passes;
    uint8_t red;  // blur and glow passes add 1 each, the others nothing
  };
  const Case cases[] = {
      {{blur(1.0)}, 1, 1},
      {{blur(2.7)}, 2, 2},
      {{blur(5.0)}, 5, 5},
      {{blur(1e9)}, 64, 64},
      {{blur(std::numeric_limits<double>::quiet_NaN())}, 0, 0},
      {{on(9)}, 5, 5},
      // Two effects that are on, then one that is off: the result is the second one's output.
      {{blur(3.0), on(9), blur(4.0, 0.0)}, 8, 8},
      {{blur(2.0), on(2), blur(3.0)}, 6, 5},
  };
  for (const auto& c : cases) {
    build(c.effects);
    const RGBA8 px = resultPixel(source, 1, 1);
    EXPECT_EQ(chain_->passesDrawn(), c.passes);
    EXPECT_EQ(px, (RGBA8{c.red, 128, 128, 255})) << c.passes << " passes";
  }
}

TEST_F(FxQueueTest, AnEffectChangesThePictureAndOnlyWhileItIsOn) {
  auto source = marked();
  build({on(7)});  // the test's RGB effect keeps blue only
  EXPECT_EQ(resultPixel(source, 0, 0), (RGBA8{0, 0, 0, 255}));
  EXPECT_EQ(resultPixel(source, 1, 1), (RGBA8{0, 0, 128, 255}));
  chain_->updateParametersUsingDeviceParameters({on(7, 0.0)});
  EXPECT_FALSE(chain_->active());
  chain_->updateParametersUsingDeviceParameters({on(7, -1.0)});
  EXPECT_TRUE(chain_->active());
  EXPECT_EQ(resultPixel(source, 1, 1), (RGBA8{0, 0, 128, 255}));
}

// The chain is on (some state is not 0) but no plane draws: a state of 0.5, a pass count of 0,
// a type without a plane. A still image (not a render target) still reaches the result.
TEST_F(FxQueueTest, AChainOnAStillImageThatDrawsNothingShowsTheImage) {
  auto image = marked(TextureSourceSubType::kImage, true);
  const std::vector<RGBA8> unchained = shown(image, nullptr);
  const std::vector<std::vector<EffectInfo>> chains = {
      {on(2, 0.5)}, {blur(0.9)}, {entry(10, {1.0, 1.0})}, {entry(36, {1.0})}, {entry(99, {1.0, 2.0, 3.0})}};
  for (const auto& effects : chains) {
    build(effects);
    ASSERT_TRUE(chain_->active());
    EXPECT_EQ(shown(image, chain_.get()), unchained);
    EXPECT_EQ(chain_->passesDrawn(), 0);
  }
}

// The same with an image file: its picture through effects, and through a chain that draws
// nothing, is the picture the track shows without a chain.
TEST_F(FxQueueTest, AnImageFileKeepsItsOrientationAndShowsWhenNothingDraws) {
  testing::TempDir dir;
  std::string raw(static_cast<size_t>(kW * kH * 4), '\0');
  for (size_t i = 0; i < raw.size(); i += 4) {
    const RGBA8 c = i == 0 ? kMark : i + 4 == raw.size() ? kCorner : kGrey;
    for (size_t k = 0; k < 4; ++k) raw[i + k] = static_cast<char>(c[k]);
  }
  const auto rawPath = dir.write("marked.raw", raw);
  const auto png = dir / "marked.png";
  ASSERT_TRUE(testing::runFFmpeg("-f rawvideo -pix_fmt rgba -s 4x4 -i " + rawPath.string() + " -pix_fmt rgba " +
                                 png.string()));
  auto image = std::make_shared<TextureSourceImage>(png, context());
  ASSERT_TRUE(image->isReadyToDraw());
  const std::vector<RGBA8> unchained = shown(image, nullptr);
  // Under identity matrices (no camera) the image shows with its first row at the bottom.
  ASSERT_EQ(unchained[static_cast<size_t>((kH - 1) * kW)], kMark);
  ASSERT_EQ(unchained[static_cast<size_t>(kW - 1)], kCorner);
  for (const auto& effects : std::vector<std::vector<EffectInfo>>{{on(2)}, {on(2), on(12), on(18)}, {on(2, 0.5)}}) {
    build(effects);
    EXPECT_EQ(shown(image, chain_.get()), unchained) << effects.size() << " effects";
  }
}

TEST_F(FxQueueTest, AnEmptyOrSwitchedOffChainIsInactive) {
  build({});
  EXPECT_FALSE(chain_->active());
  EXPECT_TRUE(chain_->fxList().empty());
  build({on(2, 0.0), on(7, 0.0)});
  EXPECT_FALSE(chain_->active());
  chain_->updateParametersUsingDeviceParameters({});
  EXPECT_FALSE(chain_->active());
}

TEST_F(FxQueueTest, AStructureChangeMakesNewPlanesAValueChangeBuildsNothing) {
  uint64_t builds = TexturedPlane2dFX::programBuildsTried();
  build({on(2), on(7), blur(2.0)});
  EXPECT_EQ(TexturedPlane2dFX::programBuildsTried() - builds, 3u);
  const auto planes = chain_->fxList();
  auto source = marked();
  builds = TexturedPlane2dFX::programBuildsTried();
  for (int frame = 0; frame < 10; ++frame) {
    chain_->updateParametersUsingDeviceParameters({on(2, frame % 2), on(7, 0.0), blur(frame)});
    shown(source, chain_.get());
  }
  EXPECT_EQ(TexturedPlane2dFX::programBuildsTried(), builds);
  EXPECT_EQ(chain_->fxList(), planes);
  EXPECT_EQ(chain_->rebuildCount(), 1u);

  build({blur(3.0)});
  ASSERT_EQ(chain_->fxList().size(), 1u);
  build({on(2), on(7, 0.0), blur(4.0)});
  ASSERT_EQ(chain_->fxList().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(chain_->fxList()[i], planes[i]);
  EXPECT_EQ(chain_->fxList()[2]->multipassRender(), 4) << "new planes start with the frame's values";
  EXPECT_FALSE(chain_->fxList()[1]->isActive());
}

TEST_F(FxQueueTest, AFailingProgramIsBuiltOncePerStructureAndLoggedOnce) {
  shaders_->writeRaw("2dfxRGB.frag", "#version 120\nvoid main() { gl_FragColor = vec3(1.0) }\n");
  testing::LogCapture log;
  const uint64_t builds = TexturedPlane2dFX::programBuildsTried();
  auto image = marked();
  const std::vector<RGBA8> unchained = shown(image, nullptr);
  build({on(7)});
  for (int frame = 0; frame < 5; ++frame) {
    chain_->updateParametersUsingDeviceParameters({on(7)});
    EXPECT_EQ(shown(image, chain_.get()), unchained) << "the failing effect passes the picture on";
  }
  EXPECT_EQ(TexturedPlane2dFX::programBuildsTried() - builds, 1u);
  EXPECT_EQ(log.count("Failed to compile fragment shader"), 1u);
  build({on(7)});
  EXPECT_EQ(TexturedPlane2dFX::programBuildsTried() - builds, 2u) << "a structure change tries again";
}

TEST_F(FxQueueTest, BuffersFollowThePicturesSize) {
  build({on(2)});
  auto wide = marked(TextureSourceSubType::kImage, true, 8, 4);
  chain_->processTextureSource(*wide, state_);
  EXPECT_EQ(chain_->getLatestResultFBO()->Width(), 8u);
  EXPECT_EQ(chain_->getLatestResultFBO()->Height(), 4u);
  EXPECT_EQ(chain_->imageSize(), (SizeD{8, 4}));
  EXPECT_DOUBLE_EQ(chain_->aspect(), 2.0);
  auto small = marked(TextureSourceSubType::kAVF, true, 2, 6);
  chain_->processTextureSource(*small, state_);
  EXPECT_EQ(chain_->getLatestResultFBO()->Width(), 2u);
  EXPECT_EQ(chain_->getLatestResultFBO()->Height(), 6u);
  EXPECT_EQ(chain_->textureSize(), (SizeD{2, 6}));
}

TEST_F(FxQueueTest, TheMasterFormTakesTheGlobalState) {
  build({on(7)});
  auto target = std::make_shared<TextureSourceFBO>(kW, kH, false);
  target->BindFBO();
  testing::fillRect(0, 0, kW, kH, kGrey);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  const GlobalState global;
  const auto result = chain_->processTextureSource(*target, global);
  ASSERT_EQ(result, chain_->getLatestResultFBO());
  EXPECT_EQ(testing::readPixel(result->FrameBuffer(), 2, 2), (RGBA8{0, 0, 128, 255}));
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// An ISF chain entry from a shader text, loaded as the registry loads it; value 0 the state.
EffectInfo isfEntry(const testing::TempDir& dir, const std::string& name, const std::string& text,
                    std::vector<double> values = {1.0}) {
  ISFShaderTools loader(dir.write(name, text).string());
  EXPECT_EQ(loader.status(), 0);
  return EffectInfo{DeviceParameters{FxISFDeviceHandler::kDeviceType, std::move(values)},
                    std::make_shared<const EffectInitInfo>(EffectInitInfo{loader.getDictionary()})};
}

TEST_F(FxQueueTest, IsfEffectsKeepTheOrientationAndChainWithBuiltInOnes) {
  testing::TempDir dir;
  auto source = marked();
  const std::vector<RGBA8> plain = shown(source, nullptr);
  build({isfEntry(dir, "pass.fs", isffixtures::kPassThrough)});
  EXPECT_EQ(shown(source, chain_.get()), plain);
  // Two passes, the first at half size into a target, then the built-in "blue only" effect.
  build({isfEntry(dir, "two.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}],
	"PASSES": [{"TARGET": "small", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2"}, {}]
}*/
void main() {
	if (PASSINDEX == 0) gl_FragColor = vec4(0.0, 0.0, 1.0, 1.0);
	else gl_FragColor = IMG_THIS_PIXEL(inputImage) + IMG_THIS_PIXEL(small) * 0.0 + vec4(0.0, 0.0, IMG_THIS_PIXEL(small).b * 0.25, 0.0);
}
)isf"),
         on(7)});
  EXPECT_TRUE(chain_->active());
  EXPECT_EQ(resultPixel(source, 1, 1), (RGBA8{0, 0, 192, 255}));  // 128 + 64, green and red gone
  EXPECT_EQ(resultPixel(source, 3, 3), (RGBA8{0, 0, 255, 255}));
  EXPECT_EQ(chain_->passesDrawn(), 3);
  // Switched off, the ISF entry passes its input on.
  chain_->updateParametersUsingDeviceParameters({entry(35, {0.0}), on(7)});
  EXPECT_EQ(resultPixel(source, 1, 1), (RGBA8{0, 0, 128, 255}));
}

}  // namespace
}  // namespace tolvane

// ---- the cost bound, the structure versions, release and the clear ----

namespace tolvane {
namespace {

constexpr uint64_t kMsNs = 1'000'000;

// A meter whose costs the test decides, per chain position (0 when not given): the frame's elapsed
// time is the sum of the costs of the effects drawn so far.
class TestMeter : public EffectCostMeter {
 public:
  explicit TestMeter(std::shared_ptr<std::map<size_t, uint64_t>> costs) : costs_(std::move(costs)) {}
  void beginFrame() override {
    frame_.clear();
    elapsed_ = 0;
  }
  void endFrame() override { ready_ = frame_; }
  void beginEffect(size_t entry) override { entry_ = entry; }
  void endEffect() override {
    const auto it = costs_->find(entry_);
    const uint64_t cost = it == costs_->end() ? 0 : it->second;
    frame_.push_back(EffectCost{entry_, cost});
    elapsed_ += cost;
  }
  uint64_t frameElapsedNs() const override { return elapsed_; }
  std::optional<std::vector<EffectCost>> takeFrame() override { return std::exchange(ready_, std::nullopt); }
  void clear() override { ready_.reset(); }

 private:
  std::shared_ptr<std::map<size_t, uint64_t>> costs_;
  size_t entry_ = 0;
  uint64_t elapsed_ = 0;
  std::vector<EffectCost> frame_;
  std::optional<std::vector<EffectCost>> ready_;
};

class FxQueueBoundTest : public FxQueueTest {
 protected:
  void SetUp() override {
    FxQueueTest::SetUp();
    chain_->setCostMeter(std::make_unique<TestMeter>(costs_));
    chain_->setStatusSink([this](const EffectStatusNote& note) { notes_.push_back(note); });
  }
  // A snapshot of the chain as a registry makes it: keys "k0", "k1", ...
  EffectStack stack(std::vector<EffectInfo> effects, uint64_t version, int32_t device = 4) {
    for (size_t i = 0; i < effects.size(); ++i) effects[i].key = "k" + std::to_string(i);
    return EffectStack{std::move(effects), version, device};
  }
  std::shared_ptr<std::map<size_t, uint64_t>> costs_ = std::make_shared<std::map<size_t, uint64_t>>();
  std::vector<EffectStatusNote> notes_;
};

// Each blur pass adds 1 to red, the RGB effect keeps only blue: red and green show which ran.
TEST_F(FxQueueBoundTest, AnEffectOverThePlaneBoundForThreeFramesInARowIsSwitchedOffAndTheRestGoesOn) {
  auto source = marked();
  const uint64_t version = newEffectStructureVersion();
  const EffectStack chain = stack({blur(2.0), on(7), on(9)}, version);
  (*costs_)[1] = 300 * kMsNs;  // the RGB effect: over the 250 ms bound
  const RGBA8 all{5, 0, 128, 255};     // blur 2, blue only, glow 5
  const RGBA8 withoutRgb{7, 128, 128, 255};
  for (int frame = 0; frame < 3; ++frame) {
    chain_->applyEffectStack(chain);
    EXPECT_EQ(resultPixel(source, 1, 1), all) << "frame " << frame;
    EXPECT_EQ(notes_.size(), frame < 2 ? 0u : 1u) << "frame " << frame;
  }
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].device, 4);
  EXPECT_EQ(notes_[0].key, "k1");
  EXPECT_EQ(notes_[0].status, reply::FxStatus::kSwitchedOffSlow);
  EXPECT_EQ(notes_[0].costMs, 300);
  for (int frame = 0; frame < 3; ++frame) {
    chain_->applyEffectStack(chain);
    EXPECT_EQ(resultPixel(source, 1, 1), withoutRgb) << "the other effects go on";
  }
  EXPECT_EQ(notes_.size(), 1u) << "one note per switch-off";

  // A slow frame between fast ones starts the count again; a new structure brings the effect back.
  (*costs_)[1] = 0;
  chain_->applyEffectStack(stack({blur(2.0), on(7), on(9)}, newEffectStructureVersion()));
  EXPECT_EQ(resultPixel(source, 1, 1), all);
  for (uint64_t cost : {300, 300, 10, 300, 300}) {
    (*costs_)[1] = cost * kMsNs;
    chain_->applyEffectStack(chain);
    resultPixel(source, 1, 1);
  }
  EXPECT_EQ(notes_.size(), 1u);
  EXPECT_EQ(resultPixel(source, 1, 1), all);
}

// Four blur effects of one pass each: red counts the effects drawn in the frame.
TEST_F(FxQueueBoundTest, AChainOverItsBoundLeavesItsLastEffectsOutOfTheFrameThenSwitchesTheCostliestOff) {
  EffectCostBound::Limits limits;
  limits.chainBoundNs = 500 * kMsNs;
  chain_->setCostLimits(limits);
  auto source = marked();
  const EffectStack chain = stack({blur(1.0), blur(1.0), blur(1.0), blur(1.0)}, newEffectStructureVersion(), -1);
  for (size_t i = 0; i < 4; ++i) (*costs_)[i] = 200 * kMsNs;  // each under the plane bound
  // 200 + 200 + 200 is over 500 ms before the fourth effect: it is left out of every frame.
  for (int frame = 0; frame < 3; ++frame) {
    chain_->applyEffectStack(chain);
    EXPECT_EQ(resultPixel(source, 1, 1)[0], 3) << "frame " << frame;
  }
  // The third frame over the bound switched the first of the costliest off; the frames stay over
  // it (600 ms) until a second one goes, then the chain fits.
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].key, "k0");
  EXPECT_EQ(notes_[0].device, -1);
  chain_->applyEffectStack(chain);
  EXPECT_EQ(resultPixel(source, 1, 1)[0], 3);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[1].key, "k1");
  for (int frame = 0; frame < 3; ++frame) {
    chain_->applyEffectStack(chain);
    EXPECT_EQ(resultPixel(source, 1, 1)[0], 2);
  }
  EXPECT_EQ(notes_.size(), 2u);
}

TEST_F(FxQueueBoundTest, TheChainIsMadeAnewOnlyWhenTheSnapshotsStructureVersionChanges) {
  auto source = marked();
  const uint64_t first = newEffectStructureVersion();
  chain_->applyEffectStack(stack({on(7)}, first));
  const auto planes = chain_->fxList();
  for (int frame = 0; frame < 3; ++frame) chain_->applyEffectStack(stack({on(7)}, first));
  EXPECT_EQ(chain_->rebuildCount(), 1u);
  EXPECT_EQ(chain_->fxList(), planes);
  EXPECT_EQ(resultPixel(source, 1, 1), (RGBA8{0, 0, 128, 255}));
  chain_->applyEffectStack(stack({blur(3.0)}, newEffectStructureVersion()));
  EXPECT_EQ(chain_->rebuildCount(), 2u);
  EXPECT_EQ(resultPixel(source, 1, 1), (RGBA8{3, 128, 128, 255}));
}

// While no entry is on the chain holds no planes and no GL buffers; the first frame with an entry
// on makes them again and shows the effect as before.
TEST_F(FxQueueBoundTest, AChainWithNothingOnLetsItsPlanesAndBuffersGoAndMakesThemAgain) {
  auto source = marked();
  const uint64_t version = newEffectStructureVersion();
  chain_->applyEffectStack(stack({on(7), blur(1.0)}, version));
  EXPECT_EQ(resultPixel(source, 1, 1), (RGBA8{1, 0, 128, 255}));
  ASSERT_NE(chain_->getLatestResultFBO()->RenderTexture(), 0u);
  chain_->applyEffectStack(stack({on(7, 0.0), blur(1.0, 0.0)}, version));
  EXPECT_FALSE(chain_->active());
  EXPECT_TRUE(chain_->fxList().empty());
  EXPECT_EQ(chain_->getLatestResultFBO()->RenderTexture(), 0u) << "the result buffer's texture is gone";
  chain_->applyEffectStack(stack({on(7), blur(1.0, 0.0)}, version));
  EXPECT_TRUE(chain_->active());
  EXPECT_EQ(resultPixel(source, 1, 1), (RGBA8{0, 0, 128, 255}));
  EXPECT_EQ(chain_->rebuildCount(), 1u) << "the structure did not change";
  chain_->applyEffectStack(stack({}, newEffectStructureVersion()));
  EXPECT_TRUE(chain_->fxList().empty());
  EXPECT_EQ(chain_->getLatestResultFBO()->RenderTexture(), 0u);
}

// A pass that may leave pixels unwritten (its program discards some) still draws into a cleared
// buffer: the pixels it leaves are transparent, not what the buffer held in an earlier pass or
// frame. Passes that write every pixel draw over the old ones.
TEST_F(FxQueueBoundTest, APassThatDiscardsPixelsStillStartsFromAClearedBuffer) {
  shaders_->writeEffect(*findBuiltinEffectPlane(7), "if (gl_TexCoord[0].s > 0.5) discard;");
  auto source = marked();
  const uint64_t version = newEffectStructureVersion();
  for (int frame = 0; frame < 3; ++frame) {
    chain_->applyEffectStack(stack({blur(1.0), on(7), blur(1.0, 0.0)}, version));
    const auto result = chain_->processTextureSource(*source, state_);
    EXPECT_EQ(testing::readPixel(result->FrameBuffer(), 0, 1), (RGBA8{1, 128, 128, 255})) << "frame " << frame;
    EXPECT_EQ(testing::readPixel(result->FrameBuffer(), 3, 1), (RGBA8{0, 0, 0, 0})) << "frame " << frame;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
}

// An ISF shader that does not say its GLSL version and uses a 4.00 function (fma) builds: it is
// tried with each version the context takes, up to its newest.
TEST_F(FxQueueTest, AnIsfShaderThatOnlyCompilesUnderGlsl400IsDrawn) {
  testing::TempDir dir;
  testing::LogCapture log;
  auto source = marked();
  build({isfEntry(dir, "fma.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}]
}*/
void main() {
	vec4 c = IMG_THIS_PIXEL(inputImage);
	gl_FragColor = vec4(fma(c.g, 0.0, 0.25), c.g, c.b, c.a);
}
)isf")});
  EXPECT_EQ(resultPixel(source, 1, 1), (RGBA8{64, 128, 128, 255}));
  EXPECT_FALSE(log.contains("does not compile")) << log.lines().front();
}

}  // namespace
}  // namespace tolvane
