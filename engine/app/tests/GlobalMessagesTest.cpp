// The "/global" messages through real pipes, with the router and the global settings wired as the
// engine wires them (Engine.cpp): the replies byte for byte, what reaches the tracks and the
// output window's controller, and what each frame's global state carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/hostlink/tests/RouterRig.h"
#include "engine/platform/Clock.h"
#include "engine/scene/GlobalSettings.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeOutputController;
using testing::kNameCases;
using testing::RouterRig;
using testing::waitUntil;

// The router as the engine wires it, with the real global settings at "/global".
class GlobalMessagesTest : public RouterRig {
 protected:
  std::shared_ptr<MessageReceiver> makeGlobalReceiver(DataConnection& r) override {
    settings = std::make_shared<GlobalSettings>(r);
    return settings;
  }
  GlobalState frame() { return *settings->updateForTime(clock::nowNs()); }

  std::shared_ptr<GlobalSettings> settings;
};

TEST_F(GlobalMessagesTest, CheckconnectionIsAnsweredBeforeAndAfterTheConnection) {
  say({"/global checkconnection"});
  EXPECT_EQ(device->readMessages(1), std::vector<std::string>{"loaded"});
  say({"/global loaded", "/global checkconnection"});
  EXPECT_EQ(device->readMessages(1), std::vector<std::string>{"loaded"});
}

TEST_F(GlobalMessagesTest, RepliesLongerThanAnAtomicWriteArriveWholeOrNotAtAll) {
  const std::string a(4080, 'A'), b(61425, 'B');
  device->sendMessage("name " + a + " 3");
  device->sendMessage("/global checkconnection");
  device->sendMessage("name " + b + " 4");
  // The device reads 4090 bytes first (the end of a reply that needs almost the whole pipe
  // must not come before its start), then whatever comes.
  std::string raw;
  ASSERT_TRUE(waitUntil([&] {
    raw += device->readRaw(4090 - raw.size());
    return raw.size() == 4090;
  }));
  const std::vector<std::string> expected{"loaded", "/syphon " + a + " 3", "/syphon " + b + " 4"};
  auto rest = device->readMessages(2, 60s);
  std::vector<std::string> got;
  raw += device->readRaw();
  for (const auto& m : rest) raw += m + std::string(1, '\0');
  for (size_t at = 0, nul; (nul = raw.find('\0', at)) != std::string::npos; at = nul + 1) got.push_back(raw.substr(at, nul - at));
  ASSERT_EQ(raw.back(), '\0');
  // Whole or not at all: each reply is one of the expected ones; the long one may be left out
  // only with its log line.
  for (const auto& m : got) EXPECT_NE(std::find(expected.begin(), expected.end(), m), expected.end()) << m.substr(0, 40);
  if (got.size() < 3) {
    EXPECT_TRUE(log.contains("pipe: no room for a reply of 61435 bytes, dropped"));
  } else {
    EXPECT_EQ(got, expected);
  }
}

// The router on an engine clock that the test moves: the announcement's timer runs when the test
// says a second has passed. The clock is replaced before the router starts and stays until its
// threads have stopped.
class GlobalMessagesOnTestClockTest : public GlobalMessagesTest {
 protected:
  // Waits until the loop has run everything posted so far and the replies are written.
  void settle() {
    std::atomic<bool> ran{false};
    loop.post([&] { ran = true; });
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
    ASSERT_TRUE(router->pipe().sendQueue().drain());
  }
  void advanceMs(double ms) {
    clock.advanceMs(ms);
    loop.clockChanged();
  }
  testing::FakeClock clock;
};

TEST_F(GlobalMessagesOnTestClockTest, AnnouncementRepeatsEverySecondUntilTheDevicesAnswer) {
  loop.post([&] { router->broadcastLoadedMessage(); });
  EXPECT_EQ(device->readMessages(2), (std::vector<std::string>{"loaded", "version v2.2"}));
  settle();
  advanceMs(999);
  settle();
  EXPECT_EQ(device->readRaw(), "");  // not before the second is over
  advanceMs(1);
  EXPECT_EQ(device->readMessages(2), (std::vector<std::string>{"loaded", "version v2.2"}));
  settle();
  say({"/global loaded"});
  advanceMs(1000);
  ASSERT_TRUE(log.waitFor("established connection"));
  // The announcement has ended: however much time passes, nothing more is sent.
  for (int i = 0; i < 3; ++i) {
    advanceMs(1000);
    settle();
  }
  EXPECT_EQ(log.count("established connection"), 1u);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_EQ(device->readRaw(), "");
}

