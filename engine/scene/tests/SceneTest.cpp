// The Scene's render loop on headless contexts. The test thread plays the display thread: it calls
// drawForOutputTime() with time stamps it makes, and waits for the render queue in between, so
// frames are driven directly and nothing waits on the wall clock. Pictures are read back from the
// frame-buffer sets and the feedback targets. The "/global render" values come through the real
// router at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "engine/hostlink/DataConnection.h"
#include "engine/platform/Log.h"
#include "engine/platform/MainLoop.h"
#include "engine/protocol/TrackCodes.h"
#include "engine/playback/DeviceState.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/FxQueue.h"
#include "engine/scene/GlobalState.h"
#include "engine/scene/GlobalSettings.h"
#include "engine/scene/Scene.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::PixelSource;
using testing::RGBA8;

constexpr RGBA8 kRed{255, 0, 0, 255};
constexpr RGBA8 kBlue{0, 0, 255, 255};
constexpr int64_t kPeriodNs = 16'666'667;

OutputTimeStamp stampAt(uint64_t hostNs) {
  OutputTimeStamp s;
  s.videoTimeScale = 1'000'000'000;
  s.videoRefreshPeriod = kPeriodNs;
  s.rateScalar = 1.0;
  s.hostTimeNs = hostNs;
  return s;
}

// A track whose state the test sets; records the frame times it was asked for.
class FakeTrack : public TrackStateSource {
 public:
  std::shared_ptr<DeviceState> updateForTime(uint64_t frameTimeNs) override {
    std::lock_guard lock(mutex_);
    times_.push_back(frameTimeNs);
    if (!next_) return nullptr;
    return std::make_shared<DeviceState>(*next_);
  }
  std::string description() const override { return "fake track"; }
  void assignSceneRefToVideoSlots() override { ++assigned_; }

  void setState(std::optional<DeviceState> s) {
    std::lock_guard lock(mutex_);
    next_ = std::move(s);
  }
  std::vector<uint64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  int assigned_ = 0;

 private:
  mutable std::mutex mutex_;
  std::optional<DeviceState> next_;
  std::vector<uint64_t> times_;
};

// A global-state source that hands each frame a copy of the state the test set, then clears the
// one-frame flags as the global settings do.
class FakeRouter : public GlobalStateSource {
 public:
  std::shared_ptr<const GlobalState> updateForTime(uint64_t frameTimeNs) override {
    std::lock_guard lock(mutex_);
    times_.push_back(frameTimeNs);
    auto copy = std::make_shared<const GlobalState>(state_);
    state_.syphonNameChanged = false;
    state_.syphonDeleted = false;
    state_.beatChanged = false;
    return copy;
  }
  template <typename F>
  void edit(F f) {
    std::lock_guard lock(mutex_);
    f(state_);
  }
  std::vector<uint64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  GlobalState state_;
  std::vector<uint64_t> times_;
};

