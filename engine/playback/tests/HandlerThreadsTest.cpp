// Messages and frames of one track handler at the same time: the Handler Queue replaces the pool,
// the slot references, the clip-slot clock, the arrangement lists, the send levels and the frozen
// video while the render queue makes a record per frame. Run under ThreadSanitizer by
// `make tsan`: no data race, no use after free, and every record is whole. Mode changes and starts
// racing frames never leave the track on another slot than the one the messages started.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  testing::TempDir dir;
  auto handler = testing::makeTrackHandler(3, scene, router, dir.path().string());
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

// Rounds of: an arrangement playing, then "mode 1" and a clip slot started, or "mode 0" and a
// drum pad started (pads that end by themselves in between), while another thread makes frames
// as fast as it can. After each start, once frames made after it have run: the started slot's
// start frame was shown, every later frame shows that slot's clip (its place in the file: slot n
// starts n * 10 s in), and the track's active slot is that slot.
TEST(HandlerThreads, ModeChangesAndStartsRacingFramesNeverShowAnotherSlot) {
  testing::LogCapture quiet;
  auto scene = std::make_shared<testing::FakeScene>();
  auto router = std::make_shared<testing::FakeRouter>();
  testing::TempDir dir;
  auto handler = testing::makeTrackHandler(3, scene, router, dir.path().string());
  auto say = [&](const std::string& text) { handler->handleMessageFromPipe(*splitWords("/device3 " + text)); };
  auto tagNow = [] { return testing::timeTagText(clock::nowNs()); };
  say("opacity 1");
  say("live_set tempo 120");
  say("live_set playing 1");
  for (int n = 1; n <= 5; ++n) say("file s" + std::to_string(n) + ".mov " + std::to_string(n * 10000) + " 0 " + std::to_string(n));

  struct Shown {
    bool active = false;
    double positionMs = 0.0;
  };
  std::mutex shownMutex;
  std::vector<Shown> shown;  // every frame's record, in order
  std::atomic<bool> done{false};
  std::atomic<size_t> frames{0};
  std::thread render([&] {
    while (!done.load()) {
      auto d = handler->updateForTime(clock::nowNs());
      {
        std::lock_guard lock(shownMutex);
        shown.push_back({d->active, d->currentposition});
      }
      frames.fetch_add(1);
    }
  });
  auto waitFrames = [&](size_t count) {
    const size_t target = frames.load() + count;
    while (frames.load() < target) std::this_thread::yield();
  };

  int wrong = 0;
  for (int round = 0; round < 120 && wrong == 0; ++round) {
    const int n = round % 4 + 2;
    const double startMs = n * 10000.0;
    say("arr start");
    say("arr 0 100000 0 0 0 100000 900 0 arrangement.mov 0 0");
    say("arr done");
    say("live_set beat 1 " + tagNow());
    waitFrames(2);  // frames in the arrangement
    const bool drum = round % 3 == 2;
    if (drum) {
      say("mode 0");
      say("1 endtime 1");  // pad 1 ends at once when it plays
      say("note 1 0");
      waitFrames(2);
      say("note " + std::to_string(n) + " " + std::to_string(static_cast<int>(startMs)));
    } else {
      say("mode 1");
      say("playing_slot_info " + std::to_string(n) + " 0 0 4 0 0 x x " + tagNow());
    }
    const size_t after = frames.load() + 1;  // frames from here on started after the start
    waitFrames(4);
    std::vector<Shown> seen;
    {
      std::lock_guard lock(shownMutex);
      seen.assign(shown.begin() + static_cast<ptrdiff_t>(after), shown.end());
    }
    const bool startShown = !handler->videoForRef(n)->didJustStart();
    bool allOnSlot = true;
    for (const Shown& s : seen)
      allOnSlot = allOnSlot && s.active && s.positionMs >= startMs && s.positionMs < startMs + 10000.0;
    const bool activeSlot = handler->activeSlotRef() == n - 1;
    if (!startShown || !allOnSlot || !activeSlot) {
      ++wrong;
      ADD_FAILURE() << "round " << round << (drum ? " (pad " : " (clip slot ") << n << "): start frame shown "
                    << startShown << ", every later frame on the slot " << allOnSlot << ", active slot "
                    << handler->activeSlotRef();
    }
  }
  done = true;
  render.join();
}

}  // namespace
}  // namespace tolvane