TEST_F(GlobalMessagesTest, LoadedAsksTheOutputControllerForTheRenderSize) {
  say({"/global tOutput fullscreen 1"});
  EXPECT_TRUE(log.contains("message for tOutput received but fullscreenController not set yet"));
  auto controller = std::make_shared<FakeOutputController>();
  router->setFullscreenController(controller);
  say({"/global loaded", "/global tOutput fullscreen 1", "/global tOutput", "/global tOutput preview 1 2"});
  EXPECT_EQ(controller->renderSizeRequests, 1);
  EXPECT_EQ(controller->messages, (std::vector<Words>{{"/global", "tOutput", "fullscreen", "1"}}));
  EXPECT_TRUE(router->madeConnection());
}

TEST_F(GlobalMessagesTest, NameMessagesPickTheirSlotAndLoseTheirPunctuation) {
  // One message per batch, so that each lands alone.
  for (const auto& c : kNameCases) {
    say({c.message});
    auto got = device->readMessages(c.reply.find("-1") != std::string::npos ? 2 : 1, 60s);
    ASSERT_FALSE(got.empty()) << c.message;
    EXPECT_EQ(got.back(), c.reply) << c.message;
  }
}

TEST_F(GlobalMessagesTest, ABatchResolvesClashesInSlotOrderMasterLast) {
  say({"name Cam 1", "name Cam 2", "name Cam 3", "name Other 4", "name Cam -1", "name Lights 5", "name Lights 6",
       "name X 7", "name Y 8", "name Z 9"});
  auto replies = device->readMessages(11, 60s);
  EXPECT_EQ(replies, (std::vector<std::string>{"/syphon Cam(1) 1", "/syphon Cam(2) 2", "/syphon Cam(3) 3",
                                               "/syphon Other 4", "/syphon Lights(1) 5", "/syphon Lights 6",
                                               "/syphon X 7", "/syphon Y 8", "/syphon Z 9", "/output preview Cam ",
                                               "/syphon Cam -1"}));
  EXPECT_EQ(tracks[0]->syphonName, "Cam(1)");
  EXPECT_EQ(tracks[5]->syphonName, "Lights");
  // A slot's own current name does not count against it.
  say({"name Cam 1"});
  EXPECT_EQ(device->readMessages(1, 60s), std::vector<std::string>{"/syphon Cam(1) 1"});
}

TEST_F(GlobalMessagesTest, LiveSetMessagesReachEveryTrackAndSetTheBeatOnce) {
  EXPECT_TRUE(frame().beatChanged);  // new settings treat the first beat as new
  say({"/global live_set beat 3", "/global live_set beat 3", "/global live_set tempo 120", "/global live_set x"});
  const GlobalState s = frame();
  EXPECT_EQ(s.beat, 3);
  EXPECT_TRUE(s.beatChanged);
  EXPECT_FALSE(frame().beatChanged);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(tracks[static_cast<size_t>(i)]->count(), 3u) << i;
  EXPECT_TRUE(log.contains("dataconnection: (unused) message about live set /global live_set x"));
}

