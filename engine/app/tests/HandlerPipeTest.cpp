// The engine's 64 track handlers on real pipes, with a fake Scene (the program has none yet):
// the devices' messages go in through the pipe and the router, the replies come back through the
// pipe byte for byte, and the test drives the frames directly with chosen frame times.

#include <gtest/gtest.h>

#include <thread>

#include "engine/app/Engine.h"
#include "engine/hostlink/tests/FakeDevice.h"
#include "engine/playback/tests/PlaybackFakes.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;

// Frame times here are in nanoseconds, so kMs is one millisecond and t0 + 250 * kMs is 250 ms
// after t0.
constexpr uint64_t kMs = 1'000'000;

class HandlerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<Engine>(loop, PipePaths::inFolder(dir.path()));
    ASSERT_TRUE(engine->ok());
    engine->setHandlerScene(scene);
    loopThread = std::thread([this] { loop.run(); });
    engine->start();
    ASSERT_TRUE(testing::waitUntil([&] { return engine->connection().pipe().isReading(); }));
    // Made only once the engine's side of the pipe is reading, so the device's first messages find
    // a reader.
    device = std::make_unique<FakeDevice>(PipePaths::inFolder(dir.path()));
  }
  void TearDown() override {
    // Stops and joins the loop thread before the members are destroyed (device first, then
    // engine), so the loop no longer runs while they go away.
    loop.quit(0);
    loopThread.join();
  }
  // Sends the messages, then waits until all were handled; returns the "/source" replies they
  // caused, in order. The marker is a message to track 64 whose reply names a new address each
  // time, so that it cannot be confused with an announcement or an earlier answer.
  std::vector<std::string> say(std::initializer_list<std::string> messages) {
    for (const auto& m : messages) device->sendMessage(m);
    const std::string marker = "CAMERA:///marker" + std::to_string(++markers_);
    device->sendMessage("/device64 captureInfo " + marker);
    std::vector<std::string> replies;
    for (;;) {
      // One message at a time, up to 60 s each; an empty result means none came in that time.
      auto got = device->readMessages(1, 60s);
      if (got.empty()) {
        ADD_FAILURE() << "no answer to the marker";
        return replies;
      }
      // Replies that are not "/source" are dropped. The marker's reply ends the wait, which relies
      // on the messages being handled in the order they were sent.
      if (got[0].starts_with("/source 64 capturestatus")) return replies;
      if (got[0].starts_with("/source")) replies.push_back(got[0]);
    }
  }
  // Devices are numbered from 1, so track(7) is handlers()[6].
  Handler& track(int device) { return *engine->handlers()[static_cast<size_t>(device - 1)]; }

  testing::LogCapture log;
  testing::TempDir dir;
  MainLoop loop;
  // Shared with the engine through setHandlerScene. The tests set its next* fields before a load
  // to choose what that load reports.
  std::shared_ptr<testing::FakeScene> scene = std::make_shared<testing::FakeScene>();
  std::unique_ptr<Engine> engine;
  std::thread loopThread;
  std::unique_ptr<FakeDevice> device;
  // Numbers the markers, so their addresses read marker1, marker2 and so on.
  int markers_ = 0;
};

TEST_F(HandlerPipeTest, LoadsAnswerAndTheKeyTableFallsThrough) {
  EXPECT_EQ(say({"/device7 file clip.mov 0 0 3"}), std::vector<std::string>{"/source 7 loadstatus 3 0 0 0"});
  EXPECT_TRUE(say({"/device7 file clip.mov 0 0 3"}).empty());  // the same file again
  scene->nextStatus = LoadStatus::kUnreachable;
  scene->nextKind = TextureSourceSubType::kDummy;
  EXPECT_EQ(say({"/device7 file missing.mov 0 0 4"}), std::vector<std::string>{"/source 7 loadstatus 4 6 0 0"});
  scene->nextStatus = LoadStatus::kVideoOrImage;
  scene->nextKind = TextureSourceSubType::kHap;
  scene->nextAlpha = true;
  EXPECT_EQ(say({"/device12 file%20name 1 2 3 4"}), std::vector<std::string>{});  // no key: ref "file%20name"
  // The ref comes first here, and the file name keeps its blank, as videoForRef(5)->filename()
  // shows below.
  EXPECT_EQ(say({"/device12 5 file /tmp/with blanks.mov 250"}),
            std::vector<std::string>{"/source 12 loadstatus 5 4 1 1"});
  ASSERT_TRUE(track(12).videoForRef(5));
  EXPECT_EQ(track(12).videoForRef(5)->filename(), "/tmp/with blanks.mov");
  // The second message has a word too many. It is logged with 0.25 taken as the method, and the
  // opacity keeps 0.5.
  say({"/device7 opacity 0.5", "/device7 opacity 0.25 1"});
  EXPECT_DOUBLE_EQ(track(7).opacity(), 0.5);
  EXPECT_TRUE(log.contains("handler: method 0.25 not implemented or incorrect call, full message: /device7 opacity 0.25 1"));
  EXPECT_TRUE(log.contains("handler: method 1 not implemented or incorrect call, full message: /device12 file%20name 1 2 3 4"));
}

