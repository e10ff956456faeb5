// The compositor on a headless context with solid-colour and patterned sources, checked by
// reading pixels back from small targets. Expected colours come from the blend convention written
// out below (straight alpha; the layer over the picture below at alpha x strength), not from the
// shaders.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "engine/effects/tests/EffectTestShaders.h"
#include "engine/playback/DeviceState.h"
#include "engine/render/Camera.h"
#include "engine/render/RenderNode.h"
#include "engine/render/SceneView.h"
#include "testing/GLTest.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/FxQueue.h"
#include "engine/scene/GlobalState.h"
#include "engine/scene/LayerFromPlane.h"
#include "engine/scene/LayerLists.h"
#include "engine/scene/SceneData.h"
#include "engine/scene/SceneGL.h"
#include "engine/scene/TrackGL.h"

namespace tolvane {
namespace {

using testing::RGBA8;

constexpr int kSize = 8;

using testing::PixelSource;

std::shared_ptr<PixelSource> solid(RGBA8 c) { return std::make_shared<PixelSource>(1, 1, std::vector<RGBA8>{c}); }

constexpr RGBA8 kRed{255, 0, 0, 255};
constexpr RGBA8 kGreen{0, 255, 0, 255};
constexpr RGBA8 kBlue{0, 0, 255, 255};
constexpr RGBA8 kWhite{255, 255, 255, 255};
constexpr RGBA8 kClear{0, 0, 0, 0};

// The blend convention for the normal mode, in doubles.
struct Px {
  double r = 0, g = 0, b = 0, a = 0;
};
Px px(RGBA8 c) { return Px{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0}; }
Px over(Px below, Px layer, double strength) {
  const double a = layer.a * strength;
  const double outA = a + below.a * (1.0 - a);
  if (outA <= 0.0) return Px{};
  auto mix = [&](double l, double b) { return (l * a + b * below.a * (1.0 - a)) / outA; };
  return Px{mix(layer.r, below.r), mix(layer.g, below.g), mix(layer.b, below.b), outA};
}
RGBA8 rgba8(Px p) {
  auto q = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  return RGBA8{q(p.r), q(p.g), q(p.b), q(p.a)};
}

struct TrackSpec {
  int32_t nr;
  std::shared_ptr<TextureSource> source;  // none for groups and returns
  float opacity = 1.0f;
  int32_t type = 1;
  int32_t side = 1;
  int32_t parent = 0;
  std::vector<double> sends = {};
  int32_t blendMode = 0;
};

// The scene data, the compositor and one frame-buffer set, with tracks registered as the Scene
// registers them. The tests play the Scene's part: they set the states, rebuild the lists and set
// the crossfader.
class CompositorTest : public testing::GLTest {
 protected:
  void SetUp() override {
    testing::GLTest::SetUp();
    data_ = std::make_unique<SceneData>();
    compositor_ = std::make_unique<SceneGL>(*data_);
    view_ = std::make_unique<SceneView>(kSize, kSize);
  }
  void TearDown() override {
    records_.clear();
    states_.clear();
    planes_.clear();
    view_.reset();
    compositor_.reset();
    data_.reset();
    testing::GLTest::TearDown();
  }

  std::shared_ptr<TexturedPlane> add(const TrackSpec& t) {
    auto plane = std::make_shared<TexturedPlane>();
    plane->setName("plane" + std::to_string(t.nr));
    plane->setDrawDelegate(compositor_->DrawTexturedPlane());
    plane->setLatestRenderOutput(std::make_shared<TextureSourceFBO>(kSize, kSize, false));
    plane->setCacheRenderOutput(true);
    plane->setTexture(t.source);
    auto state = std::make_shared<DeviceState>();
    state->active = true;
    state->trackNR = t.nr;
    state->opacity = t.opacity;
    state->trackType = static_cast<TrackType>(t.type);
    state->crossfadeAssign = crossfadeSideFromCode(t.side);
    state->parentTrackNR = t.parent;
    state->sends = t.sends;
    state->blendMode = blendModeFromCode(t.blendMode);
    plane->setDeviceState(state);
    auto record = TrackGL::trackGLWithHandler(nullptr, plane);
    state->trackGLRef = record;
    data_->ObjectData().push_back(plane);
    planes_.push_back(plane);
    states_.push_back(state);
    records_.push_back(record);
    return plane;
  }

  // Rebuilds the lists, sets the crossfader to mode 0 at `crossfade` (0 side A, 1 side B) and
  // composites one frame.
  void frame(float crossfade = 0.0f) {
    storeLayerLists(makeRenderAndBlendLists(records_, 1, false, data_->CrossfadeMixer()), *data_);
    data_->CrossfadeMixer()->setCFType(0);
    data_->CrossfadeMixer()->crossfadeAmount()->setData(crossfade);
    compositor_->drawSceneData(*data_, camera_, *view_);
  }

