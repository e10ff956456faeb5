// Clip loads as the devices meet them: the engine's router and 64 track handlers on real pipes
// (wired as Engine wires them), the real Scene with its link and loader behind them; the device
// reads the replies byte for byte. The link's file work is the test's where the file system must
// misbehave on cue: a load that hangs until the test lets it go (a network mount that does not
// answer), or a path swapped for a FIFO right after its check (the rename race).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "engine/app/Engine.h"
#include "engine/hostlink/tests/FakeDevice.h"
#include "engine/platform/Clock.h"
#include "engine/scene/Scene.h"
#include "engine/scene/SceneTrackLink.h"
#include "engine/scene/tests/SceneFixtures.h"
#include "engine/sources/TextureSourcePlayers.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;

// The link's file work: SceneData::loadSource, except for addresses the test marks.
// - "stalled" in the name: waits at the gate until the test opens it (counted as entered);
// - "swapped" in the name: the file is checked and opened, then a FIFO is renamed over its path
//   before anything else reads it (what a rename race does between two opens of a path).
class TestFiles {
 public:
  SourceLoader::FileWork work() {
    return [this](const std::string& address, const MediaTime& seekTo) {
      if (address.find("stalled") != std::string::npos) {
        std::unique_lock lock(mutex_);
        ++entered_;
        gate_.wait(lock, [&] { return open_; });
      }
      if (address.find("swapped") != std::string::npos) {
        std::shared_ptr<const MediaFile> checked = MediaFile::open(address);
        const std::string fifo = address + ".fifo";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(::rename(fifo.c_str(), address.c_str()), 0);
        return SceneData::loadOpenedSource(address, std::move(checked), seekTo);
      }
      return SceneData::loadSource(address, seekTo);
    };
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    gate_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable gate_;
  int entered_ = 0;
  bool open_ = false;
};

class TrackLoadsPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testing::testContext(), nullptr) << "no GL";
    GLContext::clearCurrent();
    window_ = GLContext::create("test window");
    ASSERT_NE(window_, nullptr);
    scene_ = std::make_unique<Scene>(*window_, SizeD{8, 8});
    ASSERT_TRUE(scene_->ok());
    // The bound is a failure guard here; the test gives hanging loads up itself.
    link_ = std::make_shared<SceneTrackLink>(*scene_, SourceLoader::Limits{.timeout = 10min}, files_.work());
    engine_ = std::make_unique<Engine>(loop_, PipePaths::inFolder(dir_.path()));
    ASSERT_TRUE(engine_->ok());
    engine_->setHandlerScene(link_);
    loopThread_ = std::thread([this] { loop_.run(); });
    engine_->start();
    ASSERT_TRUE(testing::waitUntil([&] { return engine_->connection().pipe().isReading(); }));
    device_ = std::make_unique<FakeDevice>(PipePaths::inFolder(dir_.path()));
  }
  void TearDown() override {
    files_.open();
    if (link_) {
      EXPECT_TRUE(testing::waitUntil([&] { return link_->loader().stuckCount() == 0; }, 60s));
    }
    loop_.quit(0);
    if (loopThread_.joinable()) loopThread_.join();
    device_.reset();
    engine_.reset();
    link_.reset();
    scene_.reset();
    window_.reset();
  }

  static std::string fileMessage(int track, const std::filesystem::path& path, int ref) {
    return "/device" + std::to_string(track) + " file " + percentEncodeFragment(path.string()) + " 0 0 " +
           std::to_string(ref);
  }
  // Reads replies until every track named has sent `count` "/source <track> loadstatus" replies
  // (kept in `got`, per track); false when the wait runs out. Other replies are skipped.
  bool readLoadReplies(std::map<int, std::vector<std::string>>& got, const std::map<int, size_t>& count) {
    auto done = [&] {
      for (const auto& [track, n] : count)
        if (got[track].size() < n) return false;
      return true;
    };
    while (!done()) {
      auto replies = device_->readMessages(1, 60s);
      if (replies.empty()) return false;
      for (const auto& [track, n] : count) {
        if (replies[0].starts_with("/source " + std::to_string(track) + " loadstatus "))
          got[track].push_back(replies[0]);
      }
    }
    return true;
  }
  Handler& track(int number) { return *engine_->handlers()[static_cast<size_t>(number - 1)]; }
  std::shared_ptr<TextureSource> sourceOf(int number, int ref) {
    std::shared_ptr<Video> video = track(number).videoForRef(ref);
    std::shared_ptr<ClipSource> clip = video ? video->TextureSourceRef() : nullptr;
    return clip ? clip->textureSource() : nullptr;
  }
  // The track's frame at a time shows its clip (the start's first picture decoded).
  bool showsAFrame(int number) {
    return testing::waitUntil([&] {
      auto state = track(number).updateForTime(clock::nowNs());
      return state && state->active && state->texturesource.lock();
    }, 60s);
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  TestFiles files_;
  std::unique_ptr<GLContext> window_;
  std::unique_ptr<Scene> scene_;
  std::shared_ptr<SceneTrackLink> link_;
  MainLoop loop_;
  std::unique_ptr<Engine> engine_;
  std::thread loopThread_;
  std::unique_ptr<FakeDevice> device_;
};

