// The hand-overs between the Handler Queue (messages) and the render queue (frames): the render
// side must always see whole values and never wait for the message side, except for the warp
// tables' short locks. Run under ThreadSanitizer by `make tsan`.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "engine/playback/ClipSlotPlayback.h"
#include "engine/playback/Video.h"
#include "engine/playback/WarpMarkers.h"
#include "engine/playback/tests/PlaybackFakes.h"
#include "engine/platform/Clock.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr int kRounds = 2000;

// Runs frame() on a render thread while messages() runs here; both overlap for certain.
template <typename Frame, typename Messages>
void overlap(Frame frame, Messages messages) {
  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  std::thread render([&] {
    while (!done.load()) {
      frame();
      frames.fetch_add(1);
    }
  });
  while (frames.load() == 0) std::this_thread::yield();
  messages();
  int seen = frames.load();
  while (frames.load() < seen + 2) std::this_thread::yield();
  done = true;
  render.join();
}

Words warpInfo(int mode, uint64_t tag) {
  auto [low, high] = testing::timeTagWords(tag);
  return {"/device1", "1", "warpinfo", std::to_string(mode), "100", low, high, "0", "0", "1000", "1500", "5000", "9000"};
}

TEST(PlaybackThreads, DrumClockWhileMessagesArrive) {
  testing::LogCapture quiet;
  testing::FakeParent parent;
  Video video(0, &parent);
  video.setLoopStart(100);
  video.setLoopLength(2000);
  video.setStart(0, clock::nowNs());
  std::atomic<int> badFrames{0};
  overlap(
      [&] {
        uint64_t now = clock::nowNs();
        double p = video.getPositionForTime(now);
        if (video.loopEnable()) p = video.applyLoop(p);
        if (video.hasDrumWarpInfo()) p = video.warpDrumPositionLocked(p);
        double o = video.getOpacity(now, 0, 0);
        if (!std::isfinite(p) || !std::isfinite(o)) badFrames.fetch_add(1);
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          uint64_t now = clock::nowNs();
          video.queueSpeedChange(1.0 + (i % 3), now + 1000);
          if (i % 7 == 0) video.setStart(i, now);
          if (i % 11 == 0) video.fillWarpInfo(warpInfo(i % 2 ? 0 : -2, now));
          if (i % 13 == 0) video.setReference(i * 2.0, now);
          if (i % 17 == 0) video.stopPlaying();
          if (i % 19 == 0) video.warpInfoClear();
          video.setLoopEnable(i % 2 == 0);
        }
      });
  EXPECT_EQ(badFrames.load(), 0);
}

// The anchor moves along one line (speed 1: 500 ms later the clock stands 500 ms further), so
// every frame at the same time must read the same position. A frame that combined one anchor's
// time with the other's position would be 500 ms off.
TEST(PlaybackThreads, DrumClockAnchorIsReadWhole) {
  testing::FakeParent parent;
  Video video(0, &parent);
  constexpr uint64_t kT0 = 1'000'000'000'000ull;
  constexpr uint64_t kHalfSecondNs = 500'000'000ull;
  video.setStart(0, kT0);
  std::atomic<int> torn{0};
  overlap(
      [&] {
        double p = video.getPositionForTime(kT0 + 2 * kHalfSecondNs);
        if (p != 1000.0) torn.fetch_add(1);
      },
      [&] {
        for (int i = 0; i < 400 * kRounds; ++i) {
          if (i % 2)
            video.setReference(500.0, kT0 + kHalfSecondNs);
          else
            video.setReference(0.0, kT0);
        }
      });
  EXPECT_EQ(torn.load(), 0);
}

TEST(PlaybackThreads, MarkerTableIsNeverSeenHalfFilled) {
  WarpMarkers table;
  table.parseString(std::string("0 0 4 2"));
  std::atomic<int> torn{0};
  overlap(
      [&] {
        double s = table.beat2time(2.0);
        // 120 bpm, 240 bpm, or empty while the message side clears the table.
        if (s != 1.0 && s != 0.5 && s != 0.0) torn.fetch_add(1);
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          table.clear();
          table.parseString(std::string(i % 2 ? "0 0 4 2" : "0 0 4 1 8 2 12 3"));
        }
      });
  EXPECT_EQ(torn.load(), 0);
}

TEST(PlaybackThreads, ClipSlotClockWhileReportsArrive) {
  testing::FakeParent parent;
  ClipSlotPlayback clip(&parent);
  clip.warpMarkers().parseString(std::string("0 0 4 2"));
  clip.setWarping(true);
  clip.setTempo(120);
  clip.setLooping(true);
  clip.setLoop_start(0);
  clip.setLoop_end(8);
  std::atomic<int> badFrames{0};
  overlap(
      [&] {
        if (!std::isfinite(clip.updateforTime(0))) badFrames.fetch_add(1);
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          clip.setPosition((i % 32) * 0.25, 0, i % 5 == 0);
          if (i % 9 == 0) clip.setPositionOffset(0.0, 0);
          if (i % 23 == 0) clip.setLoop_end(i % 2 ? 8 : 0);
        }
      });
  EXPECT_EQ(badFrames.load(), 0);
}

}  // namespace
}  // namespace tolvane