  RGBA8 destination(int x, int y) const { return testing::readPixel(view_->destinationFBO()->FrameBuffer(), x, y); }
  // A pixel of a target that may belong to another context's framebuffer: read its texture.
  static RGBA8 pixelOf(const TextureSourceFBO& target, int x, int y) {
    const auto rows = testing::readTexture(target.RenderTexture());
    const size_t at = (static_cast<size_t>(y) * target.Width() + static_cast<size_t>(x)) * 4;
    return RGBA8{rows[at], rows[at + 1], rows[at + 2], rows[at + 3]};
  }
  // Every pixel of the destination is the colour.
  ::testing::AssertionResult destinationIs(RGBA8 want, int tolerance = 3) const {
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        if (auto r = testing::colourNear(destination(x, y), want, tolerance); !r) return r << " at " << x << ", " << y;
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<SceneData> data_;
  std::unique_ptr<SceneGL> compositor_;
  std::unique_ptr<SceneView> view_;
  Camera camera_;
  std::vector<std::shared_ptr<TexturedPlane>> planes_;
  std::vector<std::shared_ptr<DeviceState>> states_;
  std::vector<std::shared_ptr<TrackGL>> records_;
};

TEST_F(CompositorTest, OneLayerLandsOverTransparentBlackAtItsOpacity) {
  add({1, solid(kRed), 0.6f});
  frame();
  EXPECT_TRUE(destinationIs(rgba8(over(Px{}, px(kRed), 0.6))));
}

TEST_F(CompositorTest, ThreeLayersStackBottomToTopWithTheirOpacities) {
  const RGBA8 halfGreen{0, 255, 0, 128};
  add({3, solid(kBlue), 0.5f});
  add({1, solid(kRed), 0.9f});
  add({2, solid(halfGreen), 0.75f});
  frame();
  Px want = over(Px{}, px(kRed), 0.9);
  want = over(want, px(halfGreen), 0.75);
  want = over(want, px(kBlue), 0.5);
  EXPECT_TRUE(destinationIs(rgba8(want)));
}

TEST_F(CompositorTest, AnEmptySceneIsTransparentBlack) {
  frame();
  EXPECT_TRUE(destinationIs(kClear, 0));
  // Also after a frame that showed a track, once the track is gone.
  add({1, solid(kRed)});
  add({2, solid(kGreen), 1.0f, 1, 0});
  frame();
  ASSERT_FALSE(destinationIs(kClear, 0));
  records_.clear();
  frame();
  EXPECT_TRUE(destinationIs(kClear, 0));
}

TEST_F(CompositorTest, ASendFeedsItsReturnAtOpacityTimesSendLevel) {
  add({1, solid(kRed), 0.8f, 1, 1, 0, {0.5}});
  const auto ret = add({100001, nullptr, 1.0f, 2});
  frame();
  const RGBA8 want = rgba8(over(Px{}, px(kRed), 0.8 * 0.5));
  EXPECT_TRUE(testing::colourNear(pixelOf(*ret->latestRenderOutput(), 3, 3), want));
  // On the master the return lies above the track: track at 0.8, the return's picture at 1.
  EXPECT_TRUE(destinationIs(rgba8(over(over(Px{}, px(kRed), 0.8), px(want), 1.0))));
}

// A layer without an entry for the return sends nothing, whatever the layer before it sent; a
// return numbered below the first return number gets nothing from anyone.
TEST_F(CompositorTest, AMissingSendEntryOrAReturnNumberBelowTheFirstSendsNothing) {
  add({1, solid(kRed), 1.0f, 5, 1, 0, {0.5, 1.0}});  // type 5 counts as a normal track
  add({2, solid(kGreen), 1.0f, 1, 1, 0, {}});
  add({3, solid(kBlue), 1.0f, 1, 1, 0, {0.0, 0.25}});
  const auto first = add({100001, nullptr, 1.0f, 2});
  const auto second = add({100002, nullptr, 1.0f, 2});
  const auto low = add({100000, nullptr, 1.0f, 2});
  frame();
  EXPECT_TRUE(testing::colourNear(pixelOf(*first->latestRenderOutput(), 4, 4), rgba8(over(Px{}, px(kRed), 0.5))));
  EXPECT_TRUE(testing::colourNear(pixelOf(*second->latestRenderOutput(), 4, 4),
                   rgba8(over(over(Px{}, px(kRed), 1.0), px(kBlue), 0.25))));
  EXPECT_TRUE(testing::colourNear(pixelOf(*low->latestRenderOutput(), 4, 4), kClear, 0));
}

// Normal blending below full opacity is order-sensitive: the inner group must be finished before
// the outer one stacks it, and members must be stacked in track-number order.
TEST_F(CompositorTest, NestedGroupsAreBuiltInnermostFirstWithMembersInOrder) {
  add({1, nullptr, 1.0f, 3});                          // outer group
  add({2, nullptr, 0.8f, 3, 1, 2});                    // inner group, member of 1
  add({4, solid(kGreen), 0.5f, 1, 1, 3});              // member of 2
  add({3, solid(kRed), 0.7f, 1, 1, 3});                // member of 2
  add({5, solid(kBlue), 0.4f, 1, 1, 2});               // member of 1
  add({6, solid(kWhite), 0.3f});                       // unassigned, above the groups
  frame();
  const Px inner = over(over(Px{}, px(kRed), 0.7), px(kGreen), 0.5);
  const Px outer = over(over(Px{}, inner, 0.8), px(kBlue), 0.4);
  const Px master = over(over(Px{}, outer, 1.0), px(kWhite), 0.3);
  EXPECT_TRUE(destinationIs(rgba8(master)));
}

TEST_F(CompositorTest, TheCrossfaderMixesSideAWithSideB) {
  add({1, solid(kRed), 1.0f, 1, 0});
  add({2, solid(kBlue), 1.0f, 1, 2});
  frame(0.25f);
  // Mode 0 mixes linearly from A to B.
  EXPECT_TRUE(destinationIs(RGBA8{191, 0, 64, 255}));
  frame(1.0f);
  EXPECT_TRUE(destinationIs(kBlue));
}

// The picture of a plane stays with the plane by exchanging targets with blend buffer 0.
TEST_F(CompositorTest, RenderingAPlaneExchangesTargetsInsteadOfCopying) {
  const auto plane = add({1, solid(kRed)});
  const auto before = plane->latestRenderOutput();
  const auto buffer = view_->utilityBuffer0();
  compositor_->renderObject(*plane, camera_, *view_);
  EXPECT_EQ(plane->latestRenderOutput(), buffer);
  EXPECT_EQ(view_->utilityBuffer0(), before);
  EXPECT_TRUE(testing::colourNear(pixelOf(*plane->latestRenderOutput(), 0, 0), kRed, 0));
}

// ---- Orientation ----

// A 2 x 2 picture, top row red, green; bottom row blue, white. In a render target the top of
// the picture is the highest row.
void expectUpright(const std::function<RGBA8(int, int)>& at, const char* path) {
  EXPECT_TRUE(testing::colourNear(at(1, kSize - 2), kRed)) << path << ": top left";
  EXPECT_TRUE(testing::colourNear(at(kSize - 2, kSize - 2), kGreen)) << path << ": top right";
  EXPECT_TRUE(testing::colourNear(at(1, 1), kBlue)) << path << ": bottom left";
  EXPECT_TRUE(testing::colourNear(at(kSize - 2, 1), kWhite)) << path << ": bottom right";
}

std::shared_ptr<PixelSource> asymmetric() { return std::make_shared<PixelSource>(2, 2, std::vector<RGBA8>{kRed, kGreen, kBlue, kWhite}); }

TEST_F(CompositorTest, APictureStaysUprightOnEveryPath) {
  struct Path {
    const char* name;
    std::vector<TrackSpec> tracks;
    float crossfade;
  };
  const std::vector<Path> paths = {
      {"straight to the master", {{1, asymmetric()}}, 0.0f},
      {"through a group", {{1, nullptr, 1.0f, 3}, {2, asymmetric(), 1.0f, 1, 1, 2}}, 0.0f},
      {"through nested groups",
       {{1, nullptr, 1.0f, 3}, {2, nullptr, 1.0f, 3, 1, 2}, {3, asymmetric(), 1.0f, 1, 1, 3}}, 0.0f},
      // The track is on side A with the crossfader at side B (empty), so only the return shows it.
      {"through a return", {{1, asymmetric(), 1.0f, 1, 0, 0, {1.0}}, {100001, nullptr, 1.0f, 2}}, 1.0f},
      {"through side A of the crossfader", {{1, asymmetric(), 1.0f, 1, 0}}, 0.0f},
      {"through side B of the crossfader", {{1, asymmetric(), 1.0f, 1, 2}}, 1.0f},
      {"through a group on the crossfader", {{1, nullptr, 1.0f, 3, 0}, {2, asymmetric(), 1.0f, 1, 1, 2}}, 0.0f},
  };
  for (const Path& path : paths) {
    records_.clear();
    for (const auto& t : path.tracks) add(t);
    frame(path.crossfade);
    expectUpright([&](int x, int y) { return destination(x, y); }, path.name);
  }
}

// ---- Effect chains ----

// A chain that counts its runs and either renders nothing (the picture passes through) or fills
// its result with a colour.
class FakeChain : public EffectChainOutput {
 public:
  explicit FakeChain(bool on, std::optional<RGBA8> fill = std::nullopt) : on_(on), fill_(fill) {}
  bool active() const override { return on_; }
  std::shared_ptr<TextureSourceFBO> processTextureSource(TextureSource&, const DeviceState& state) override {
    ++trackRuns;
    lastTrackNR = state.trackNR;
    return nullptr;
  }
  std::shared_ptr<TextureSourceFBO> processTextureSource(TextureSource&, const GlobalState&) override {
    ++masterRuns;
    if (!fill_) return nullptr;
    result_->BindFBO();
    testing::fillRect(0, 0, 4, 4, *fill_);
    return result_;
  }
  int trackRuns = 0;
  int masterRuns = 0;
  int32_t lastTrackNR = 0;

