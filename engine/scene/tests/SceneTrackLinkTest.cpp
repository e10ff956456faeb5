// A track handler on a real Scene through the link: a generated movie is loaded as the Scene's
// texture source and answered with its load status, the track registers once, its frames name the
// Scene's source, load-to-memory reports the source's result, and unloading gives the source back.

#include "engine/scene/SceneTrackLink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/playback/Handler.h"
#include "engine/playback/tests/PlaybackFakes.h"
#include "engine/platform/Clock.h"
#include "engine/playback/StartTrace.h"
#include "engine/scene/Scene.h"
#include "engine/sources/TextureSourceMovie.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

class SceneTrackLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testing::testContext(), nullptr) << "no GL";
    GLContext::clearCurrent();
    window_ = GLContext::create("test window");
    ASSERT_NE(window_, nullptr);
    scene_ = std::make_unique<Scene>(*window_, SizeD{8, 8});
    ASSERT_TRUE(scene_->ok());
    // The loader's bound is a failure guard here: a sanitizer build on a busy machine can take
    // seconds over an ordinary load, and only the stall tests below are about the bound.
    link_ = std::make_shared<SceneTrackLink>(*scene_, SourceLoader::Limits{.timeout = 10min});
    handler_ = std::make_shared<Handler>();
    handler_->setDeviceNumber(1);
    handler_->setThisDataConnection(router_);
    handler_->setSceneRef(link_);
    handler_->setPictureFolder(dir_.path().string());
  }
  void TearDown() override {
    handler_.reset();
    link_.reset();
    scene_.reset();
    window_.reset();
  }
  // As the pipe does: on the handler's queue; returns once the loads the message started are answered.
  void say(const std::string& text) {
    router_->sayOnQueue(*handler_, *splitWords("/device1 " + text), [this] { return handler_->loadsWaiting(); });
  }
  size_t trackCount() {
    size_t n = 0;
    EXPECT_TRUE(scene_->sceneRenderQueue().sync([&] { n = scene_->tracks().size(); }));
    return n;
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  std::unique_ptr<GLContext> window_;
  std::unique_ptr<Scene> scene_;
  std::shared_ptr<SceneTrackLink> link_;
  std::shared_ptr<testing::FakeRouter> router_ = std::make_shared<testing::FakeRouter>();
  std::shared_ptr<Handler> handler_;
};

TEST_F(SceneTrackLinkTest, GeneratedMovieLoadsPlaysAndGoesBack) {
  const std::string movie = testing::movieFixtures().h264().string();
  say("file " + percentEncodeFragment(movie) + " 0 0 3");
  // A movie without sound: load status 1, answered as 4; neither Hap nor alpha.
  EXPECT_EQ(router_->takeReplies(), std::vector<std::string>{"/source 1 loadstatus 3 4 0 0"});
  EXPECT_EQ(link_->sourceCount(), 1u);
  say("file " + percentEncodeFragment(movie) + " 0 0 3");
  EXPECT_TRUE(router_->takeReplies().empty());
  say("file " + percentEncodeFragment(testing::movieFixtures().missing().string()) + " 0 0 4");
  EXPECT_EQ(router_->takeReplies(), std::vector<std::string>{"/source 1 loadstatus 4 6 0 0"});

  say("tracknr 2");
  say("tracknr -1");
  say("tracknr 3");
  EXPECT_EQ(trackCount(), 1u);

  say("opacity 1");
  const uint64_t t0 = clock::nowNs();
  const std::string tagWords = testing::timeTagText(t0);
  say("playing_slot_info 3 0 0 4 0 0 x x " + tagWords);
  // The start shows its first frame once that picture is decoded: until then the track has none.
  std::shared_ptr<DeviceState> state;
  ASSERT_TRUE(testing::waitUntil([&] {
    state = handler_->updateForTime(t0 + 40'000'000);
    return state->active;
  }));
  auto shown = state->texturesource.lock();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown, handler_->videoForRef(3)->TextureSourceRef()->textureSource());
  EXPECT_EQ(shown->subType(), TextureSourceSubType::kAVF);

  // Load to memory: started at once, then the source's own result, in that order even when the
  // source finishes before the message's own handling has returned (its frames can all be decoded
  // already).
  say("3 loadram 1 0 1000");
  std::vector<std::string> result;
  ASSERT_TRUE(testing::waitUntil([&] {
    for (auto& r : router_->takeReplies()) result.push_back(r);
    return result.size() >= 2;
  }, 60s));
  EXPECT_EQ(result[0], "/source 1 loadramstatus 3 -1 0");
  EXPECT_EQ(result[1].rfind("/source 1 loadramstatus 3 1 ", 0), 0u) << result[1];
  EXPECT_NE(result[1], "/source 1 loadramstatus 3 1 0");
  EXPECT_EQ(result.size(), 2u);

  say("file clear 0 0 3");
  say("file clear 0 0 4");
  EXPECT_EQ(link_->sourceCount(), 0u);
  say("free");
  EXPECT_EQ(trackCount(), 0u);
}