// Records what the Scene does with the master server.
struct ServerLog {
  std::vector<std::string> events;
};
class RecordingServer : public SyphonServerExt {
 public:
  RecordingServer(std::shared_ptr<ServerLog> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {
    log_->events.push_back("make " + name_);
  }
  ~RecordingServer() override { log_->events.push_back("drop " + name_); }
  std::string name() const override { return name_; }
  void setName(const std::string& name) override {
    name_ = name;
    log_->events.push_back("rename " + name);
  }
  void publishFrameTexture(uint32_t texture, int32_t, int32_t, int32_t width, int32_t height, int32_t, int32_t,
                           bool flipped) override {
    log_->events.push_back("publish " + std::to_string(texture) + " " + std::to_string(width) + "x" +
                           std::to_string(height) + (flipped ? " flipped" : ""));
  }
  void publishTextureSource(const std::shared_ptr<TextureSource>& source, const std::shared_ptr<DeviceState>&,
                            bool flipped, float aspect) override {
    log_->events.push_back(sourceEvent(source.get(), aspect, flipped));
  }
  static std::string sourceEvent(const TextureSource* source, float aspect, bool flipped) {
    return stringFormat("source %p aspect %.4f%s", static_cast<const void*>(source), aspect, flipped ? " flipped" : "");
  }

 private:
  std::shared_ptr<ServerLog> log_;
  std::string name_;
};

DeviceState activeState(int32_t trackNR, const std::shared_ptr<TextureSource>& source) {
  DeviceState s;
  s.active = true;
  s.opacity = 1.0f;
  s.trackNR = trackNR;
  s.crossfadeAssign = CrossfadeSide::kNone;  // master, not on the crossfader
  s.texturesource = source;
  s.activeChanged = true;
  return s;
}

class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testing::testContext(), nullptr) << "no GL";
    GLContext::clearCurrent();
    window_ = GLContext::create("test window");
    ASSERT_NE(window_, nullptr);
    scene_ = std::make_unique<Scene>(*window_, SizeD{8, 8});
    ASSERT_TRUE(scene_->ok());
    router_ = std::make_shared<FakeRouter>();
    scene_->setGlobalStateSource(router_);
  }
  void TearDown() override {
    scene_.reset();
    if (window_) {
      ScopedGLContext scope(*window_);
      sources_.clear();
    }
    window_.reset();
  }

  // One refresh: queue a frame, show the newest finished one, then let the render queue finish.
  // The render queue is held until the display side is done, so the frame queued here is never
  // finished fast enough to be shown by the same refresh: each refresh shows the previous one's.
  void refresh(uint64_t hostNs) {
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    ASSERT_TRUE(scene_->sceneRenderQueue().async([opened] { opened.wait(); }));
    scene_->drawForOutputTime(stampAt(hostNs));
    gate.set_value();
    ASSERT_TRUE(scene_->sceneRenderQueue().drain());
  }

  // A picture source kept alive by the fixture (track states hold their source weakly; in the
  // engine the scene data owns it).
  std::shared_ptr<PixelSource> source(int w, int h, const std::vector<RGBA8>& texels) {
    ScopedGLContext scope(*window_);
    sources_.push_back(std::make_shared<PixelSource>(w, h, texels));
    return sources_.back();
  }

  // The pixels of a texture (rows from the bottom), read on the window context.
  std::vector<uint8_t> pixels(GLuint texture) {
    ScopedGLContext scope(*window_);
    return testing::readTexture(texture);
  }
  // A render target's picture, read back once.
  struct Picture {
    std::vector<uint8_t> p;
    int width = 0;
    int height = 0;
    RGBA8 at(int x, int y) const {
      const size_t i = (static_cast<size_t>(y) * width + x) * 4;
      return RGBA8{p[i], p[i + 1], p[i + 2], p[i + 3]};
    }
    RGBA8 topMiddle() const { return at(width / 2, height - 1); }  // GL's last row is the top
    RGBA8 bottomMiddle() const { return at(width / 2, 0); }
  };
  Picture picture(const TextureSourceFBO& target) {
    return Picture{pixels(target.RenderTexture()), static_cast<int>(target.Width()), static_cast<int>(target.Height())};
  }
  // The destination of the frame shown last.
  std::optional<Picture> shownDestination() {
    const auto shown = setRenderedFor(scene_->prevShownTS());
    if (!shown) return std::nullopt;
    return picture(*shown->destinationFBO());
  }

  std::shared_ptr<SceneView> setRenderedFor(uint64_t target) {
    for (const auto& v : scene_->scvManager()->SceneViews())
      if (v->renderTimestamp() == target) return v;
    return nullptr;
  }

  std::unique_ptr<GLContext> window_;
  std::vector<std::shared_ptr<PixelSource>> sources_;
  std::unique_ptr<Scene> scene_;
  std::shared_ptr<FakeRouter> router_;
};

