// "playing_slot_info" word by word: a base message, then the same message with one word changed,
// each against a fresh track handler on a fake Scene, checked by the clip positions the frames
// show afterwards. Each word that is read changes the positions in its own way, so a word that is
// ignored, or read from another word, makes its row (or the base row) fail. Frame times are
// chosen by the test (no wall clock).

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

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

// Both clips share these warp markers: beat b is 0.25 b seconds into the file (a beat is 250 ms of
// the file), so a warped position in ms is 250 × the beat, and differs from an unwarped one.
constexpr const char* kMarkers = "0%200%2016%204";

// One row: the words changed from the base message (by index in the whole message, word 0 the
// address), and the positions (ms of the file) shown at the sample frames.
struct WordCase {
  const char* what;
  std::vector<std::pair<size_t, std::string>> changes;
  // At the restart's time tag (the start frame: the clip's start position), then 250 ms,
  // 1250 ms and 2750 ms after it.
  std::array<double, 4> positionsMs;
};

// Each row starts the track with the base message at t0, then sends the row's message, tagged
// t1 = t0 + 1 s. The base: clip slot 1 (clip a, preload 0 beats), warped, loop 0 to 4 beats,
// looping, start marker 1, words 8 and 9 "x". At tempo 120 (2 beats a second) the base shows
// beats 0.5, 2.5 and 5.5 wrapped to 1.5 at the three later frames.
class PlayingSlotInfoTest : public ::testing::Test {
 protected:
  // A handler in clip-slot mode with clip a under reference 1 (preload 0 beats) and clip b under
  // reference 2 (preload 2 beats), both warped with kMarkers.
  std::shared_ptr<Handler> makeTrack() {
    auto h = testing::makeTrackHandler(7, scene_, router_, dir_.path().string());
    for (const char* text : {"opacity 1", "live_set tempo 120"}) say(*h, text);
    say(*h, std::string("file a.mov 0 1 1 ") + kMarkers);
    say(*h, std::string("file b.mov 2 1 2 ") + kMarkers);
    return h;
  }
  static void say(Handler& h, const std::string& text) { h.handleMessageFromPipe(*splitWords("/device7 " + text)); }
  static Words message(uint64_t t) {
    auto [low, high] = testing::timeTagWords(t);
    return Words{"/device7", "playing_slot_info", "1", "1", "0", "4", "1", "1", "x", "x", low, high};
  }

  LogCapture log_;
  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<FakeScene> scene_ = std::make_shared<FakeScene>();
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>();
};

TEST_F(PlayingSlotInfoTest, EveryWordChangesThePositionsShownAsItSays) {
  // Off "now" on both sides, so that a time tag not read (taken as now) shows.
  const uint64_t t0 = clock_.now() + 500 * kMs;
  const uint64_t t1 = t0 + 1000 * kMs;
  const auto [earlyLow, earlyHigh] = testing::timeTagWords(t1 - 500 * kMs);
  const std::vector<WordCase> cases = {
      {"the base message", {}, {0, 125, 625, 375}},
      // Clip b starts from its own preload position, 2 beats (500 ms): 2.5, 4.5 → 0.5, 7.5 → 3.5.
      {"word 2, clip slot 2", {{2, "2"}}, {500, 625, 125, 875}},
      // Unwarped: seconds of the file from the preload position; no loop.
      {"word 3, warping off", {{3, "0"}}, {0, 250, 1250, 2750}},
      // The loop 1 to 4: 5.5 wraps to 2.5.
      {"word 4, loop start 1", {{4, "1"}}, {0, 125, 625, 625}},
      // The loop 0 to 5: 5.5 wraps to 0.5.
      {"word 5, loop end 5", {{5, "5"}}, {0, 125, 625, 125}},
      // No loop: 5.5 runs on.
      {"word 6, looping off", {{6, "0"}}, {0, 125, 625, 1375}},
      // The playing slot again with the start marker 1 → 3: no restart; the clock moves 2 beats
      // from where Live last put it (beat 0): 2.5, 4.5 → 0.5, 7.5 → 3.5. The start frame is
      // still the clip's start position.
      {"word 7, start marker 3", {{7, "3"}}, {0, 625, 125, 875}},
      {"words 8 and 9, not read", {{8, "3"}, {9, "2"}}, {0, 125, 625, 375}},
      // Started 500 ms before t1: 1.5, 3.5, 6.5 → 2.5.
      {"words 10 and 11, the time tag 500 ms earlier", {{10, earlyLow}, {11, earlyHigh}}, {0, 375, 875, 625}},
  };
  const std::array<uint64_t, 4> atMs = {0, 250, 1250, 2750};
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto track = makeTrack();
    track->handleMessageFromPipe(message(t0));
    Words restart = message(t1);
    for (const auto& [index, word] : c.changes) restart[index] = word;
    track->handleMessageFromPipe(restart);
    for (size_t i = 0; i < atMs.size(); ++i) {
      auto d = track->updateForTime(t1 + atMs[i] * kMs);
      EXPECT_TRUE(d->active) << atMs[i] << " ms";
      EXPECT_NEAR(d->currentposition, c.positionsMs[i], 1e-6) << atMs[i] << " ms";
    }
  }
}

}  // namespace
}  // namespace tolvane