 private:
  bool on_;
  std::optional<RGBA8> fill_;
  std::shared_ptr<TextureSourceFBO> result_ = std::make_shared<TextureSourceFBO>(4, 4, false);
};

TEST_F(CompositorTest, TrackChainsRunOnlyWhenSwitchedOnAndTheSourceIsReady) {
  auto on = std::make_shared<FakeChain>(true);
  auto off = std::make_shared<FakeChain>(false);
  auto notReady = std::make_shared<FakeChain>(true);
  add({1, solid(kRed)})->setFxStack1(on);
  add({2, solid(kGreen)})->setFxStack1(off);
  auto waiting = solid(kBlue);
  waiting->setIsReadyToDraw(false);
  add({3, waiting})->setFxStack1(notReady);
  compositor_->linkDataobjectsToDrawObjects(*data_);
  storeLayerLists(makeRenderAndBlendLists(records_, 1, false, data_->CrossfadeMixer()), *data_);
  compositor_->drawSceneData(*data_, camera_, *view_);
  EXPECT_EQ(on->trackRuns, 1);
  EXPECT_EQ(on->lastTrackNR, 1);
  EXPECT_EQ(off->trackRuns, 0);
  EXPECT_EQ(notReady->trackRuns, 0);
}

TEST_F(CompositorTest, TheMasterChainsResultFillsTheDestination) {
  add({1, solid(kRed)});
  auto chain = std::make_shared<FakeChain>(true, kBlue);
  data_->setFxStack(chain);
  frame();
  EXPECT_EQ(chain->masterRuns, 1);
  EXPECT_TRUE(destinationIs(kBlue));
}

// A chain that renders nothing passes the master picture through unchanged, also on a wide view
// after a group has drawn the utility target with aspect fit (the result plane draws under
// identity matrices, where aspect fit would stretch the picture).
TEST_F(CompositorTest, AMasterChainThatRendersNothingPassesThePictureThrough) {
  view_ = std::make_unique<SceneView>(2 * kSize, kSize);
  add({1, nullptr, 1.0f, 3});
  add({2, asymmetric(), 1.0f, 1, 1, 2});
  data_->setFxStack(std::make_shared<FakeChain>(true));
  frame();
  const auto at = [&](int x, int y) { return destination(x, y); };
  EXPECT_TRUE(testing::colourNear(at(0, kSize - 1), kClear, 0)) << "the square picture is centred on the wide view";
  EXPECT_TRUE(testing::colourNear(at(kSize / 2 + 1, kSize - 2), kRed));
  EXPECT_TRUE(testing::colourNear(at(kSize + kSize / 2 - 2, 1), kWhite));
}

// Real chains with effect shaders written here: "2dfxRGB" keeps blue only, "2dfxLevels" sets each
// channel to 0 below 0.6 and to 1 above.
class RealChainTest : public CompositorTest {
 protected:
  std::shared_ptr<fxQueue> chain(int32_t type) {
    auto queue = fxQueue::initOnParentContext(testing::testContext(), shaders_.crypto());
    const size_t values = type == 7 ? 6 : 5;
    std::vector<double> parameters(values, 1.0);
    queue->createStackUsingDeviceParameters({EffectInfo{DeviceParameters{type, parameters}, nullptr}});
    return queue;
  }
  testing::EffectTestShaders shaders_{{{"2dfxRGB", testing::kBlueOnly}, {"2dfxLevels", "c.rgb = step(0.6, c.rgb);"}}};
};

TEST_F(RealChainTest, ATracksChainIsDrawnInThePicturesPlaceUpright) {
  const std::vector<std::vector<TrackSpec>> paths = {{{1, asymmetric()}},
                                                     {{1, nullptr, 1.0f, 3}, {2, asymmetric(), 1.0f, 1, 1, 2}}};
  for (const auto& tracks : paths) {
    records_.clear();
    planes_.clear();
    for (const auto& t : tracks) add(t);
    // The chain sits on the first plane: the track itself, or the group that holds it.
    planes_.front()->setFxStack1(chain(7));
    compositor_->linkDataobjectsToDrawObjects(*data_);
    frame();
    const RGBA8 black{0, 0, 0, 255};
    EXPECT_TRUE(testing::colourNear(destination(1, kSize - 2), black)) << tracks.size() << ": top left, red";
    EXPECT_TRUE(testing::colourNear(destination(kSize - 2, kSize - 2), black)) << tracks.size() << ": top right, green";
    EXPECT_TRUE(testing::colourNear(destination(1, 1), kBlue)) << tracks.size() << ": bottom left";
    EXPECT_TRUE(testing::colourNear(destination(kSize - 2, 1), kBlue)) << tracks.size() << ": bottom right, white";
  }
}

// A chain whose effects are all off, and an empty chain, leave the picture as it was.
TEST_F(RealChainTest, AnInactiveOrEmptyChainLeavesThePictureUntouched) {
  const auto plane = add({1, asymmetric()});
  frame();
  std::vector<RGBA8> before;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) before.push_back(destination(x, y));
  auto off = chain(7);
  off->updateParametersUsingDeviceParameters({EffectInfo{DeviceParameters{7, {0.0, 1.0, 1.0, 1.0, 1.0, 1.0}}, nullptr}});
  auto empty = fxQueue::initOnParentContext(testing::testContext(), shaders_.crypto());
  empty->createStackUsingDeviceParameters({});
  for (const auto& c : {off, empty}) {
    ASSERT_FALSE(c->active());
    plane->setFxStack1(c);
    data_->setFxStack(c);
    frame();
    std::vector<RGBA8> after;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) after.push_back(destination(x, y));
    EXPECT_EQ(after, before);
  }
}

TEST_F(RealChainTest, TheMasterChainActsOnTheFinalPicture) {
  add({1, asymmetric()});
  data_->setFxStack(chain(7));
  frame();
  EXPECT_TRUE(testing::colourNear(destination(1, kSize - 2), RGBA8{0, 0, 0, 255}));
  EXPECT_TRUE(testing::colourNear(destination(1, 1), kBlue));
  EXPECT_TRUE(testing::colourNear(destination(kSize - 2, 1), kBlue));

  // Red under green at half opacity mix to (0.5, 0.5, 0): below the threshold, so the master's
  // effect gives black, where the same effect on each track before mixing would give yellow.
  records_.clear();
  add({1, solid(kRed)});
  add({2, solid(kGreen), 0.5f});
  data_->setFxStack(chain(12));
  frame();
  EXPECT_TRUE(destinationIs(RGBA8{0, 0, 0, 255}));
}

// ---- Single-pass layers ----

// A picture of w x h texels, each different, with alpha from opaque to faint, drawn at its aspect.
std::shared_ptr<PixelSource> pattern(int w, int h, GLint filter, int seed) {
  std::vector<RGBA8> texels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      texels.push_back(RGBA8{static_cast<uint8_t>((x * 53 + seed * 31) % 256), static_cast<uint8_t>((y * 71 + seed * 17) % 256),
                             static_cast<uint8_t>((x * y * 29 + seed * 101) % 256),
                             static_cast<uint8_t>(255 - ((x + y + seed) % 4) * 60)});
  auto source = std::make_shared<PixelSource>(w, h, texels, filter);
  source->setNeedsAspectFit(true);
  return source;
}

std::vector<uint8_t> allPixels(const TextureSourceFBO& target) { return testing::readTexture(target.RenderTexture()); }

// The largest difference of one channel between two pictures of the same size (256 when the
// sizes differ).
int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// The destination and every track plane's picture after a frame.
struct FramePictures {
  std::vector<uint8_t> destination;
  std::vector<std::vector<uint8_t>> planes;
  size_t singlePass = 0;
};

class SinglePassTest : public CompositorTest {
 protected:
  FramePictures framePictures(bool singlePass, float crossfade = 0.0f) {
    compositor_->setSinglePassLayers(singlePass);
    frame(crossfade);
    FramePictures result;
    result.destination = allPixels(*view_->destinationFBO());
    for (const auto& plane : planes_)
      if (plane->texture() && plane->latestRenderOutput()) result.planes.push_back(allPixels(*plane->latestRenderOutput()));
    result.singlePass = compositor_->singlePassLayerCount();
    return result;
  }