TEST(SceneTiming, TargetTimeIsOneRefreshTimesRtweakAhead) {
  struct Case {
    int32_t timeScale;
    int64_t period;
    double rate;
    double rtweak;
    uint64_t host;
    uint64_t want;
  } cases[] = {
      {1'000'000'000, 16'666'667, 1.0, 1.0, 1'000, 1'000 + 16'666'667},
      {1'000'000'000, 16'666'667, 1.0, 0.5, 1'000, 1'000 + 8'333'333},  // 8,333,333.5 truncated
      {600, 10, 1.0, 1.0, 0, 16'666'666},                               // 60 Hz in 1/600 s units
      {1'000'000'000, 16'666'667, 1.0, 0.0, 5, 5},
      {1'000'000'000, 20'000'000, 2.0, 1.0, 0, 10'000'000},             // the rate scalar doubles the rate
  };
  for (const auto& c : cases) {
    OutputTimeStamp s;
    s.videoTimeScale = c.timeScale;
    s.videoRefreshPeriod = c.period;
    s.rateScalar = c.rate;
    s.hostTimeNs = c.host;
    EXPECT_EQ(Scene::targetTimeFor(s, c.rtweak), c.want) << c.timeScale << " " << c.period << " " << c.rtweak;
  }
}

TEST_F(SceneTest, EmptySceneIsTransparentBlackAndEveryFrameAsksTheRouter) {
  refresh(1'000'000'000);
  refresh(1'016'666'667);
  EXPECT_EQ(scene_->framesRendered(), 2u);
  const auto times = router_->times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], 1'000'000'000u + kPeriodNs);
  EXPECT_EQ(times[1], 1'016'666'667u + kPeriodNs);
  EXPECT_EQ(scene_->prevShownTS(), times[0]);  // the second refresh showed the first frame
  const auto front = scene_->feedbackFBOfront();
  const auto p = pixels(front->RenderTexture());
  ASSERT_EQ(p.size(), static_cast<size_t>(front->Width()) * front->Height() * 4);
  for (uint8_t v : p) ASSERT_EQ(v, 0);
}

TEST_F(SceneTest, TrackPictureReachesDestinationAndFeedbackUpright) {
  auto track = std::make_shared<FakeTrack>();
  // Top row red, bottom row blue.
  track->setState(activeState(0, source(1, 2, {kRed, kBlue})));
  ASSERT_TRUE(scene_->registerHandler(track));
  EXPECT_EQ(track->assigned_, 1);
  refresh(1'000'000'000);
  refresh(1'016'666'667);

  const auto d = shownDestination();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->topMiddle(), kRed);
  EXPECT_EQ(d->bottomMiddle(), kBlue);

  // Feedback mode 0 at amount 0 shows the new frame as it is.
  const auto front = scene_->feedbackFBOfront();
  const Picture f = picture(*front);
  EXPECT_EQ(f.topMiddle(), kRed);
  EXPECT_EQ(f.bottomMiddle(), kBlue);
}

TEST_F(SceneTest, TrackWithoutSourceKeepsThePlanesPicture) {
  auto track = std::make_shared<FakeTrack>();
  track->setState(activeState(0, source(1, 1, {kRed})));
  ASSERT_TRUE(scene_->registerHandler(track));
  refresh(1'000'000'000);
  DeviceState noSource = activeState(0, nullptr);
  noSource.activeChanged = false;
  track->setState(noSource);
  refresh(1'016'666'667);
  refresh(1'033'333'334);
  EXPECT_EQ(scene_->prevShownTS(), 1'016'666'667u + kPeriodNs);  // the frame without a source
  const auto d = shownDestination();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at(0, 0), kRed);
}

TEST_F(SceneTest, AQueuedFrameThatHasNotStartedGivesWayToTheNextRefresh) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  ASSERT_TRUE(scene_->sceneRenderQueue().async([released, &blocking] {
    blocking.set_value();
    released.wait();
  }));
  blocking.get_future().wait();
  scene_->drawForOutputTime(stampAt(1'000'000'000));
  scene_->drawForOutputTime(stampAt(1'016'666'667));
  release.set_value();
  ASSERT_TRUE(scene_->sceneRenderQueue().drain());
  EXPECT_EQ(scene_->framesRendered(), 1u);
  EXPECT_EQ(router_->times(), std::vector<uint64_t>{1'016'666'667u + kPeriodNs});
  EXPECT_NE(setRenderedFor(1'016'666'667u + kPeriodNs), nullptr);
}

TEST_F(SceneTest, RegisterAndUnregister) {
  auto a = std::make_shared<FakeTrack>();
  auto b = std::make_shared<FakeTrack>();
  a->setState(activeState(0, nullptr));
  b->setState(activeState(1, nullptr));
  EXPECT_FALSE(scene_->registerHandler(nullptr));
  EXPECT_TRUE(scene_->registerHandler(a));
  EXPECT_FALSE(scene_->registerHandler(a));  // twice: one track, drawn once
  EXPECT_TRUE(scene_->registerHandler(b));
  bool checked = false;
  ASSERT_TRUE(scene_->sceneRenderQueue().sync([&] {
    ASSERT_EQ(scene_->tracks().size(), 2u);
    EXPECT_EQ(scene_->sceneData()->ObjectData().size(), 2u);
    EXPECT_EQ(scene_->tracks()[0]->objectData()->name(), "plane1");
    EXPECT_EQ(scene_->tracks()[1]->objectData()->name(), "plane2");
    EXPECT_EQ(scene_->tracks()[1]->objectData()->latestRenderOutput()->Width(), 8u);
    checked = true;
  }));
  EXPECT_TRUE(checked);

  refresh(1'000'000'000);
  EXPECT_EQ(a->times().size(), 1u);
  EXPECT_EQ(b->times().size(), 1u);
  EXPECT_TRUE(scene_->unregisterHandler(a));
  EXPECT_FALSE(scene_->unregisterHandler(a));
  refresh(1'016'666'667);
  EXPECT_EQ(a->times().size(), 1u);  // no longer asked
  EXPECT_EQ(b->times().size(), 2u);
  ASSERT_TRUE(scene_->sceneRenderQueue().sync([&] {
    EXPECT_EQ(scene_->tracks().size(), 1u);
    EXPECT_EQ(scene_->sceneData()->ObjectData().size(), 1u);
    for (const auto& plane : scene_->sceneData()->composerLayersMasterOutput()[1])
      EXPECT_NE(plane->name(), "plane1");  // the removed plane left the lists
  }));
}

TEST_F(SceneTest, FrameCarriesFeedbackValuesAndTheMixerGetsTheCrossfader) {
  struct Case {
    int32_t mode;
    double amount, fade;
    double wantAmount, wantFade, wantParam1;
  } cases[] = {
      {1, 0.3, 0.9, 1.0, 0.3, 0.0},
      {2, 0.25, 0.9, 0.75, 0.0, 0.25},
      {3, 0.5, 0.1, 0.5, 0.0, 0.5},
      {0, 0.4, 0.6, 0.4, 0.6, 0.0},
      {7, 0.2, 0.8, 0.2, 0.8, 0.0},
  };
  uint64_t host = 1'000'000'000;
  for (const auto& c : cases) {
    router_->edit([&](GlobalState& s) {
      s.feedbackMode = feedbackModeFromCode(c.mode);
      s.feedbackAmount = c.amount;
      s.feedbackFade = c.fade;
      s.fademode = FadeMode::kAdditive;
      s.crossfadeValue = 0.5;
    });
    refresh(host);
    const auto set = setRenderedFor(host + kPeriodNs);
    ASSERT_NE(set, nullptr) << c.mode;
    EXPECT_EQ(set->feedbackType(), c.mode);
    EXPECT_DOUBLE_EQ(set->feedbackAmount(), c.wantAmount) << c.mode;
    EXPECT_DOUBLE_EQ(set->feedbackFade(), c.wantFade) << c.mode;
    EXPECT_DOUBLE_EQ(set->feedbackParam1(), c.wantParam1) << c.mode;
    host += kPeriodNs;
  }
  ASSERT_TRUE(scene_->sceneRenderQueue().sync([&] {
    const auto& mixer = scene_->sceneData()->CrossfadeMixer();
    EXPECT_EQ(mixer->crossfadeType(), 1);
    EXPECT_FLOAT_EQ(mixer->crossfadeAmount()->data(), 0.5f);  // min(1, 1 - c)
    EXPECT_FLOAT_EQ(mixer->crossfadeFade()->data(), 1.0f);    // min(1, 1 + c)
  }));
}

TEST_F(SceneTest, ResizeReachesTheFramesAndTheFeedbackTargetsOnTheirOwnThreads) {
  auto track = std::make_shared<FakeTrack>();
  track->setState(activeState(0, nullptr));
  ASSERT_TRUE(scene_->registerHandler(track));
  scene_->setSceneRenderSizeTo({32, 16}, {64, 32});
  EXPECT_EQ(scene_->viewportSize(), (SizeD{64, 32}));
  EXPECT_EQ(scene_->feedbackFBOfront()->Width(), Scene::kFeedbackInitialWidth);  // not before the display side
  refresh(1'000'000'000);  // renders at the new size; nothing to show yet
  EXPECT_EQ(scene_->feedbackFBOfront()->Width(), Scene::kFeedbackInitialWidth);
  refresh(1'016'666'667);  // the display side shows a frame and resizes its targets first
  EXPECT_EQ(scene_->renderSize(), (SizeD{32, 16}));
  const auto set = setRenderedFor(1'000'000'000u + kPeriodNs);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->destinationFBO()->Width(), 32u);
  EXPECT_EQ(set->destinationFBO()->Height(), 16u);
  EXPECT_EQ(scene_->feedbackFBOfront()->Width(), 32u);
  EXPECT_EQ(scene_->feedbackFBOback()->Height(), 16u);
  scene_->changeViewportSizeTo({10, 10});
  EXPECT_EQ(scene_->viewportSize(), (SizeD{10, 10}));
  EXPECT_EQ(scene_->renderSize(), (SizeD{32, 16}));
}

TEST_F(SceneTest, MasterOutputServerFollowsTheGlobalState) {
  auto log = std::make_shared<ServerLog>();
  scene_->setSyphonServerFactory(
      [log](const std::string& name) { return std::make_shared<RecordingServer>(log, name); });
  uint64_t host = 1'000'000'000;
  auto frame = [&](auto edit) {
    router_->edit(edit);
    refresh(host);
    host += kPeriodNs;
  };
  frame([](GlobalState& s) {
    s.syphonOutput = true;
    s.syphonName = "Master";
  });
  ASSERT_EQ(log->events, std::vector<std::string>{"make Master"});
  frame([](GlobalState& s) {
    s.syphonName = "Stage";
    s.syphonNameChanged = true;
  });
  const auto without = [&] {  // the events other than publishing
    std::vector<std::string> v;
    for (const auto& e : log->events)
      if (e.rfind("publish", 0) != 0) v.push_back(e);
    return v;
  };
  EXPECT_EQ(without(), (std::vector<std::string>{"make Master", "rename Stage"}));
  frame([](GlobalState& s) { s.syphonDeleted = true; });
  EXPECT_EQ(without(), (std::vector<std::string>{"make Master", "rename Stage", "drop Stage"}));
  EXPECT_EQ(scene_->masterServer(), nullptr);
  // Made and dropped in one frame.
  log->events.clear();
  frame([](GlobalState& s) {
    s.syphonName = "Again";
    s.syphonDeleted = true;
  });
  EXPECT_EQ(without(), (std::vector<std::string>{"make Again", "drop Again"}));
}

TEST_F(SceneTest, MasterOutputPublishesBlankForAFrameRenderedWithOutputOff) {
  auto log = std::make_shared<ServerLog>();
  scene_->setSyphonServerFactory(
      [log](const std::string& name) { return std::make_shared<RecordingServer>(log, name); });
  router_->edit([](GlobalState& s) {
    s.syphonOutput = true;
    s.syphonName = "Master";
    s.syphonFlipped = true;
  });
  refresh(1'000'000'000);  // F1 rendered with output on: the server is made
  router_->edit([](GlobalState& s) { s.syphonOutput = false; });
  refresh(1'016'666'667);  // shows F1; F2 rendered with output off (the server stays)
  refresh(1'033'333'334);  // shows F2
  std::vector<std::string> published;
  for (const auto& e : log->events)
    if (e.rfind("publish", 0) == 0) published.push_back(e);
  ASSERT_EQ(published.size(), 2u);
  const std::string size = std::to_string(Scene::kFeedbackInitialWidth) + "x" +
                           std::to_string(Scene::kFeedbackInitialHeight);
  // F1 publishes the feedback picture, F2 the blank texture: the same size, another texture, not
  // flipped (the flag is the opposite of syphonFlipped).
  EXPECT_EQ(published[0].substr(published[0].size() - size.size()), size) << published[0];
  EXPECT_EQ(published[1].substr(published[1].size() - size.size()), size) << published[1];
  const auto front = scene_->feedbackFBOfront();
  const auto back = scene_->feedbackFBOback();
  EXPECT_TRUE(published[0] == "publish " + std::to_string(back->RenderTexture()) + " " + size ||
              published[0] == "publish " + std::to_string(front->RenderTexture()) + " " + size)
      << published[0];
  EXPECT_NE(published[1], "publish " + std::to_string(front->RenderTexture()) + " " + size);
  EXPECT_NE(published[1], "publish " + std::to_string(back->RenderTexture()) + " " + size);
}

// A track's own output: which picture each frame publishes, with which flip and aspect, and when
// the server is made, renamed or dropped.
class TrackOutputTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    scene_->setSyphonServerFactory(
        [log = log_](const std::string& name) { return std::make_shared<RecordingServer>(log, name); });
    track_ = std::make_shared<FakeTrack>();
    ASSERT_TRUE(scene_->registerHandler(track_));
    clip_ = source(16, 9, std::vector<RGBA8>(16 * 9, kRed));
  }
  DeviceState outputState() {
    DeviceState s = activeState(0, clip_);
    s.syphonOutput = true;
    s.syphonName = "Track";
    return s;
  }
  void frame(const DeviceState& s) {
    track_->setState(s);
    refresh(host_);
    host_ += kPeriodNs;
  }
  std::shared_ptr<SyphonServerExt> server() {
    std::shared_ptr<SyphonServerExt> server;
    EXPECT_TRUE(scene_->sceneRenderQueue().sync([&] { server = scene_->tracks()[0]->syphonServer(); }));
    return server;
  }
  std::shared_ptr<TexturedPlane> plane() {
    std::shared_ptr<TexturedPlane> plane;
    EXPECT_TRUE(scene_->sceneRenderQueue().sync([&] { plane = scene_->tracks()[0]->objectData(); }));
    return plane;
  }
  std::shared_ptr<ServerLog> log_ = std::make_shared<ServerLog>();
  std::shared_ptr<FakeTrack> track_;
  std::shared_ptr<PixelSource> clip_;
  uint64_t host_ = 1'000'000'000;
};

TEST_F(TrackOutputTest, AClipIsPublishedWithItsAspectAndTheTracksFlip) {
  frame(outputState());
  DeviceState flipped = outputState();
  flipped.syphonFlipped = true;
  frame(flipped);
  // The plane's x scale is 1 / the clip's aspect (9 / 16).
  EXPECT_EQ(log_->events, (std::vector<std::string>{"make Track", RecordingServer::sourceEvent(clip_.get(), 0.5625f, false),
                                                    RecordingServer::sourceEvent(clip_.get(), 0.5625f, true)}));
  EXPECT_EQ(server()->currentSize(), (SizeD{16, 9}));
}

TEST_F(TrackOutputTest, AnActiveChainOrAGroupPublishesItsOwnTargetUnscaledWithTheFlipInverted) {
  DeviceState chained = outputState();
  auto on = std::make_shared<EffectStack>();
  on->structureVersion = newEffectStructureVersion();
  on->effects.push_back(EffectInfo{DeviceParameters{3, {1.0}}, nullptr});
  chained.effectsStack = on;
  frame(chained);
  const auto chain = std::dynamic_pointer_cast<fxQueue>(plane()->fxStack1());
  ASSERT_NE(chain, nullptr);
  DeviceState group = outputState();
  group.trackType = TrackType::kGroup;
  group.effectsStack = nullptr;
  auto off = std::make_shared<EffectStack>();
  off->structureVersion = on->structureVersion;
  off->effects.push_back(EffectInfo{DeviceParameters{3, {0.0}}, nullptr});
  group.effectsStack = off;
  frame(group);
  EXPECT_EQ(log_->events,
            (std::vector<std::string>{"make Track", RecordingServer::sourceEvent(chain->getLatestResultFBO().get(), 1.0f, true),
                                      RecordingServer::sourceEvent(plane()->latestRenderOutput().get(), 1.0f, true)}));
}

TEST_F(TrackOutputTest, RenameOffInactiveAndDeleteFollowTheStateFlags) {
  DeviceState inactive = outputState();
  inactive.active = false;
  frame(inactive);  // before any picture: the blank frame has an empty region
  frame(outputState());
  DeviceState renamed = outputState();
  renamed.syphonName = "Renamed";
  renamed.syphonNameChanged = true;
  renamed.active = false;
  frame(renamed);  // the blank frame at the size last published, flip inverted
  DeviceState off = outputState();
  off.syphonOutput = false;
  frame(off);
  EXPECT_NE(server(), nullptr);  // output off keeps the server, without frames
  DeviceState deleted = outputState();
  deleted.syphonDeleted = true;
  frame(deleted);
  EXPECT_EQ(server(), nullptr);
  ASSERT_EQ(log_->events.size(), 6u);
  EXPECT_EQ(log_->events[0], "make Track");
  EXPECT_EQ(log_->events[1].substr(0, 8), "publish ");
  EXPECT_EQ(log_->events[1].substr(log_->events[1].size() - 12), " 0x0 flipped");
  EXPECT_EQ(log_->events[2], RecordingServer::sourceEvent(clip_.get(), 0.5625f, false));
  EXPECT_EQ(log_->events[3], "rename Renamed");
  EXPECT_EQ(log_->events[4].substr(log_->events[4].size() - 13), " 16x9 flipped");
  EXPECT_EQ(log_->events[5], "drop Renamed");
}

TEST_F(TrackOutputTest, OutputAndDeleteInOneFrameMakeNothing) {
  DeviceState both = outputState();
  both.syphonDeleted = true;
  frame(both);
  EXPECT_TRUE(log_->events.empty());
  EXPECT_EQ(server(), nullptr);
}

TEST_F(SceneTest, TrackTransformAndEffectChainReachThePlane) {
  auto track = std::make_shared<FakeTrack>();
  DeviceState s = activeState(0, source(1, 1, {kRed}));
  s.trackTransform = std::make_shared<DeviceParameters>(DeviceParameters{0, {0.5, 0.25, 0.1, -0.2, 45.0}});
  auto on = std::make_shared<EffectStack>();
  on->structureVersion = newEffectStructureVersion();
  on->effects.push_back(EffectInfo{DeviceParameters{7, {1.0, 0.3}}, nullptr});
  s.effectsStack = on;
  track->setState(s);
  ASSERT_TRUE(scene_->registerHandler(track));
  refresh(1'000'000'000);
  ASSERT_TRUE(scene_->sceneRenderQueue().sync([&] {
    const auto plane = scene_->tracks()[0]->objectData();
    EXPECT_EQ(plane->scale(), glm::vec3(0.5f, 0.25f, 1.0f));
    EXPECT_EQ(plane->position(), glm::vec3(0.1f, -0.2f, 1.0f));
    EXPECT_EQ(plane->rotation(), glm::vec3(0.0f, 0.0f, 45.0f));
    auto chain = std::dynamic_pointer_cast<fxQueue>(plane->fxStack1());
    ASSERT_NE(chain, nullptr);
    EXPECT_TRUE(chain->active());
    ASSERT_EQ(chain->fxList().size(), 1u);
    EXPECT_EQ(chain->fxList()[0]->deviceType(), 7);
  }));
  // Same structure, effect switched off: the chain stays and goes inactive.
  auto off = std::make_shared<EffectStack>();
  off->structureVersion = on->structureVersion;
  off->effects.push_back(EffectInfo{DeviceParameters{7, {0.0, 0.3}}, nullptr});
  s.effectsStack = off;
  s.activeChanged = false;
  track->setState(s);
  refresh(1'016'666'667);
  ASSERT_TRUE(scene_->sceneRenderQueue().sync([&] {
    auto chain = scene_->tracks()[0]->objectData()->fxStack1();
    ASSERT_NE(chain, nullptr);
    EXPECT_FALSE(chain->active());
  }));
}

TEST_F(SceneTest, AnActiveChainPassesThePictureThrough) {
  auto track = std::make_shared<FakeTrack>();
  DeviceState s = activeState(0, source(1, 2, {kRed, kBlue}));
  auto on = std::make_shared<EffectStack>();
  on->structureVersion = newEffectStructureVersion();
  on->effects.push_back(EffectInfo{DeviceParameters{3, {1.0}}, nullptr});
  s.effectsStack = on;
  track->setState(s);
  ASSERT_TRUE(scene_->registerHandler(track));
  refresh(1'000'000'000);
  refresh(1'016'666'667);
  const auto d = shownDestination();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->topMiddle(), kRed);
  EXPECT_EQ(d->bottomMiddle(), kBlue);
}

TEST_F(SceneTest, FrontOperationsAreRefusedOnTheRenderQueueItself) {
  bool result = true;
  ASSERT_TRUE(scene_->sceneRenderQueue().sync([&] { result = scene_->registerHandler(std::make_shared<FakeTrack>()); }));
  EXPECT_FALSE(result);
  EXPECT_EQ(scene_->tracks().size(), 0u);
}

// ---- "/global render" through the router ----

// The router and the global settings wired as the engine wires them ("/global" registered to the
// settings, which fill the frames' global state), fed through the router's own message entry, and
// two tracks with solid pictures: side A orange, side B cyan.
class GlobalRenderTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    connection_ = std::make_shared<DataConnection>(loop_, PipePaths::inFolder(dir_.path().string()));
    settings_ = std::make_shared<GlobalSettings>(*connection_);
    connection_->registerReceiver("/global", settings_);
    scene_->setGlobalStateSource(settings_);
    for (auto [nr, colour, side] : {std::tuple{1, kOrange, CrossfadeSide::kA}, std::tuple{2, kCyan, CrossfadeSide::kB}}) {
      auto track = std::make_shared<FakeTrack>();
      DeviceState state = activeState(nr, source(1, 1, {colour}));
      state.crossfadeAssign = side;
      track->setState(state);
      ASSERT_TRUE(scene_->registerHandler(track));
      tracks_.push_back(track);
    }
  }
  void TearDown() override {
    SceneTest::TearDown();
    settings_.reset();
    connection_.reset();
  }
  void global(const std::string& text) { connection_->takeMessageFromPipe(*splitWords("/global " + text)); }
  // Renders one frame and returns the middle of its destination.
  RGBA8 render() {
    host_ += kPeriodNs;
    refresh(host_);
    const auto set = setRenderedFor(host_ + kPeriodNs);
    if (!set) {
      ADD_FAILURE() << "no frame rendered for " << host_ + kPeriodNs;
      return RGBA8{};
    }
    const Picture p = picture(*set->destinationFBO());
    return p.at(p.width / 2, p.height / 2);
  }

  static constexpr RGBA8 kOrange{255, 153, 0, 255};  // luminance 0.642 (Rec. 709)
  static constexpr RGBA8 kCyan{0, 255, 255, 255};    // luminance 0.787

  testing::TempDir dir_;
  MainLoop loop_;  // not run: nothing here needs the router's main-loop work
  std::shared_ptr<DataConnection> connection_;
  std::shared_ptr<GlobalSettings> settings_;
  std::vector<std::shared_ptr<FakeTrack>> tracks_;
  uint64_t host_ = 1'000'000'000;
};

// A share of B over A, rounded as the 8-bit target stores it.
RGBA8 orangeToCyan(double b) {
  auto q = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  return RGBA8{q((1.0 - b) * 1.0), q((1.0 - b) * 0.6 + b), q(b), 255};
}

// Each "render" value alone, changed from a base in a mode that reads it, against the colour the
// crossfade rules give for the orange A and the cyan B. Every value of the base is sent again
// before each row, so that rows do not depend on each other.
//
// The luma base: mode 4 (luma, keying A), crossfader 0, luma 0, fade 0.7. At crossfader 0 only
// the keyed picture shows; its window runs from 0.5 to 0.5 + 0.7^5 (0.668), and B shows through
// where A's key value lies below it: A's luminance 0.642 lies 0.843 into it, so 0.157 of B.
// The chroma base: mode 6 (chroma, keying A) with the key colour black and the same window; A's
// distance from black (0.673 of the largest) lies past the window: all A.
TEST_F(GlobalRenderTest, EachRenderValueChangesThePictureAsItSays) {
  const std::vector<std::string> lumaBase = {"fademode 4", "crossfade 0", "luma 0", "fade 0.7", "color 0 0 0"};
  const std::vector<std::string> chromaBase = {"fademode 6", "crossfade 0", "luma 0", "fade 0.7", "color 0 0 0"};
  struct Case {
    const char* what;
    const std::vector<std::string>* base;
    const char* change;  // none: the base alone
    RGBA8 want;
  } cases[] = {
      {"the luma base", &lumaBase, nullptr, orangeToCyan(0.157)},
      // Mode 0 dissolves by the position (0.5 at crossfader 0).
      {"fademode 0", &lumaBase, "fademode 0", orangeToCyan(0.5)},
      // Mode 1 adds both whole at crossfader 0.
      {"fademode 1", &lumaBase, "fademode 1", RGBA8{255, 255, 255, 255}},
      // Mode 2 at crossfader 0 shows only the product of A and B.
      {"fademode 2", &lumaBase, "fademode 2", RGBA8{0, 153, 0, 255}},
      // Mode 5 keys B in where its luminance (0.787) lies above the window 0.332 to 0.5: all B.
      {"fademode 5", &lumaBase, "fademode 5", kCyan},
      // Luma 0.25 turns the key value a quarter towards the inverted luminance: 0.571, 0.422 into
      // the window, so 0.578 of B.
      {"luma 0.25", &lumaBase, "luma 0.25", orangeToCyan(0.578)},
      // Fade 0 closes the window to a step at 0.5, below A's luminance: all A.
      {"fade 0", &lumaBase, "fade 0", kOrange},
      // Crossfader 0.25 moves the window to start at 0.65, above A's luminance: all B.
      {"crossfade 0.25", &lumaBase, "crossfade 0.25", kCyan},
      {"the chroma base", &chromaBase, nullptr, kOrange},
      // A itself as the key colour: distance 0, below the window: all B. (The channels in
      // another order, 0 0.6 1, lie 0.816 away: all A.)
      {"color 1 0.6 0", &chromaBase, "color 1 0.6 0", kCyan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& value : *c.base) global("render " + value);
    if (c.change) global(std::string("render ") + c.change);
    EXPECT_TRUE(testing::colourNear(render(), c.want));
  }
}

// The master chain's structure arrives while the Scene has no maker of chain renderers: its
// frames take snapshots they cannot use. Once a maker is set, the next frame builds the chain
// from the snapshot it takes then, which still carries the structure's version: the structure
// change was not lost with the snapshots that went unused.
TEST_F(GlobalRenderTest, AStructureNoFrameCouldUseIsBuiltOnceTheSceneCan) {
  scene_->setEffectChainFactory(nullptr);
  global("fx update_chain FxRGB rgb");
  global("fx update_parameter rgb red -1 0 0");
  global("fx update_parameter rgb state 1 0 0");
  const RGBA8 before = render();
  for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(render(), before) << "no renderer: the picture passes";
  ASSERT_GT(before[0], 64) << "the picture has red for the effect to take";
  scene_->setEffectChainFactory([] { return fxQueue::initOnParentContext(nullptr); });
  render();
  const RGBA8 after = render();
  EXPECT_EQ(after[0], 0) << "the effect took red away";
  EXPECT_TRUE(testing::colourNear(RGBA8{0, before[1], before[2], 255}, after));
}

}  // namespace
}  // namespace tolvane