// End to end: a device session loads a clip whose frames carry distinct colours, starts it at a
// chosen time, and the frames the Scene renders for later frame times carry the colours of the
// frames due then. Decoding runs on the source's own queues: each frame time is rendered again
// until its picture has arrived (bounded), which is the decode finishing, not a timing assertion.
TEST_F(SceneTrackLinkTest, RenderedFramesCarryTheColoursOfTheFramesDue) {
  constexpr int64_t kPeriodNs = 16'666'667;
  constexpr uint64_t kFrameNs = 40'000'000;  // the fixture's 25 frames per second
  auto stampAt = [&](uint64_t hostNs) {
    OutputTimeStamp s;
    s.videoTimeScale = 1'000'000'000;
    s.videoRefreshPeriod = kPeriodNs;
    s.rateScalar = 1.0;
    s.hostTimeNs = hostNs;
    return s;
  };
  const std::string movie = testing::movieFixtures().h264().string();
  say("file " + percentEncodeFragment(movie) + " 0 0 1");
  say("tracknr 1");
  say("crossfadeassign 1");  // straight to the master
  say("opacity 1");
  say("live_set tempo 97");
  const uint64_t host0 = 2'000'000'000'000ull;
  const uint64_t start = host0 + kPeriodNs;  // the first frame's target time
  say("playing_slot_info 1 0 0 4 0 0 x x " + testing::timeTagText(start));

  for (int k : {0, 3, 10, 26, 39}) {
    const uint64_t target = start + static_cast<uint64_t>(k) * kFrameNs + kFrameNs / 2;
    int seen = -1;
    for (int attempt = 0; attempt < 2000 && seen != k; ++attempt) {
      scene_->drawForOutputTime(stampAt(target - kPeriodNs));
      ASSERT_TRUE(scene_->sceneRenderQueue().drain());
      std::shared_ptr<SceneView> view;
      for (const auto& v : scene_->scvManager()->SceneViews())
        if (v->renderTimestamp() == target) view = v;
      ASSERT_NE(view, nullptr);
      const auto& destination = view->destinationFBO();
      std::vector<uint8_t> p;
      {
        ScopedGLContext scope(*window_);
        p = testing::readTexture(destination->RenderTexture());
      }
      const size_t w = destination->Width();
      const size_t i = ((destination->Height() / 2) * w + w / 2) * 4;
      seen = testing::frameNumberFromPixel(p[i], p[i + 1], p[i + 2]);
      if (seen != k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, k) << "frame time " << k;
  }
}

// Loaded clips get their start frames into their textures between frames, before any start: the
// start's first frame then shows the start frame without an upload of its own. Two clips of one
// kind of picture (codec and size) take one off-screen first draw between them.
TEST_F(SceneTrackLinkTest, StartFramesArePreparedBetweenFramesBeforeTheStart) {
  constexpr int64_t kPeriodNs = 16'666'667;
  constexpr int kStartFrame = 5;  // 200 ms into the fixture's 25 frames per second
  auto stampAt = [&](uint64_t hostNs) {
    OutputTimeStamp s;
    s.videoTimeScale = 1'000'000'000;
    s.videoRefreshPeriod = kPeriodNs;
    s.rateScalar = 1.0;
    s.hostTimeNs = hostNs;
    return s;
  };
  starttrace::setEnabled(true);
  const auto second = dir_ / "second clip.mp4";
  std::filesystem::copy_file(testing::movieFixtures().h264(), second);
  say("file " + percentEncodeFragment(testing::movieFixtures().h264().string()) + " 200 0 1");
  say("file " + percentEncodeFragment(second.string()) + " 200 0 2");
  say("tracknr 1");
  say("crossfadeassign 1");
  say("opacity 1");
  auto movie = [&](int ref) {
    return std::dynamic_pointer_cast<TextureSourceMovie>(handler_->videoForRef(ref)->TextureSourceRef()->textureSource());
  };
  ASSERT_TRUE(movie(1) && movie(2));

  // Frames go by with nothing playing until both start frames are in their textures.
  uint64_t host = clock::nowNs();
  auto frame = [&] {
    host += kPeriodNs;
    scene_->drawForOutputTime(stampAt(host));
    return scene_->sceneRenderQueue().drain();
  };
  const auto prepared = [&](const TextureSourceMovie& m) {
    bool done = false;
    EXPECT_TRUE(scene_->sceneRenderQueue().sync([&] { done = !m.startFrameToPrepare() && m.shownTime().isNumeric(); }));
    return done;
  };
  ASSERT_TRUE(testing::waitUntil([&] { return frame() && prepared(*movie(1)) && prepared(*movie(2)); }, 60s));
  for (int ref : {1, 2}) {
    SCOPED_TRACE(ref);
    EXPECT_NEAR(movie(ref)->shownTime().seconds(), kStartFrame / 25.0, 1e-6);
    EXPECT_EQ(movie(ref)->uploadCount(), 2u);  // the front slot, then the other one made
  }
  EXPECT_EQ(log_.count("start preparation"), 2u);
  EXPECT_EQ(log_.count("first draw"), 1u);

  // The start, due at the next frame: that frame shows the start frame and uploads nothing.
  const uint64_t due = host + 2 * kPeriodNs;
  say("playing_slot_info 1 0 0 4 0 0 x x " + testing::timeTagText(due));
  ASSERT_TRUE(frame());
  std::shared_ptr<SceneView> view;
  for (const auto& v : scene_->scvManager()->SceneViews())
    if (v->renderTimestamp() == due) view = v;
  ASSERT_NE(view, nullptr);
  const auto& destination = view->destinationFBO();
  std::vector<uint8_t> p;
  {
    ScopedGLContext scope(*window_);
    p = testing::readTexture(destination->RenderTexture());
  }
  const size_t w = destination->Width();
  const size_t i = ((destination->Height() / 2) * w + w / 2) * 4;
  EXPECT_EQ(testing::frameNumberFromPixel(p[i], p[i + 1], p[i + 2]), kStartFrame);
  EXPECT_EQ(movie(1)->uploadCount(), 2u);
  starttrace::setEnabled(false);
}

// A copy of a movie whose loads hang in the file system until the test lets them go (a stand-in
// for a network mount that does not answer): the link's file work waits at the gate for it.
class StalledFile {
 public:
  explicit StalledFile(const std::filesystem::path& path) : path_(path) {
    std::filesystem::copy_file(testing::movieFixtures().h264(), path);
  }
  SourceLoader::FileWork work() {
    return [this](const std::string& address, const MediaTime& seekTo) {
      if (address == path_.string()) {
        std::unique_lock lock(mutex_);
        entered_ = true;
        gate_.wait(lock, [&] { return open_; });
      }
      return SceneData::loadSource(address, seekTo);
    };
  }
  bool waitUntilEntered() {
    return testing::waitUntil([&] {
      std::lock_guard lock(mutex_);
      return entered_;
    }, 60s);
  }
  bool isOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    gate_.notify_all();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool entered_ = false;
  bool open_ = false;
};

class SceneTrackLinkStallTest : public SceneTrackLinkTest {
 protected:
  // Track 1 (handler_) and track 2 (other_) on a link whose loader has this bound.
  void linkWithBound(std::chrono::milliseconds bound) {
    handler_.reset();
    link_ = std::make_shared<SceneTrackLink>(*scene_, SourceLoader::Limits{.timeout = bound}, stalled_.work());
    for (int device : {1, 2}) {
      auto h = std::make_shared<Handler>();
      h->setDeviceNumber(device);
      h->setThisDataConnection(router_);
      h->setSceneRef(link_);
      (device == 1 ? handler_ : other_) = h;
    }
  }
  void TearDown() override {
    stalled_.open();
    if (link_) {
      EXPECT_TRUE(testing::waitUntil([&] { return link_->loader().stuckCount() == 0; }, 60s));
    }
    other_.reset();
    SceneTrackLinkTest::TearDown();
  }
  void sayTo(Handler& h, const std::string& text) {
    router_->sayOnQueue(h, *splitWords("/device" + std::to_string(h.deviceNumber()) + " " + text),
                        [&] { return h.loadsWaiting(); });
  }
  // Sends the stalled file's load and one more message to track 1, without waiting for the load.
  void loadStalledThenOpacity() {
    ASSERT_TRUE(router_->handlerQueue.sync([&] {
      handler_->handleMessageFromPipe(
          *splitWords("/device1 file " + percentEncodeFragment(stalled_.path().string()) + " 0 0 3"));
      handler_->handleMessageFromPipe(*splitWords("/device1 opacity 0.25"));
    }));
  }
  double trackOneOpacity() {
    double opacity = -1.0;
    EXPECT_TRUE(router_->handlerQueue.sync([&] { opacity = handler_->opacity(); }));
    return opacity;
  }
  std::vector<std::string> waitForReplies() {
    std::vector<std::string> replies;
    EXPECT_TRUE(testing::waitUntil([&] {
      for (auto& r : router_->takeReplies()) replies.push_back(r);
      return !replies.empty();
    }, 60s));
    return replies;
  }

  StalledFile stalled_{dir_ / "stalled.mov"};
  std::shared_ptr<Handler> other_;
};

// While a clip's file hangs, the load holds neither the render queue nor the Handler Queue: the
// other track keeps its messages and frames, and the hanging track's later message waits for the
// load. (The bound is far off here; the load is let go by the test.)
TEST_F(SceneTrackLinkStallTest, AFileThatHangsHoldsNeitherTheRenderQueueNorTheHandlerQueue) {
  linkWithBound(10min);
  sayTo(*other_, "file " + percentEncodeFragment(testing::movieFixtures().h264().string()) + " 0 0 1");
  sayTo(*other_, "tracknr 1");
  sayTo(*other_, "opacity 1");
  const uint64_t t0 = clock::nowNs();
  sayTo(*other_, "playing_slot_info 1 0 0 4 0 0 x x " + testing::timeTagText(t0));
  EXPECT_EQ(router_->takeReplies(), std::vector<std::string>{"/source 2 loadstatus 1 4 0 0"});

  loadStalledThenOpacity();
  ASSERT_TRUE(stalled_.waitUntilEntered());
  for (int frame = 0; frame < 3; ++frame) {
    OutputTimeStamp stamp;
    stamp.videoTimeScale = 1'000'000'000;
    stamp.videoRefreshPeriod = 16'666'667;
    stamp.rateScalar = 1.0;
    stamp.hostTimeNs = clock::nowNs();
    scene_->drawForOutputTime(stamp);
    ASSERT_TRUE(scene_->sceneRenderQueue().drain());
  }
  sayTo(*other_, "opacity 0.5");
  EXPECT_EQ(other_->opacity(), 0.5);
  // The start shows once its start frame is decoded (asked for by the frames pulled here).
  std::shared_ptr<DeviceState> state;
  ASSERT_TRUE(testing::waitUntil([&] {
    state = other_->updateForTime(clock::nowNs());
    return state && state->active;
  }, 60s));
  EXPECT_TRUE(state->texturesource.lock());
  int32_t waiting = 0;
  ASSERT_TRUE(router_->handlerQueue.sync([&] { waiting = handler_->loadsWaiting(); }));
  EXPECT_EQ(waiting, 1);
  EXPECT_NE(trackOneOpacity(), 0.25);
  EXPECT_TRUE(router_->takeReplies().empty());
  EXPECT_FALSE(stalled_.isOpen());  // all of the above while the file hung

  // Let go: the load is answered with the movie's status, then the message that waited runs.
  stalled_.open();
  EXPECT_EQ(waitForReplies(), std::vector<std::string>{"/source 1 loadstatus 3 4 0 0"});
  EXPECT_TRUE(testing::waitUntil([&] { return trackOneOpacity() == 0.25; }, 60s));
}

// A file given up by the loader (its bound passing; here the test gives it up, so that the other
// track's load races no short bound) is answered as unreachable; the message behind it runs after
// the answer; when the file system lets go, the thread left behind ends and what it made is
// dropped: the Scene holds only the sources it handed out.
TEST_F(SceneTrackLinkStallTest, AFileGivenUpIsAnsweredAsUnreachable) {
  linkWithBound(10min);
  sayTo(*other_, "file " + percentEncodeFragment(testing::movieFixtures().h264().string()) + " 0 0 1");
  EXPECT_EQ(router_->takeReplies(), std::vector<std::string>{"/source 2 loadstatus 1 4 0 0"});
  loadStalledThenOpacity();
  ASSERT_TRUE(stalled_.waitUntilEntered());
  ASSERT_TRUE(testing::waitUntil([&] { return link_->loader().giveUpRunningLoad(1); }, 60s));
  EXPECT_EQ(waitForReplies(), std::vector<std::string>{"/source 1 loadstatus 3 6 0 0"});
  EXPECT_TRUE(testing::waitUntil([&] { return trackOneOpacity() == 0.25; }, 60s));
  EXPECT_EQ(link_->loader().stuckCount(), 1u);
  EXPECT_TRUE(log_.contains("given up: answered as unreachable"));

  stalled_.open();
  ASSERT_TRUE(testing::waitUntil([&] { return link_->loader().stuckCount() == 0; }, 60s));
  EXPECT_TRUE(testing::waitUntil([&] { return log_.contains("returned after it was given up; dropped"); }, 60s));
  EXPECT_EQ(link_->sourceCount(), 2u);  // the movie and track 1's placeholder
  int32_t counted = 0;
  ASSERT_TRUE(scene_->sceneRenderQueue().sync([&] { counted = scene_->sceneData()->totalPlayerCount(); }));
  EXPECT_EQ(counted, 2);
}

TEST_F(SceneTrackLinkTest, IsfSourcePictureIsAStillImageOfTheScene) {
  say("mode 4");
  EXPECT_EQ(router_->takeReplies(), std::vector<std::string>{"/source 1 loadstatus 1 4 0 0"});
  auto source = handler_->videoForRef(1)->TextureSourceRef();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->subType(), TextureSourceSubType::kImage);
  EXPECT_EQ(source->loadStatus(), LoadStatus::kVideoOrImage);
}