  // The frame drawn with and without single-pass layers: the same pictures, within 1/255.
  ::testing::AssertionResult sameAsTwoPasses(size_t wantSinglePass, float crossfade = 0.0f) {
    const FramePictures one = framePictures(true, crossfade);
    const FramePictures two = framePictures(false, crossfade);
    if (one.singlePass != wantSinglePass)
      return ::testing::AssertionFailure() << one.singlePass << " single-pass layers, want " << wantSinglePass;
    if (two.singlePass != 0) return ::testing::AssertionFailure() << "single-pass layers while switched off";
    if (const int d = largestDifference(one.destination, two.destination); d > 1)
      return ::testing::AssertionFailure() << "destination differs by " << d;
    if (one.planes.size() != two.planes.size()) return ::testing::AssertionFailure() << "plane count differs";
    for (size_t i = 0; i < one.planes.size(); ++i)
      if (const int d = largestDifference(one.planes[i], two.planes[i]); d > 1)
        return ::testing::AssertionFailure() << "picture of plane " << i << " differs by " << d;
    return ::testing::AssertionSuccess();
  }
};

// One plane under test between a full-frame plane below and a full-frame plane above, on a wide
// view: its transform, picture, texture coordinates and mode vary. Every layer that qualifies is
// drawn in one pass, and the frame and every plane's picture are those of the two-pass frame.
TEST_F(SinglePassTest, EveryTransformGivesThePicturesOfTwoPasses) {
  constexpr int kWidth = 20, kHeight = 12;  // aspect 5:3
  struct Case {
    const char* name;
    glm::vec3 scale{1.0f};
    glm::vec3 position{0.0f};
    float rotation = 0.0f;
    int w = 10, h = 6;  // the view's aspect
    GLint filter = GL_NEAREST;
    int32_t mode = 0;
    bool flipCoords = false;
    bool qualifies = true;
    glm::vec4 color{1.0f};
    bool chain = false;
    bool aspectFit = true;
    bool base = true;  // a full-frame plane below it; without, it is the first layer
  };
  const std::vector<Case> cases = {
      {"untransformed at the view's aspect", {1, 1, 1}, {}, 0, 10, 6, GL_NEAREST, 2},
      {"letterboxed square picture", {1, 1, 1}, {}, 0, 4, 4, GL_NEAREST, 6},
      {"scaled down and moved", {0.5f, 0.6f, 1}, {0.3f, -0.2f, 1}, 0, 10, 6, GL_NEAREST, 9},
      {"rotated and scaled down", {0.7f, 0.7f, 1}, {}, 30, 10, 6, GL_NEAREST, 16},
      {"rotated and scaled down, the first layer", {0.7f, 0.7f, 1}, {}, 30, 10, 6, GL_NEAREST, 16, false, true,
       {1, 1, 1, 1}, false, true, false},
      {"rotated and larger than the frame", {1.6f, 1.6f, 1}, {0.1f, 0.1f, 1}, 10, 10, 6, GL_NEAREST, 7},
      {"mirrored both ways", {-1, -0.8f, 1}, {}, 0, 10, 6, GL_NEAREST, 15},
      // Without aspect fit the quad is 2 x 2 camera units (the view is 10/3 x 2): scaled to
      // NDC +-0.75, its edges run through pixel centres (x 2.5 and 17.5, y 1.5 and 10.5). 7 x 4
      // texels over 15 x 9 pixels keep texel boundaries off pixel centres: a nearest sample
      // exactly on a boundary may go either way.
      {"edges through pixel centres", {1.25f, 0.75f, 1}, {}, 0, 7, 4, GL_NEAREST, 0, false, true, {1, 1, 1, 1}, false,
       false},
      {"flipped texture coordinates", {0.9f, 0.9f, 1}, {}, 5, 10, 6, GL_NEAREST, 13, true},
      {"filtered and magnified", {1.1f, 0.9f, 1}, {-0.05f, 0, 1}, 15, 7, 5, GL_LINEAR, 19},
      {"filtered, hard mix", {1, 1, 1}, {}, 0, 7, 5, GL_LINEAR, 15},
      // One texel per pixel: sampled nearest by the single pass, filtered by the plane's own.
      {"filtered at the target's size", {1, 1, 1}, {}, 0, kWidth, kHeight, GL_LINEAR, 12},
      {"filtered at the target's size, mirrored", {-1, 1, 1}, {}, 0, kWidth, kHeight, GL_LINEAR, 3},
      {"fixed-function mode", {0.8f, 1.2f, 1}, {}, -20, 10, 6, GL_LINEAR, 25},
      {"without aspect fit", {1, 1, 1}, {}, 0, 10, 6, GL_NEAREST, 8, false, true, {1, 1, 1, 1}, false, false},
      {"tinted: two passes", {1, 1, 1}, {}, 0, 10, 6, GL_NEAREST, 2, false, false, {1, 0.5f, 0.5f, 1}},
      {"with an active chain: two passes", {1, 1, 1}, {}, 0, 10, 6, GL_NEAREST, 2, false, false, {1, 1, 1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_.clear();
    planes_.clear();
    view_ = std::make_unique<SceneView>(kWidth, kHeight);
    if (c.base) add({1, pattern(10, 6, GL_NEAREST, 1), 1.0f});
    TrackSpec middle{2, pattern(c.w, c.h, c.filter, 2), 0.8f};
    middle.blendMode = c.mode;
    const auto plane = add(middle);
    plane->setScale(c.scale);
    plane->setPosition(c.position);
    plane->setRotation({0, 0, c.rotation});
    plane->setColor(c.color);
    plane->texture()->setFlipVertical(c.flipCoords);
    plane->texture()->setNeedsAspectFit(c.aspectFit);
    if (c.chain) plane->setFxStack1(std::make_shared<FakeChain>(true));
    TrackSpec top{3, pattern(5, 3, GL_LINEAR, 3), 0.6f};
    top.blendMode = 16;
    add(top);
    EXPECT_TRUE(sameAsTwoPasses((c.base ? 1 : 0) + (c.qualifies ? 1 : 0) + 1));
  }
}

// A plane shown by a return and by the master stack is drawn once, by the return's stack; the
// master reads its picture.
TEST_F(SinglePassTest, APlaneInTwoStacksTakesOnePassOnce) {
  view_ = std::make_unique<SceneView>(12, 8);
  add({1, pattern(6, 4, GL_NEAREST, 4), 0.9f, 1, 1, 0, {0.7}});
  add({100001, nullptr, 1.0f, 2});
  EXPECT_TRUE(sameAsTwoPasses(1));
}

// A plane no stack shows (opacity 0, or a side of the crossfader that is not shown) still ends
// the frame with this frame's picture.
TEST_F(SinglePassTest, APlaneNoStackShowsStillGetsItsPicture) {
  view_ = std::make_unique<SceneView>(12, 8);
  const auto hidden = add({1, pattern(6, 4, GL_NEAREST, 5), 0.0f});
  add({2, pattern(6, 4, GL_NEAREST, 6), 1.0f});
  EXPECT_TRUE(sameAsTwoPasses(1));
  const auto picture = allPixels(*hidden->latestRenderOutput());
  // Texel (0, 0) is the picture's top left: the target's top row, first pixel.
  const size_t topLeft = static_cast<size_t>(7 * 12) * 4;
  const RGBA8 want{static_cast<uint8_t>(5 * 31 % 256), static_cast<uint8_t>(5 * 17 % 256),
                   static_cast<uint8_t>(5 * 101 % 256), static_cast<uint8_t>(255 - (5 % 4) * 60)};
  EXPECT_TRUE(testing::colourNear(RGBA8{picture[topLeft], picture[topLeft + 1], picture[topLeft + 2], picture[topLeft + 3]}, want, 0));
}

// A chain that looks at a plane's picture while it runs.
class WatchingChain : public EffectChainOutput {
 public:
  explicit WatchingChain(std::function<void()> look) : look_(std::move(look)) {}
  bool active() const override { return true; }
  std::shared_ptr<TextureSourceFBO> processTextureSource(TextureSource&, const DeviceState&) override {
    look_();
    return nullptr;
  }

 private:
  std::function<void()> look_;
};

// A group's chain runs before the master stack: it must see this frame's picture of a plane that
// only the master stack shows, not the last frame's.
TEST_F(SinglePassTest, AGroupChainSeesThisFramesPictures) {
  add({1, nullptr, 1.0f, 3});
  add({2, solid(kBlue), 1.0f, 1, 1, 1});
  const auto watched = add({3, solid(kRed)});
  RGBA8 seen{};
  planes_[0]->setFxStack1(std::make_shared<WatchingChain>([&] { seen = pixelOf(*watched->latestRenderOutput(), 2, 2); }));
  compositor_->linkDataobjectsToDrawObjects(*data_);
  frame();
  EXPECT_TRUE(testing::colourNear(seen, kRed, 0));
  watched->setTexture(solid(kGreen));
  frame();
  EXPECT_TRUE(testing::colourNear(seen, kGreen, 0));
  EXPECT_TRUE(destinationIs(kGreen));
}

// A plane that shows another plane's picture sees this frame's picture of it: then every plane
// takes its own pass, as before.
TEST_F(SinglePassTest, APlaneShowingAnotherPlanesPictureSeesThisFrame) {
  const auto shown = add({1, solid(kRed)});
  auto node = std::make_shared<RenderNode>(shown);
  const auto showing = add({2, node});
  showing->setScale({0.5f, 0.5f, 1.0f});
  for (const RGBA8 colour : {kRed, kGreen}) {
    shown->setTexture(solid(colour));
    node->updateForTime(MediaTime::zero());
    compositor_->setSinglePassLayers(true);
    frame();
    EXPECT_EQ(compositor_->singlePassLayerCount(), 0u);
    EXPECT_TRUE(testing::colourNear(destination(kSize / 2, kSize / 2), colour, 0));
  }
}

// The ring around a plane's quad: with the quad scaled about its centre by the ring scale, quad
// and ring reach past every corner of the viewport; planes the blend cannot reproduce get none.
TEST(RingScale, ReachesEveryViewportCornerOrRefuses) {
  // Column-major 2D affine matrix: ndc = (a x + b y + tx, c x + d y + ty), depth z.
  auto affine = [](double a, double b, double c, double d, double tx, double ty, double z = 0.0) {
    return std::array<double, 16>{a, c, 0, 0, b, d, 0, 0, 0, 0, 1, 0, tx, ty, z, 1};
  };
  struct Case {
    const char* name;
    std::array<double, 16> m;
    std::optional<double> reachWanted;  // the largest corner reach in the quad's units; none: refused
  };
  const double r = std::sqrt(0.5);  // 45 degrees
  const std::vector<Case> cases = {
      {"exactly the viewport", affine(1, 0, 0, 1, 0, 0), 1.0},
      {"larger than the viewport", affine(2, 0, 0, 3, 0.5, 0), 1.0},
      {"half the viewport", affine(0.5, 0, 0, 0.5, 0, 0), 2.0},
      {"half, moved right", affine(0.5, 0, 0, 0.5, 0.5, 0), 3.0},
      {"rotated 45 degrees, corners on the viewport's edge midpoints", affine(r, -r, r, r, 0, 0), std::sqrt(2.0)},
      {"mirrored", affine(-0.25, 0, 0, 1, 0, 0), 4.0},
      {"projective", [&] { auto m = affine(1, 0, 0, 1, 0, 0); m[3] = 0.1; return m; }(), std::nullopt},
      {"tilted in depth", [&] { auto m = affine(1, 0, 0, 1, 0, 0); m[2] = 0.1; return m; }(), std::nullopt},
      {"behind the far plane", affine(1, 0, 0, 1, 0, 0, 1.5), std::nullopt},
      {"degenerate", affine(1, 2, 0.5, 1, 0, 0), std::nullopt},
      {"too small for a ring", affine(1e-4, 0, 0, 1e-4, 0, 0), std::nullopt},
      {"not a number", affine(std::nan(""), 0, 0, 1, 0, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> ring = ringScaleForPlaneMatrix(c.m);
    ASSERT_EQ(ring.has_value(), c.reachWanted.has_value());
    if (!ring) continue;
    if (*c.reachWanted <= 1.0) {
      EXPECT_EQ(*ring, 1.0);  // the quad covers the viewport alone
    } else {
      EXPECT_GT(*ring, *c.reachWanted);
      EXPECT_LT(*ring, *c.reachWanted * 1.05);
    }
  }
}

// Nearest sampling stands in for filtering only where every pixel centre lands on a texel
// centre, one texel per pixel.
TEST(TexelCentres, OnlyUnscaledPicturesMovedByWholeTexels) {
  auto affine = [](double a, double b, double c, double d, double tx, double ty) {
    return std::array<double, 16>{a, c, 0, 0, b, d, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1};
  };
  const SizeD target{8, 4};
  struct Case {
    const char* name;
    std::array<double, 16> m;
    SizeD texels;
    bool flip;
    bool want;
  };
  const std::vector<Case> cases = {
      {"filling the target, same size", affine(1, 0, 0, 1, 0, 0), {8, 4}, false, true},
      {"texture coordinates flipped", affine(1, 0, 0, 1, 0, 0), {8, 4}, true, true},
      {"moved by one pixel", affine(1, 0, 0, 1, 2.0 / 8, -2.0 / 4), {8, 4}, false, true},
      {"moved by half a pixel", affine(1, 0, 0, 1, 1.0 / 8, 0), {8, 4}, false, false},
      {"mirrored", affine(-1, 0, 0, 1, 0, 0), {8, 4}, false, true},
      {"turned a quarter, texture 4 x 8", affine(0, -1, 1, 0, 0, 0), {4, 8}, false, true},
      {"twice the texels (minified)", affine(1, 0, 0, 1, 0, 0), {16, 8}, false, false},
      {"enlarged by half", affine(1.5, 0, 0, 1.5, 0, 0), {8, 4}, false, false},
      {"turned 45 degrees", affine(std::sqrt(0.5), -std::sqrt(0.5), std::sqrt(0.5), std::sqrt(0.5), 0, 0), {8, 4}, false,
       false},
      {"single-precision rounding of the scale", affine(1 + 6e-8, 0, 0, 1 - 6e-8, 0, 0), {8, 4}, false, true},
      {"scale off by 1/1000 of a texel across the target", affine(1 + 2e-3 / 8, 0, 0, 1, 0, 0), {8, 4}, false, false},
      {"projective", [&] { auto m = affine(1, 0, 0, 1, 0, 0); m[3] = 0.5; return m; }(), {8, 4}, false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(samplesTexelCentres(c.m, target, c.texels, c.flip), c.want) << c.name;
}

}  // namespace
}  // namespace tolvane
