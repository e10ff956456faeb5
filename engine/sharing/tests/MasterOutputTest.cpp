// The engine's outputs received by a client with its own PipeWire connection, through the private
// test daemon, and by a second program: the master output and a track's output compared pixel for
// pixel with the picture the window shows (read from the window's own framebuffer), upright and
// flipped, and a rename that keeps the server's uuid. The test thread plays the display thread and
// drives every frame itself.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "engine/platform/OutputWindow.h"
#include "engine/playback/DeviceState.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/GlobalState.h"
#include "engine/scene/Scene.h"
#include "engine/sharing/PipeWireSharing.h"
#include "engine/sharing/SharedTextureServer.h"
#include "engine/sharing/tests/SharingTestSupport.h"
#include "engine/sources/TextureSourceImage.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::PixelSource;
using testing::RGBA8;
using namespace sharingtest;

constexpr int64_t kPeriodNs = 16'666'667;
// A failure guard: frames arrive within a few refreshes once the receiver is linked.
constexpr int kRefreshGuard = 3000;

class OneTrack : public TrackStateSource {
 public:
  std::shared_ptr<DeviceState> updateForTime(uint64_t) override {
    std::lock_guard lock(mutex_);
    return state_ ? std::make_shared<DeviceState>(*state_) : nullptr;
  }
  std::string description() const override { return "one track"; }
  void assignSceneRefToVideoSlots() override {}
  void setState(DeviceState s) {
    std::lock_guard lock(mutex_);
    state_ = std::move(s);
  }

 private:
  std::mutex mutex_;
  std::optional<DeviceState> state_;
};

class Router : public GlobalStateSource {
 public:
  std::shared_ptr<const GlobalState> updateForTime(uint64_t) override {
    std::lock_guard lock(mutex_);
    auto copy = std::make_shared<const GlobalState>(state_);
    state_.syphonNameChanged = false;
    state_.syphonDeleted = false;
    return copy;
  }
  template <typename F>
  void edit(F f) {
    std::lock_guard lock(mutex_);
    f(state_);
  }

 private:
  std::mutex mutex_;
  GlobalState state_;
};

class MasterOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testing::testContext(), nullptr) << "no GL";
    std::string whyNot;
    engineSide_ = PipeWireSharing::connect("Tolvane", &whyNot);
    viewer_ = PipeWireSharing::connect("Viewer", &whyNot);
    ASSERT_TRUE(engineSide_ && viewer_) << whyNot;
    recorder_ = std::make_unique<EventRecorder>(*viewer_);
    GLContext::clearCurrent();
    // The output window as the engine has it, of the render size: its framebuffer is the picture.
    window_ = OutputWindow::create("Tolvane", {kWidth, kHeight});
    ASSERT_NE(window_, nullptr);
    ASSERT_EQ(window_->drawableSize(), (IntSize{kWidth, kHeight}));
    scene_ = std::make_unique<Scene>(window_->context(), SizeD{kWidth, kHeight});
    ASSERT_TRUE(scene_->ok());
    // What the view drew, read back just before it is shown (the window context is current).
    scene_->setWindowOverlay([this] {
      std::vector<uint8_t> bottomUp(static_cast<size_t>(kWidth) * kHeight * 4);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
      std::lock_guard lock(windowMutex_);
      windowPicture_ = rowsReversed(bottomUp, kWidth);
    });
    scene_->setSceneRenderSizeTo({kWidth, kHeight}, {kWidth, kHeight});
    router_ = std::make_shared<Router>();
    scene_->setGlobalStateSource(router_);
    scene_->setSyphonServerFactory(makeSharedTextureServerFactory(engineSide_));
    track_ = std::make_shared<OneTrack>();
    ASSERT_TRUE(scene_->registerHandler(track_));
  }
  void TearDown() override {
    scene_.reset();
    if (window_) {
      ScopedGLContext scope(window_->context());
      clip_.reset();
      image_.reset();
    }
    window_.reset();
    recorder_.reset();
  }

  static std::vector<uint8_t> rowsReversed(const std::vector<uint8_t>& rows, int width) {
    const size_t row = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> reversed(rows.size());
    for (size_t from = 0, to = rows.size() - row; from < rows.size(); from += row, to -= row)
      std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(from), row, reversed.begin() + static_cast<std::ptrdiff_t>(to));
    return reversed;
  }

  void refresh() {
    OutputTimeStamp s;
    s.videoTimeScale = 1'000'000'000;
    s.videoRefreshPeriod = kPeriodNs;
    s.rateScalar = 1.0;
    s.hostTimeNs = host_;
    host_ += kPeriodNs;
    scene_->drawForOutputTime(s);
    ASSERT_TRUE(scene_->sceneRenderQueue().drain());
  }

  // The top half red, the bottom half blue, a green column on the left: orientation shows both ways.
  std::shared_ptr<PixelSource> makeClip() {
    std::vector<RGBA8> texels;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        texels.push_back(x == 0 ? RGBA8{0, 255, 0, 255} : y < 2 ? RGBA8{255, 0, 0, 255} : RGBA8{0, 0, 255, 255});
    ScopedGLContext scope(window_->context());
    clip_ = std::make_shared<PixelSource>(4, 4, texels);
    // Drawn as decoded pictures are: its first row at the top of the picture.
    clip_->setFlipVertical(true);
    return clip_;
  }

  // A still image file of the render size, as a user's clip: blue with a red block in its top-left
  // corner, so that a picture turned over either way differs. Written as a PPM, top row first.
  std::shared_ptr<TextureSourceImage> makeImageClip() {
    std::string ppm = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        ppm += x < kWidth / 4 && y < kHeight / 4 ? std::string("\xff\x00\x00", 3) : std::string("\x00\x00\xff", 3);
    const auto file = files_.write("clip.ppm", ppm);
    ScopedGLContext scope(window_->context());
    image_ = std::make_shared<TextureSourceImage>(file, &window_->context());
    return image_;
  }

  SharedServerInfo serverNamed(const std::string& name) {
    SharedServerInfo found;
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          for (const auto& s : viewer_->servers())
            if (s.name == name) {
              found = s;
              return true;
            }
          return false;
        },
        std::chrono::seconds(30)));
    return found;
  }

  // Refreshes until the receiver holds a frame of the wanted size newer than `after`.
  bool refreshUntilFrame(SharedFrameReceiver& receiver, uint64_t after, SharedFrame& frame, int width, int height) {
    for (int i = 0; i < kRefreshGuard; ++i) {
      refresh();
      if (receiver.newFrame(after, frame) && frame.width == width && frame.height == height) return true;
    }
    return false;
  }

  // The window's picture as last shown, top row first.
  std::vector<uint8_t> shownPicture() {
    std::lock_guard lock(windowMutex_);
    return windowPicture_;
  }

  // Refreshes until the peer program has written its frame and ended; the frame, empty when the
  // peer failed.
  std::vector<uint8_t> refreshUntilPeerDone(pid_t peer, const std::filesystem::path& file) {
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      refresh();
      if (::waitpid(peer, &status, WNOHANG) == peer) break;
    }
    if (status == -1) killProducer(peer);
    if (status != 0) return {};
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  static constexpr int kWidth = 32;
  static constexpr int kHeight = 16;
  testing::TempDir files_;
  std::shared_ptr<PipeWireSharing> engineSide_;
  std::shared_ptr<PipeWireSharing> viewer_;
  std::unique_ptr<EventRecorder> recorder_;
  std::unique_ptr<OutputWindow> window_;
  std::mutex windowMutex_;
  std::vector<uint8_t> windowPicture_;
  std::unique_ptr<Scene> scene_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<OneTrack> track_;
  std::shared_ptr<PixelSource> clip_;
  std::shared_ptr<TextureSourceImage> image_;
  uint64_t host_ = 1'000'000'000;
};

DeviceState playing(const std::shared_ptr<TextureSource>& source) {
  DeviceState s;
  s.active = true;
  s.opacity = 1.0f;
  s.trackNR = 0;
  s.crossfadeAssign = CrossfadeSide::kNone;
  s.texturesource = source;
  s.activeChanged = true;
  return s;
}