// The picture of the newest frame rendered for a target time, read at its centre.
testing::RGBA8 centre(Scene& scene, GLContext& window, uint64_t targetNs) {
  OutputTimeStamp s;
  s.videoTimeScale = 1'000'000'000;
  s.videoRefreshPeriod = 16'666'667;
  s.rateScalar = 1.0;
  s.hostTimeNs = targetNs - 16'666'667;
  scene.drawForOutputTime(s);
  EXPECT_TRUE(scene.sceneRenderQueue().drain());
  std::shared_ptr<SceneView> view;
  for (const auto& v : scene.scvManager()->SceneViews())
    if (v->renderTimestamp() == targetNs) view = v;
  if (!view) return {0, 0, 0, 0};
  const auto& destination = view->destinationFBO();
  std::vector<uint8_t> p;
  {
    ScopedGLContext scope(window);
    p = testing::readTexture(destination->RenderTexture());
  }
  const size_t w = destination->Width();
  const size_t i = ((destination->Height() / 2) * w + w / 2) * 4;
  return {p[i], p[i + 1], p[i + 2], p[i + 3]};
}

// Renders frames until the centre shows `wanted` (true) or a failure guard runs out.
bool showsSoon(Scene& scene, GLContext& window, uint64_t& targetNs, const testing::RGBA8& wanted,
               testing::RGBA8* last = nullptr) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    targetNs += 16'666'667;
    const auto got = centre(scene, window, targetNs);
    if (last) *last = got;
    bool near = true;
    for (size_t c = 0; c < 4; ++c) near = near && std::abs(int(got[c]) - int(wanted[c])) <= 2;
    if (near) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