// The rename race made certain: each clip's path names a FIFO from right after its check on. Each
// load answers the status its file has (the same file loaded untouched on another track answers
// the same words), nothing hangs, and the player reads the file that was checked: its frames are
// there, and the movie plays.
TEST_F(TrackLoadsPipeTest, AClipSwappedForAFifoAfterItsCheckLoadsAsTheFileThatWasChecked) {
  const auto& scenes = testing::sceneFixtures();
  const auto& movies = testing::movieFixtures();
  struct Case {
    std::filesystem::path fixture;
    TextureSourceSubType kind;
  };
  auto swappedPath = [&](size_t i, const std::filesystem::path& fixture) {
    return dir_ / ("swapped-" + std::to_string(i) + fixture.extension().string());
  };
  const Case cases[] = {
      {movies.h264(), TextureSourceSubType::kAVF},     // player made on the render queue
      {movies.prores422(), TextureSourceSubType::kVT},  // the same, single-sample decoding
      {scenes.hap, TextureSourceSubType::kHap},         // made on the loader
      {scenes.png, TextureSourceSubType::kImage},       // made on the loader
  };
  std::map<int, size_t> count;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const int swappedTrack = 3 + static_cast<int>(i);
    const auto swapped = swappedPath(i, cases[i].fixture);
    std::filesystem::copy_file(cases[i].fixture, swapped);
    device_->sendMessage(fileMessage(swappedTrack, swapped, 1));
    device_->sendMessage(fileMessage(swappedTrack + 20, cases[i].fixture, 1));
    count[swappedTrack] = 1;
    count[swappedTrack + 20] = 1;
  }
  std::map<int, std::vector<std::string>> got;
  ASSERT_TRUE(readLoadReplies(got, count));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].fixture.filename().string());
    const int swappedTrack = 3 + static_cast<int>(i);
    const std::string untouched = got[swappedTrack + 20][0];
    EXPECT_EQ(got[swappedTrack][0], "/source " + std::to_string(swappedTrack) +
                                        untouched.substr(untouched.find(" loadstatus ")));
    // The path is a FIFO by now; the player has what it needs all the same.
    struct stat st {};
    ASSERT_EQ(::stat(swappedPath(i, cases[i].fixture).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::shared_ptr<TextureSource> source = sourceOf(swappedTrack, 1);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->subType(), cases[i].kind);
    // Players hold the start's frames once decoded (a Hap source turns ready at its first
    // playhead decode); a still image is ready once decoded.
    if (auto* players = dynamic_cast<TextureSourcePlayers*>(source.get())) {
      EXPECT_TRUE(testing::waitUntil([&] { return players->frameInMemoryForTime(MediaTime::zero()); }, 60s));
    } else {
      EXPECT_TRUE(source->isReadyToDraw());
    }
  }
  // The movie made on the render queue plays from the file it was handed.
  const uint64_t t0 = clock::nowNs();
  device_->sendMessage("/device3 tracknr 1");
  device_->sendMessage("/device3 opacity 1");
  device_->sendMessage("/device3 playing_slot_info 1 0 0 4 0 0 x x " + testing::timeTagText(t0));
  EXPECT_TRUE(showsAFrame(3));
}