TEST_F(GlobalMessagesTest, EachFrameGetsItsOwnCopyAndEveryBeatReachesOneFrame) {
  say({"/global render fade 0.5", "/global live_set beat 2"});
  auto first = settings->updateForTime(1'000'000'000);
  say({"/global render fade 0.25"});
  EXPECT_EQ(first->fade, 0.5);  // a message after the copy changes only later frames
  EXPECT_TRUE(first->beatChanged);
  auto second = settings->updateForTime(1'016'666'667);
  EXPECT_EQ(second->fade, 0.25);
  EXPECT_FALSE(second->beatChanged);  // the beat went to the first frame only
  EXPECT_NE(first.get(), second.get());
  say({"/global live_set beat 3"});
  EXPECT_TRUE(settings->updateForTime(1'033'333'334)->beatChanged);
}

// A beat taken by a frame drawn with alternation off is not handed to a later frame once
// alternation is on: every beat is acted on, or not, in one frame only.
TEST_F(GlobalMessagesTest, ABeatReachesOneFrameWhetherOrNotAlternationIsOn) {
  frame();  // the first frame takes the first beat
  say({"/global live_set beat 2"});
  GlobalState s = frame();
  EXPECT_TRUE(s.beatChanged);
  EXPECT_FALSE(s.beatAnimate);
  say({"/global render beatalternate 1"});
  s = frame();
  EXPECT_TRUE(s.beatAnimate);
  EXPECT_FALSE(s.beatChanged);
}

// Messages and frames at once (ThreadSanitizer watches the copy).
TEST_F(GlobalMessagesTest, FramesCopyTheStateWhileMessagesWriteIt) {
  std::atomic<bool> stop{false};
  std::thread frames([&] {
    uint64_t t = 1'000'000'000;
    while (!stop.load()) {
      auto s = settings->updateForTime(t += 16'666'667);
      EXPECT_TRUE(s->fade == 0.0 || s->fade == 0.5 || s->fade == 0.25);
    }
  });
  for (int i = 0; i < 50; ++i) say({"/global render fade 0.5", "/global render fade 0.25", "/global live_set beat " + std::to_string(i)});
  stop.store(true);
  frames.join();
}

TEST_F(GlobalMessagesTest, RenderSettingsFollowTheirWordCounts) {
  say({"/global render fademode 7", "/global render luma 0.25", "/global render fade 0.5",
       "/global render beatalternate 1", "/global render fbmode 11", "/global render fbamount 0.75",
       "/global render fbfade 0.125", "/global render color 1 0 0"});
  GlobalState s = frame();
  EXPECT_EQ(s.fademode, FadeMode::kChromaB);
  EXPECT_EQ(s.luma, 0.25);
  EXPECT_EQ(s.fade, 0.5);
  EXPECT_TRUE(s.beatAnimate);
  EXPECT_EQ(s.feedbackMode, FeedbackMode::kWipeVerticalB);
  EXPECT_EQ(s.feedbackAmount, 0.75);
  EXPECT_EQ(s.feedbackFade, 0.125);
  EXPECT_EQ(s.chromaRGB, (GlobalState::Color{1, 0, 0, 1}));
  say({"/global render color 0 0", "/global render fademode 3 4", "/global render fademode", "/global render",
       "/global render luma nan", "/global render fademode x"});
  s = frame();
  EXPECT_EQ(s.chromaRGB, (GlobalState::Color{1, 0, 0, 1}));
  EXPECT_EQ(s.luma, 0.0);
  EXPECT_EQ(s.fademode, FadeMode::kXfade);  // a value word without digits reads 0
  // A mode code is read once, at the message; one past its list reads as mode 0.
  say({"/global render fademode 3", "/global render fbmode 2"});
  s = frame();
  EXPECT_EQ(s.fademode, FadeMode::kDifference);
  EXPECT_EQ(s.feedbackMode, FeedbackMode::kMultiply);
  say({"/global render fademode 16", "/global render fbmode 12"});
  s = frame();
  EXPECT_EQ(s.fademode, FadeMode::kXfade);
  EXPECT_EQ(s.feedbackMode, FeedbackMode::kXfade);
}

TEST_F(GlobalMessagesTest, CrossfaderIsSmoothed) {
  say({"/global render crossfade 1"});
  EXPECT_EQ(settings->updateForTime(1'000'000'000)->crossfadeValue, 1.0);  // first frame jumps
  say({"/global render crossfadesmooth 1", "/global render crossfade -1"});
  // 15 ms later: one step of (−1 − 1) / 71.
  EXPECT_NEAR(settings->updateForTime(1'015'000'000)->crossfadeValue, 1.0 - 2.0 / 71.0, 1e-12);
}

TEST_F(GlobalMessagesTest, MasterSyphonRemovalReachesExactlyOneFrame) {
  say({"/global syphon state 1", "name Main -1"});
  device->readMessages(2, 60s);
  EXPECT_TRUE(log.contains("syphon turned on for master"));
  ASSERT_TRUE(waitUntil([&] { return router->deviceTrackName(64) == "Main"; }));
  auto s1 = frame();
  EXPECT_TRUE(s1.syphonOutput);
  EXPECT_EQ(s1.syphonName, "Main");
  EXPECT_TRUE(s1.syphonNameChanged);
  EXPECT_FALSE(frame().syphonNameChanged);
  say({"/global syphon flipped 1", "/global syphon removed"});
  EXPECT_EQ(device->readMessages(1), std::vector<std::string>{"/output previewRetry"});
  auto s2 = frame();
  EXPECT_TRUE(s2.syphonDeleted);
  EXPECT_TRUE(s2.syphonFlipped);
  EXPECT_EQ(s2.syphonName, "");
  EXPECT_FALSE(s2.syphonOutput);
  EXPECT_FALSE(frame().syphonDeleted);
}

TEST_F(GlobalMessagesTest, PreviewNamesTheMasterWhenItHasNoName) {
  say({"/global tOutput preview 1"});
  EXPECT_TRUE(log.contains("preview was not enabled, but will be now"));
  auto replies = device->readMessages(2, 60s);
  EXPECT_EQ(replies, (std::vector<std::string>{"/output preview Preview ", "/syphon Preview -1"}));
  auto s = frame();
  EXPECT_TRUE(s.syphonOutput);
  EXPECT_EQ(s.syphonName, "Preview");
  // Off again while the devices never switched the output on: the master goes away.
  say({"/global tOutput preview 0"});
  EXPECT_TRUE(log.contains("preview was enabled, but will not be now"));
  EXPECT_TRUE(frame().syphonDeleted);
  // On again with a name: the name is sent at once.
  say({"name Show -1"});
  device->readMessages(2, 60s);
  say({"/global tOutput preview 1"});
  EXPECT_EQ(device->readMessages(1), std::vector<std::string>{"/output preview Show "});
}

}  // namespace
}  // namespace tolvane