constexpr const char* kMagentaWhereBright = R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}, {"NAME": "gain", "TYPE": "float", "DEFAULT": 1.0}],
	"PASSES": [{"TARGET": "small", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2"}, {}]
}*/
void main() {
	if (PASSINDEX == 0) { gl_FragColor = vec4(gain, 0.0, gain, 1.0); return; }
	gl_FragColor = IMG_THIS_PIXEL(small) + IMG_THIS_PIXEL(inputImage) * 0.0;
}
)isf";

TEST_F(SceneTrackLinkTest, AnIsfEntryOnAPlayingClipChangesThePicture) {
  const std::string movie = testing::movieFixtures().h264().string();
  say("file " + percentEncodeFragment(movie) + " 0 0 1");
  say("tracknr 1");
  say("crossfadeassign 1");
  say("opacity 1");
  say("live_set tempo 97");
  uint64_t target = 2'000'000'000'000ull;
  const uint64_t start = target + 16'666'667;
  say("playing_slot_info 1 0 0 4 0 0 x x " + testing::timeTagText(start));
  // The clip shows (opaque, not magenta) before the chain is set.
  testing::RGBA8 before{};
  for (int i = 0; i < 2000 && before[3] != 255; ++i) {
    before = centre(*scene_, *window_, target += 16'666'667);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(before[3], 255);
  EXPECT_FALSE(before[0] > 240 && before[1] < 15 && before[2] > 240);

  const std::string shader = dir_.write("magenta.fs", kMagentaWhereBright).string();
  say("fx update_chain ISF:" + percentEncodeFragment(shader) + " k1");
  testing::RGBA8 last{};
  EXPECT_TRUE(showsSoon(*scene_, *window_, target, {255, 0, 255, 255}, &last))
      << int(last[0]) << "," << int(last[1]) << "," << int(last[2]);
  // A value reaches the shader; switched off, the clip shows again.
  say("fx update_parameter k1 gain 0.5 0 0");
  EXPECT_TRUE(showsSoon(*scene_, *window_, target, {128, 0, 128, 255}, &last))
      << int(last[0]) << "," << int(last[1]) << "," << int(last[2]);
  say("fx update_parameter k1 state 0 0 0");
  for (int i = 0; i < 3; ++i) last = centre(*scene_, *window_, target += 16'666'667);
  EXPECT_FALSE(last[0] == 128 && last[1] == 0 && last[2] == 128);
}

TEST_F(SceneTrackLinkTest, TheIsfSourcePictureThroughAnIsfGeneratorShowsTheGeneratorsPicture) {
  say("mode 4");
  say("tracknr 1");
  say("crossfadeassign 1");
  say("opacity 1");
  const std::string shader = dir_.write("gen.fs", R"isf(/*{"INPUTS": [], "CATEGORIES": ["Generator"]}*/
void main() { gl_FragColor = vec4(RENDERSIZE.x / 1280.0, 0.25, 0.75, 1.0); }
)isf").string();
  say("fx update_chain ISF:" + percentEncodeFragment(shader) + " gen");
  uint64_t target = 2'000'000'000'000ull;
  testing::RGBA8 last{};
  // The ISF-source picture is 640 x 360: RENDERSIZE.x / 1280 is one half.
  EXPECT_TRUE(showsSoon(*scene_, *window_, target, {128, 64, 191, 255}, &last))
      << int(last[0]) << "," << int(last[1]) << "," << int(last[2]);
}

}  // namespace
}  // namespace tolvane