TEST_F(HandlerPipeTest, TrackNumberRegistersWithTheSceneOnce) {
  // A negative number and a second number in between still leave a single registration with the
  // scene.
  say({"/device9 tracknr 4", "/device9 tracknr -1", "/device9 tracknr 5"});
  EXPECT_EQ(scene->registerCalls, 1);
  ASSERT_EQ(scene->tracks.size(), 1u);
  say({"/device9 free"});
  EXPECT_TRUE(scene->tracks.empty());
}

TEST_F(HandlerPipeTest, ClipSlotPositionsFollowTheStart) {
  const uint64_t t0 = 5'000'000'000'000ull;
  say({"/device7 opacity 1", "/device7 file clip.mov 2000 0 2", "/global live_set tempo 120",
       "/device7 playing_slot_info 2 0 0 4 0 0 x x " + testing::timeTagText(t0)});
  Handler& h = track(7);
  // At t0 the position is the 2000 that the file message gave. 250 ms and 1000 ms later it has
  // moved on by 250 and by 1000.
  EXPECT_DOUBLE_EQ(h.updateForTime(t0)->currentposition, 2000.0);
  EXPECT_NEAR(h.updateForTime(t0 + 250 * kMs)->currentposition, 2250.0, 1e-6);
  EXPECT_NEAR(h.updateForTime(t0 + 1000 * kMs)->currentposition, 3000.0, 1e-6);
}

TEST_F(HandlerPipeTest, ArrangementPreloadEventsThroughTheRouter) {
  const uint64_t t0 = 5'000'000'000'000ull;
  say({"/device8 opacity 1", "/device8 arr start", "/device8 arr 0 4 0 0 0 4 0 0 a.mov 0 0",
       "/device8 arr 4.5 8 0 0 0 3.5 10 14 a.mov 0 0", "/device8 arr done", "/global live_set tempo 120",
       "/global live_set playing 1", "/global live_set beat 2 " + testing::timeTagText(t0)});
  Handler& h = track(8);
  auto source = h.videoSlot(0)->TextureSourceRef();
  ASSERT_TRUE(source);
  auto* fake = dynamic_cast<testing::FakeClipSource*>(source.get());
  ASSERT_TRUE(fake);
  EXPECT_TRUE(h.updateForTime(t0)->active);
  // At 120 beats a minute a beat lasts 500 ms. So 700 ms after beat 2 is beat 3.4, with no frame
  // in the clip source yet. 800 ms after it is beat 3.6, after which the source holds one frame at
  // 6000/600, that is 10 s.
  h.updateForTime(t0 + 700 * kMs);
  EXPECT_TRUE(fake->frames.empty());
  h.updateForTime(t0 + 800 * kMs);  // beat 3.6
  ASSERT_EQ(fake->frames.size(), 1u);
  EXPECT_EQ(fake->frames[0].second, MediaTime::make(6000, 600));
}

TEST_F(HandlerPipeTest, ServerListAnswersSyphonInfo) {
  // An address that is not available is answered with a list that holds only the "No Syphon Server
  // Available" entry, with 0 selected.
  EXPECT_EQ(say({"/device3 syphonInfo SYPHON:///gone%20(not%20available)&App"}),
            (std::vector<std::string>{
                "/source 3 syphonservers start ",
                "/source 3 syphonservers No%20Syphon%20Server%20Available noid 0 ",
                "/source 3 syphonservers end ",
                "/source 3 syphonservers select 0 ",
            }));
  // The scene was asked for the address with "%20(not%20available)" dropped and "&" written as
  // ";".
  EXPECT_EQ(scene->requests[scene->requests.size() - 2].first, "SYPHON:///gone;App");
}

}  // namespace
}  // namespace tolvane
