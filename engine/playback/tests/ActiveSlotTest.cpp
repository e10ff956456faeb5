// Which clip slot or pad a track shows when its mode changes and clips start while frames are
// being made: the messages decide, a frame that still works on the settings from before never
// takes a start back, and a pad's release never ends a clip started after it. The messages that
// race a frame are sent from inside that frame (the fake source's pinning hook), so the order is
// the same in every run. The same with two threads: HandlerThreadsTest.

#include <gtest/gtest.h>

#include <string>

#include "engine/playback/Handler.h"
#include "engine/playback/tests/PlaybackFakes.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::FakeClock;
using testing::FakeRouter;
using testing::FakeScene;
using testing::LogCapture;
using testing::TempDir;

constexpr uint64_t kMs = 1'000'000;

class ActiveSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = testing::makeTrackHandler(7, scene, router, dir.path().string());
    say("opacity 1");
    say("live_set tempo 120");  // 500 ms a beat
    say("live_set playing 1");
    say("file one.mov 0 0 1");       // slot reference 1 starts at 0 ms
    say("file three.mov 5000 0 3");  // slot reference 3 at 5000 ms
  }
  void say(const std::string& text) { handler->handleMessageFromPipe(*splitWords("/device7 " + text)); }
  std::shared_ptr<DeviceState> frame(uint64_t t) { return handler->updateForTime(t); }

  LogCapture log;
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<FakeScene> scene = std::make_shared<FakeScene>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  std::shared_ptr<Handler> handler;
};

// An arrangement plays; in the middle of a frame the device switches to clip slots and starts
// slot 3. That frame finishes the arrangement's picture; the next ones show slot 3 from its start.
TEST_F(ActiveSlotTest, AFrameStillInTheArrangementCannotTakeBackAClipSlotStartedMeanwhile) {
  // Two clips of one file, starting at different places in it: the second one's start is pinned
  // shortly before it is due, by a frame (a preload event).
  say("arr start");
  say("arr 4 8 0 0 0 4 0 0 a.mov 0 0");
  say("arr 8.5 12 0 0 0 4 2 0 a.mov 0 0");
  say("arr done");
  auto arrangementSource = scene->sourceAt(2);
  ASSERT_TRUE(arrangementSource);
  auto slotThree = scene->sourceAt(1);
  const uint64_t t0 = clock.now();
  say("live_set beat 7.6 " + testing::timeTagText(t0));
  bool sent = false;
  arrangementSource->onCacheFrame = [&] {
    if (std::exchange(sent, true)) return;
    say("mode 1");
    say("playing_slot_info 3 0 0 4 0 0 x x " + testing::timeTagText(t0 + 16 * kMs));
  };

  auto during = frame(t0 + 16 * kMs);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(during->active);  // the arrangement's clip, its last frame
  EXPECT_EQ(handler->activeSlotRef(), 2);

  const size_t askedBefore = slotThree->prepared.size();
  auto next = frame(t0 + 32 * kMs);
  EXPECT_TRUE(next->active);
  EXPECT_DOUBLE_EQ(next->currentposition, 5000.0);  // slot 3's start frame
  EXPECT_GT(slotThree->prepared.size(), askedBefore);  // asked of slot 3's source
  EXPECT_FALSE(handler->videoForRef(3)->didJustStart());
  EXPECT_NEAR(frame(t0 + 532 * kMs)->currentposition, 5516.0, 1e-6);
  EXPECT_EQ(handler->activeSlotRef(), 2);
}

// A pad is released with a freeze; during the freeze the device switches to clip slots and
// starts one. The pad's freeze running out later ends nothing: the clip plays on.
TEST_F(ActiveSlotTest, APadsFreezeRunningOutDoesNotEndAClipStartedAfterIt) {
  say("mode 0");
  say("1 release 100");
  say("1 freezetime 500");
  const uint64_t t0 = clock.now();
  say("note 1 0 " + testing::timeTagText(t0));
  frame(t0);
  EXPECT_NEAR(frame(t0 + 150 * kMs)->currentposition, 150.0, 1e-9);
  clock.set(t0 + 150 * kMs);
  say("note 1 -1");  // released 150 to 250 ms, frozen until 750 ms
  EXPECT_TRUE(frame(t0 + 400 * kMs)->active);  // frozen

  say("mode 1");
  say("playing_slot_info 3 0 0 4 0 0 x x " + testing::timeTagText(t0 + 400 * kMs));
  auto started = frame(t0 + 416 * kMs);
  EXPECT_TRUE(started->active);
  EXPECT_DOUBLE_EQ(started->currentposition, 5000.0);
  for (uint64_t ms : {600, 760, 2000}) {
    auto d = frame(t0 + ms * kMs);
    EXPECT_TRUE(d->active) << ms;
    EXPECT_NEAR(d->currentposition, 5000.0 + static_cast<double>(ms - 400), 1e-6) << ms;
  }
  EXPECT_EQ(handler->activeSlotRef(), 2);
}

// A pad that ends by itself (its clip reached its end time) ends only its own start: a note of
// another pad that came before that frame plays on, and the device's note-off for the ended pad
// changes nothing.
TEST_F(ActiveSlotTest, APadEndingInAFrameEndsOnlyItsOwnStart) {
  say("mode 0");
  say("1 endtime 100");  // without a freeze time: the pad stops at 100 ms of its file
  const uint64_t t0 = clock.now();
  say("note 1 0 " + testing::timeTagText(t0));
  frame(t0);
  auto ended = frame(t0 + 120 * kMs);
  EXPECT_FALSE(ended->active);
  EXPECT_EQ(handler->activeSlotRef(), -1);
  clock.set(t0 + 130 * kMs);
  say("note 1 -1");  // the pad has ended already: no release
  EXPECT_FALSE(frame(t0 + 140 * kMs)->active);

  say("note 3 200 " + testing::timeTagText(t0 + 150 * kMs));
  EXPECT_EQ(handler->activeSlotRef(), 2);
  auto pad3 = frame(t0 + 150 * kMs);
  EXPECT_TRUE(pad3->active);
  EXPECT_DOUBLE_EQ(pad3->currentposition, 200.0);
  EXPECT_NEAR(frame(t0 + 400 * kMs)->currentposition, 450.0, 1e-9);
  EXPECT_EQ(handler->activeSlotRef(), 2);
}

}  // namespace
}  // namespace tolvane