TEST_F(MasterOutputTest, AReceiverGetsTheShownPicturePixelForPixelTheRightWayUp) {
  track_->setState(playing(makeClip()));
  router_->edit([](GlobalState& s) {
    s.syphonOutput = true;
    s.syphonName = "Main";
  });
  refresh();
  const SharedServerInfo info = serverNamed("Main");
  EXPECT_EQ(info.appName, "Tolvane");
  auto receiver = viewer_->receive(info);
  ASSERT_TRUE(receiver);
  SharedFrame frame;
  ASSERT_TRUE(refreshUntilFrame(*receiver, 0, frame, kWidth, kHeight));
  // A few frames later the picture has settled: what arrives is what the window shows.
  for (int i = 0; i < 3; ++i) refresh();
  ASSERT_TRUE(refreshUntilFrame(*receiver, frame.sequence, frame, kWidth, kHeight));
  // The picture no longer changes: every frame is the one the window shows (in colour: the
  // window's framebuffer keeps no alpha).
  const auto shown = shownPicture();
  ASSERT_EQ(frame.rgba.size(), shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    if (i % 4 != 3) {
      ASSERT_EQ(frame.rgba[i], shown[i]) << "pixel " << i / 4 << " of the window's";
    }
  }
  // The square clip fits the middle of the wide frame: its left column green, the rest of its top
  // half red and of its bottom half blue; black beside it.
  auto at = [&](int x, int y) {
    const size_t i = (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 4;
    return RGBA8{frame.rgba[i], frame.rgba[i + 1], frame.rgba[i + 2], frame.rgba[i + 3]};
  };
  const int left = (kWidth - kHeight) / 2;
  EXPECT_EQ(at(left + 1, 0), (RGBA8{0, 255, 0, 255}));
  EXPECT_EQ(at(left + 1, kHeight - 1), (RGBA8{0, 255, 0, 255}));
  EXPECT_EQ(at(left + kHeight - 2, 1), (RGBA8{255, 0, 0, 255}));
  EXPECT_EQ(at(left + kHeight - 2, kHeight - 2), (RGBA8{0, 0, 255, 255}));
  EXPECT_EQ(at(0, 0), (RGBA8{0, 0, 0, 0}));
}

// A second program linked to the master output, or to a track's output, receives exactly what the
// window shows, its top row first as video frames have it; "flipped" turns the picture over. The
// clip is an image file of the window's size with a mark in its top-left corner.
TEST_F(MasterOutputTest, APeerProgramSeesWhatTheWindowShows) {
  struct Case {
    bool master;
    bool flipped;
  };
  const Case cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  DeviceState state = playing(makeImageClip());
  ASSERT_TRUE(image_->isReadyToDraw());
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.master ? "master output" : "track output") + (c.flipped ? ", flipped" : ""));
    const std::string name = "Out " + std::to_string(++run);
    DeviceState s = state;
    s.syphonOutput = !c.master;
    s.syphonFlipped = c.flipped;
    s.syphonName = name;
    s.syphonDeleted = false;
    track_->setState(s);
    router_->edit([&](GlobalState& g) {
      g.syphonOutput = c.master;
      g.syphonName = name;
      g.syphonFlipped = c.flipped;
      g.syphonNameChanged = true;
    });
    const auto file = files_ / ("frame" + std::to_string(run));
    const pid_t peer = startReceiver(name, kWidth, kHeight, file.string());
    ASSERT_GT(peer, 0);
    const auto received = refreshUntilPeerDone(peer, file);
    ASSERT_EQ(received.size(), static_cast<size_t>(kWidth) * kHeight * 4) << "the peer received no frame";
    const auto shown = shownPicture();
    ASSERT_EQ(shown.size(), received.size());
    // The window shows the image upright: its mark top left.
    EXPECT_EQ((RGBA8{shown[0], shown[1], shown[2], shown[3]}), (RGBA8{255, 0, 0, 255}));
    EXPECT_EQ(received, c.flipped ? rowsReversed(shown, kWidth) : shown);
    // This output goes before the next one starts.
    s.syphonOutput = false;
    s.syphonDeleted = true;
    track_->setState(s);
    router_->edit([](GlobalState& g) {
      g.syphonOutput = false;
      g.syphonDeleted = true;
    });
    refresh();
  }
}

TEST_F(MasterOutputTest, ATrackServerRenamedWhileStreamingKeepsItsUuidAndItsReceiver) {
  DeviceState s = playing(makeClip());
  s.syphonOutput = true;
  s.syphonName = "Drums";
  track_->setState(s);
  refresh();
  const SharedServerInfo info = serverNamed("Drums");
  auto receiver = viewer_->receive(info);
  ASSERT_TRUE(receiver);
  SharedFrame frame;
  ASSERT_TRUE(refreshUntilFrame(*receiver, 0, frame, 4, 4));
  // The clip as its texels lie (top row first), unscaled.
  EXPECT_EQ((RGBA8{frame.rgba[0], frame.rgba[1], frame.rgba[2], frame.rgba[3]}), (RGBA8{0, 255, 0, 255}));
  EXPECT_EQ((RGBA8{frame.rgba[4], frame.rgba[5], frame.rgba[6], frame.rgba[7]}), (RGBA8{255, 0, 0, 255}));
  EXPECT_EQ((RGBA8{frame.rgba[60], frame.rgba[61], frame.rgba[62], frame.rgba[63]}), (RGBA8{0, 0, 255, 255}));

  s.syphonName = "Percussion";
  s.syphonNameChanged = true;
  track_->setState(s);
  refresh();
  s.syphonNameChanged = false;
  track_->setState(s);
  const SharedServerInfo renamed = serverNamed("Percussion");
  EXPECT_EQ(renamed.uuid, info.uuid);
  EXPECT_EQ(renamed.key, info.key);
  bool updated = false;
  for (const auto& e : recorder_->events())
    if (e.event == DirectoryEvent::kUpdate && e.server.uuid == info.uuid && e.server.name == "Percussion")
      updated = true;
  EXPECT_TRUE(updated);
  ASSERT_TRUE(refreshUntilFrame(*receiver, frame.sequence, frame, 4, 4));
  EXPECT_TRUE(receiver->isValid());
}

}  // namespace
}  // namespace tolvane
