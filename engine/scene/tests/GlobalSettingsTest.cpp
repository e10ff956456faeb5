// The global settings without pipes: "/global" messages in, with a fake router recording what they
// ask of it; one immutable global state per frame out, its one-frame flags given to exactly one
// frame. The same messages through the real router and pipes: engine/app/tests/GlobalMessagesTest.

#include "engine/scene/GlobalSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/render/MixerUniformValues.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// Records every request of the global settings.
class FakeRouter : public GlobalRouter {
 public:
  void sendMessageToPipe(const std::string& text) override { events.push_back("reply " + text); }
  void sendToAllTracks(const Words& words) override { events.push_back("tracks " + joinWords(words, 1, words.size())); }
  void sendToOutputController(const Words& words) override {
    events.push_back("controller " + joinWords(words, 1, words.size()));
  }
  void connectionMade() override { events.push_back("connection made"); }
  void requestSyphonName(int32_t slot, const std::string& name) override {
    events.push_back("request " + std::to_string(slot) + " " + name);
  }
  void clearSyphonName(int32_t slot) override { events.push_back("clear " + std::to_string(slot)); }
  std::vector<std::string> take() { return std::exchange(events, {}); }
  std::vector<std::string> events;
};

using Events = std::vector<std::string>;

class GlobalSettingsTest : public ::testing::Test {
 protected:
  void say(const std::string& message) { settings.handleMessageFromPipe(splitWords(message).value()); }
  GlobalState frame() { return *settings.updateForTime(t_ += 16'666'667); }

  testing::LogCapture log;
  FakeRouter router;
  GlobalSettings settings{router};
  uint64_t t_ = 1'000'000'000;
};

TEST(GlobalStateRecord, Defaults) {
  GlobalState s;
  EXPECT_EQ(s.chromaRGB, (GlobalState::Color{0, 1, 0, 1}));
  EXPECT_EQ(s.beat, 1);
  EXPECT_TRUE(s.beatChanged);
  EXPECT_EQ(s.fademode, FadeMode::kXfade);
  EXPECT_EQ(s.crossfadeValue, 0.0);
  EXPECT_FALSE(s.syphonOutput);
  EXPECT_EQ(s.syphonName, "");
  EXPECT_EQ(s.effectsStack, nullptr);
  EXPECT_EQ(s.feedbackMode, FeedbackMode::kXfade);
}

// Settings nobody fed give the defaults, and count the first beat as new in the first frame only.
TEST_F(GlobalSettingsTest, TheFirstFrameHasTheDefaults) {
  const GlobalState first = frame();
  EXPECT_EQ(first.chromaRGB, (GlobalState::Color{0, 1, 0, 1}));
  EXPECT_EQ(first.beat, 1);
  EXPECT_TRUE(first.beatChanged);
  EXPECT_FALSE(first.syphonOutput);
  EXPECT_FALSE(first.syphonDeleted);
  EXPECT_NE(first.effectsStack, nullptr);  // the chain's values for the frame, empty
  EXPECT_FALSE(frame().beatChanged);
  EXPECT_TRUE(router.take().empty());
}

// What each "/global" key asks of the router, in order; unknown keys and short messages do nothing.
TEST_F(GlobalSettingsTest, EachKeyAsksTheRouterForWhatItNeeds) {
  const struct {
    const char* message;
    Events events;
  } cases[] = {
      {"/global checkconnection", {"reply loaded"}},
      {"/global loaded", {"connection made"}},
      {"/global tOutput fullscreen 1", {"controller tOutput fullscreen 1"}},
      {"/global tOutput", {}},
      {"/global tOutput preview 1 2", {}},
      {"/global live_set beat 4", {"tracks live_set beat 4"}},
      {"/global live_set tempo 120", {"tracks live_set tempo 120"}},
      {"/global live_set x", {}},  // logged, not passed on
      {"/global syphon removed", {"clear 64", "reply /output previewRetry"}},
      {"/global syphon state 1", {}},
      {"/global nothing 1", {}},
      {"/global", {}},
  };
  for (const auto& c : cases) {
    say(c.message);
    EXPECT_EQ(router.take(), c.events) << c.message;
  }
  EXPECT_TRUE(log.contains("dataconnection: (unused) message about live set /global live_set x"));
}