// One track's load hangs in the file system; another track's clip is answered meanwhile (its own
// loader lane), and the hanging track's later message waits for its load, which is answered with
// its file's status once the file system lets go.
TEST_F(TrackLoadsPipeTest, AHangingLoadOnOneTrackHoldsNoOtherTracksLoad) {
  const auto stalled = dir_ / "stalled.mov";
  std::filesystem::copy_file(testing::movieFixtures().h264(), stalled);
  device_->sendMessage(fileMessage(1, stalled, 1));
  device_->sendMessage("/device1 opacity 0.25");
  ASSERT_TRUE(testing::waitUntil([&] { return files_.entered() == 1; }, 60s));
  device_->sendMessage(fileMessage(2, testing::movieFixtures().h264(), 1));
  std::map<int, std::vector<std::string>> got;
  ASSERT_TRUE(readLoadReplies(got, {{2, 1}}));
  EXPECT_EQ(got[2], std::vector<std::string>{"/source 2 loadstatus 1 4 0 0"});
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(files_.entered(), 1);       // still hanging
  EXPECT_NE(track(1).opacity(), 0.25);  // the message behind the load waits for it

  files_.open();
  ASSERT_TRUE(readLoadReplies(got, {{1, 1}}));
  EXPECT_EQ(got[1], std::vector<std::string>{"/source 1 loadstatus 1 4 0 0"});
  EXPECT_TRUE(testing::waitUntil([&] { return track(1).opacity() == 0.25; }, 60s));
}

// More hanging loads on one track than the loader used to allow for the whole engine: the track's
// hanging loads are given up (answered 6, unreachable) until its own bound refuses the next at
// once, and another track still loads its clip.
TEST_F(TrackLoadsPipeTest, MoreHangingLoadsOnOneTrackThanItsBoundLeaveOtherTracksLoading) {
  const size_t bound = link_->loader().limits().maxStuck;
  const int loads = static_cast<int>(bound) + 1;
  for (int ref = 1; ref <= loads; ++ref) {
    const auto stalled = dir_ / ("stalled-" + std::to_string(ref) + ".mov");
    std::filesystem::copy_file(testing::movieFixtures().h264(), stalled);
    device_->sendMessage(fileMessage(1, stalled, ref));
  }
  for (int given = 1; given <= static_cast<int>(bound); ++given)
    ASSERT_TRUE(testing::waitUntil([&] { return files_.entered() == given && link_->loader().giveUpRunningLoad(1); },
                                   60s));
  std::map<int, std::vector<std::string>> got;
  ASSERT_TRUE(readLoadReplies(got, {{1, static_cast<size_t>(loads)}}));
  for (int ref = 1; ref <= loads; ++ref)
    EXPECT_EQ(got[1][static_cast<size_t>(ref - 1)], "/source 1 loadstatus " + std::to_string(ref) + " 6 0 0");
  EXPECT_EQ(files_.entered(), static_cast<int>(bound));  // the last was refused without a thread
  EXPECT_EQ(link_->loader().stuckCount(1), bound);
  EXPECT_TRUE(log_.contains("earlier loads still hang in the file system"));

  device_->sendMessage(fileMessage(2, testing::movieFixtures().h264(), 1));
  ASSERT_TRUE(readLoadReplies(got, {{2, 1}}));
  EXPECT_EQ(got[2], std::vector<std::string>{"/source 2 loadstatus 1 4 0 0"});
  EXPECT_EQ(link_->loader().stuckCount(2), 0u);
}

}  // namespace
}  // namespace tolvane
