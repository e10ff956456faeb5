// Messages and frames of one track handler at the same time: the Handler Queue replaces the pool,
// the slot references, the clip-slot clock, the arrangement lists, the send levels and the frozen
// video while the render queue makes a record per frame. Run under ThreadSanitizer by
// `make tsan`: no data race, no use after free, and every record is whole.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "engine/playback/Handler.h"
#include "engine/playback/tests/PlaybackFakes.h"
#include "engine/platform/Clock.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

TEST(HandlerThreads, MessagesAndFramesTogether) {
  testing::LogCapture quiet;
  auto scene = std::make_shared<testing::FakeScene>();
  auto router = std::make_shared<testing::FakeRouter>();
  auto handler = std::make_shared<Handler>();
  handler->setDeviceNumber(3);
  handler->setThisDataConnection(router);
  handler->setSceneRef(scene);
  testing::TempDir dir;
  handler->setPictureFolder(dir.path().string());
  auto say = [&](const std::string& text) { handler->handleMessageFromPipe(*splitWords("/device3 " + text)); };
  say("opacity 1");
  say("live_set tempo 120");
  say("live_set playing 1");

  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  std::atomic<int> badFrames{0};
  std::thread render([&] {
    while (!done.load()) {
      auto d = handler->updateForTime(clock::nowNs());
      if (!d || !std::isfinite(d->currentposition) || d->opacity < 0.0f || d->opacity > 1.0f) badFrames.fetch_add(1);
      frames.fetch_add(1);
    }
  });
  std::thread names([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) handler->setSyphonStreamName("name" + std::to_string(i % 3));
  });
  while (frames.load() == 0) std::this_thread::yield();

  for (int round = 0; round < 60; ++round) {
    const std::string r = std::to_string(round % 5 + 1);
    say("mode 1");
    say("freezeOnStop " + std::to_string(round % 2));
    say("file a" + r + ".mov 0 0 " + r);
    say("file b" + r + ".mov 500 0 " + std::to_string(round % 5 + 2));
    say("playing_slot_info " + r + " 0 0 4 1 0 x x 0 0");
    say("sendcount " + std::to_string(round % 4 + 1));
    say("send 1 0.5");
    say("mode 0");
    say("note " + r + " 0");
    say(r + " loopinfo 0 100 1");
    say(r + " warpinfo 0 0 0 0 0 0 1000 1500");
    say("note " + r + " -1");
    say("arr start");
    say("arr 0 4 0 0 0 4 0 0 c" + r + ".mov 0 0");
    say("arr 4 8 1 0 4 4 0 4 c" + r + ".mov 0 1 0%200%204%202");
    say("arr done");
    say("live_set beat " + std::to_string(round % 8) + " 0 0");
    say("live_set loop " + std::to_string(round % 2));
    say("file clear 0 0 " + r);
    say("freezeOnStopRelease");
    if (round % 10 == 0) say("mode 4");
    if (round % 7 == 0) {
      say("tracknr " + std::to_string(round + 1));
      say("free");
    }
  }
  int seen = frames.load();
  while (frames.load() < seen + 2) std::this_thread::yield();
  done = true;
  render.join();
  names.join();
  EXPECT_EQ(badFrames.load(), 0);
}

}  // namespace
}  // namespace tolvane