// The master output through a sequence of messages and names, frame by frame: what each frame
// carries and what is sent to the devices.
TEST_F(GlobalSettingsTest, TheMasterOutputFollowsItsMessagesAndNames) {
  struct Step {
    const char* what;      // a message, or "name <x>" for the router's name batch
    Events events;         // what the router was asked for
    bool output;           // the next frame's flags
    const char* name;
    bool nameChanged;
    bool deleted;
  };
  const Step steps[] = {
      {"/global syphon state 1", {}, false, "", false, false},  // no name yet: off
      {"name Main", {"reply /output preview Main "}, true, "Main", true, false},
      {"name Main", {}, true, "Main", false, false},  // the same name: nothing new
      {"/global syphon removed", {"clear 64", "reply /output previewRetry"}, false, "", false, true},
      {"name Again", {"reply /output preview Again "}, true, "Again", true, false},
      {"/global syphon state 0", {}, false, "Again", false, false},
      {"/global tOutput preview 1", {"reply /output preview Again "}, true, "Again", false, false},
      {"/global tOutput preview 0", {"clear 64"}, false, "", false, true},  // the devices had it off
      {"/global tOutput preview 1", {"request 64 Preview"}, false, "", false, false},
      {"name Preview", {"reply /output preview Preview "}, true, "Preview", true, false},
  };
  frame();
  for (const Step& step : steps) {
    const std::string what = step.what;
    if (what.starts_with("name "))
      settings.setSyphonStreamName(what.substr(5));
    else
      say(what);
    EXPECT_EQ(router.take(), step.events) << what;
    const GlobalState s = frame();
    EXPECT_EQ(s.syphonOutput, step.output) << what;
    EXPECT_EQ(s.syphonName, step.name) << what;
    EXPECT_EQ(s.syphonNameChanged, step.nameChanged) << what;
    EXPECT_EQ(s.syphonDeleted, step.deleted) << what;
  }
}

// A removal and a new name both between two frames: the frame drops the old server and carries no
// output; the next one starts the output under the new name.
TEST_F(GlobalSettingsTest, ANameAfterARemovalBeforeTheFrameStartsTheNextFrame) {
  say("/global syphon state 1");
  settings.setSyphonStreamName("Main");
  frame();
  say("/global syphon removed");
  settings.setSyphonStreamName("Main");
  EXPECT_EQ(router.take(), (Events{"reply /output preview Main ", "clear 64", "reply /output previewRetry",
                                   "reply /output preview Main "}));
  const GlobalState dropped = frame();
  EXPECT_TRUE(dropped.syphonDeleted);
  EXPECT_FALSE(dropped.syphonOutput);
  const GlobalState next = frame();
  EXPECT_FALSE(next.syphonDeleted);
  EXPECT_TRUE(next.syphonOutput);
  EXPECT_EQ(next.syphonName, "Main");
}

// A beat between two frames reaches the next frame only, whether or not alternation is on then;
// a repeated beat is not new.
TEST_F(GlobalSettingsTest, EveryBeatReachesExactlyOneFrame) {
  frame();
  const struct {
    std::vector<const char*> messages;
    bool beatChanged;
    int32_t beat;
  } frames[] = {
      {{"/global live_set beat 2"}, true, 2},
      {{}, false, 2},
      {{"/global live_set beat 2"}, false, 2},
      {{"/global live_set beat 3", "/global live_set beat 4"}, true, 4},
      {{"/global render beatalternate 1"}, false, 4},
      {{"/global live_set beat 5"}, true, 5},
  };
  for (const auto& f : frames) {
    for (const char* m : f.messages) say(m);
    const GlobalState s = frame();
    EXPECT_EQ(s.beatChanged, f.beatChanged) << s.beat;
    EXPECT_EQ(s.beat, f.beat);
  }
}

// A frame's state never changes once made; messages and frames on two threads (ThreadSanitizer
// watches the hand-over) never lose a beat.
TEST_F(GlobalSettingsTest, FramesNeverChangeAndNeverLoseABeatWhileMessagesArrive) {
  const auto first = settings.updateForTime(t_);
  say("/global render fade 0.5");
  EXPECT_EQ(first->fade, 0.0);
  std::atomic<bool> stop{false};
  std::atomic<int> beatsSeen{0};
  std::thread frames([&] {
    uint64_t t = 2'000'000'000;
    auto count = [&](const GlobalState& s) { beatsSeen += s.beatChanged ? 1 : 0; };
    while (!stop.load()) count(*settings.updateForTime(t += 16'666'667));
    count(*settings.updateForTime(t + 16'666'667));  // the frame after the last message
  });
  constexpr int kBeats = 200;
  for (int i = 1; i <= kBeats; ++i) {
    say("/global live_set beat " + std::to_string(i + 1));
    say("/global render fade " + std::to_string(i % 2));
  }
  stop.store(true);
  frames.join();
  // Several beats may fall between two frames (one flag for them); each frame flags at most what
  // arrived since the previous one, and the last beat always reaches a frame.
  EXPECT_GE(beatsSeen.load(), 1);
  EXPECT_LE(beatsSeen.load(), kBeats);
  EXPECT_EQ(frame().beat, kBeats + 1);
}

// Every number word of "render" (and the beat) with the words a device or a broken patch may
// send: every frame's global state is sound, each value finite and in its range (the crossfader
// -1..1, the fade within ±1000, the levels 0..1), and so is every value the mixer makes of it
// for the GPU in every crossfade and feedback mode.
TEST_F(GlobalSettingsTest, EveryRenderNumberLeavesTheFramesSound) {
  const char* badWords[] = {"nan", "inf", "-inf", "1e308", "1e999", "-1e308", "-1e999", "3.5e38", "-3.5e38",
                            "1e-320", "99999999999999999999", "-99999999999999999999", "2147483648"};
  const char* messages[] = {
      "/global render fademode {}", "/global render crossfade {}", "/global render crossfadesmooth {}",
      "/global render luma {}",     "/global render fade {}",      "/global render beatalternate {}",
      "/global render fbmode {}",   "/global render fbamount {}",  "/global render fbfade {}",
      "/global render color {} {} {}", "/global live_set beat {}",
  };
  auto within = [](double v, double lowest, double highest) { return v >= lowest && v <= highest; };
  for (const char* message : messages) {
    for (const char* word : badWords) {
      std::string text = message;
      for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, word);
      SCOPED_TRACE(text);
      GlobalSettings global(router);
      global.handleMessageFromPipe(splitWords("/global render crossfade 0.5").value());
      global.handleMessageFromPipe(splitWords("/global render crossfadesmooth 0.5").value());
      global.updateForTime(t_);
      global.handleMessageFromPipe(splitWords(text).value());
      for (uint64_t ms : {16, 500, 60'000}) {
        const GlobalState s = *global.updateForTime(t_ + ms * 1'000'000);
        EXPECT_TRUE(within(s.crossfadeValue, -1.0, 1.0)) << s.crossfadeValue;
        EXPECT_TRUE(within(s.fade, -1000.0, 1000.0)) << s.fade;
        EXPECT_TRUE(within(s.luma, 0.0, 1.0)) << s.luma;
        EXPECT_TRUE(within(s.feedbackAmount, 0.0, 1.0)) << s.feedbackAmount;
        EXPECT_TRUE(within(s.feedbackFade, 0.0, 1.0)) << s.feedbackFade;
        for (float c : s.chromaRGB) EXPECT_TRUE(within(c, 0.0, 1.0)) << c;
        const glm::vec4 key{s.chromaRGB[0], s.chromaRGB[1], s.chromaRGB[2], s.chromaRGB[3]};
        for (int32_t mode = 0; mode < static_cast<int32_t>(kFadeModeCount); ++mode) {
          const CrossfadeUniformValues u =
              crossfadeUniformValues(fadeModeFromCode(mode), s.crossfadeValue, s.fade, s.luma, key);
          for (float v : {u.amount, u.fade, u.luma.value_or(0.0f), u.param1.value_or(0.0f), u.param2.value_or(0.0f),
                          u.param3.value_or(0.0f)})
            EXPECT_TRUE(std::isfinite(v)) << "fade mode " << mode;
        }
        for (int32_t mode = 0; mode < static_cast<int32_t>(kFeedbackModeCount); ++mode) {
          const FeedbackUniformValues f = feedbackUniformValues(feedbackModeFromCode(mode), s.feedbackAmount, s.feedbackFade);
          EXPECT_TRUE(std::isfinite(f.amount) && std::isfinite(f.fade) && std::isfinite(f.param1)) << "feedback mode " << mode;
        }
      }
    }
  }
}

// What a performer gets for a value beyond its range: the nearest end. A word that is no number
// ("nan") or beyond the double range ("1e999") reads as 0, as every number word does.
TEST_F(GlobalSettingsTest, RenderValuesTakeTheNearestEndOfTheirRange) {
  say("/global render crossfade 1e308");
  say("/global render fade 1e308");
  say("/global render luma 7");
  say("/global render fbamount -1e308");
  say("/global render fbfade 3.5e38");
  say("/global render color 1e308 -1e308 0.5");
  GlobalState s = frame();
  EXPECT_EQ(s.crossfadeValue, 1.0);
  EXPECT_EQ(s.fade, 1000.0);
  EXPECT_EQ(s.luma, 1.0);
  EXPECT_EQ(s.feedbackAmount, 0.0);
  EXPECT_EQ(s.feedbackFade, 1.0);
  EXPECT_EQ(s.chromaRGB, (GlobalState::Color{1.0f, 0.0f, 0.5f, 1.0f}));
  say("/global render crossfade -1e308");
  say("/global render fade -1e999");
  EXPECT_EQ(frame().crossfadeValue, -1.0);
  EXPECT_EQ(frame().fade, 0.0);
  say("/global render crossfade nan");
  EXPECT_EQ(frame().crossfadeValue, 0.0);
}

}  // namespace
}  // namespace tolvane
