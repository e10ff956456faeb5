// The numbers a track's messages carry, at their worst: every number word of the track messages
// (and the typed setters behind them) given NaN, infinities, values beyond the float and double
// ranges and huge integers, on a track that plays in the mode the word matters in. Whatever the
// word, every record the frames hand the Scene afterwards must be sound: each number finite and
// inside its field's range (opacity and send levels 0..1, positions a media time can take, the
// transform within its ranges). Frame times are chosen by the test (no wall clock).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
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

// The words a device (or a broken patch) may send where a number belongs.
const std::vector<std::string> kBadWords = {
    "nan",   "inf",     "-inf",     "1e308",          "1e999",           "-1e308",     "-1e999",
    "3.5e38", "-3.5e38", "1e-320", "99999999999999999999", "-99999999999999999999", "2147483648",
};

// Every number of a record finite and inside its field's range: opacity and send levels 0..1,
// the position within 10^12 ms (a media time holds it), the transform's scale and position
// within 10^4, its rotation within 10^6 degrees.
::testing::AssertionResult sound(const DeviceState& d) {
  std::ostringstream why;
  if (!(d.opacity >= 0.0f && d.opacity <= 1.0f)) why << "opacity " << d.opacity << "; ";
  if (!(std::fabs(d.currentposition) <= 1e12)) why << "position " << d.currentposition << "; ";
  if (d.active && !MediaTime::fromMilliseconds(d.currentposition).isNumeric())
    why << "position " << d.currentposition << " is no media time; ";
  for (double level : d.sends)
    if (!(level >= 0.0 && level <= 1.0)) why << "send " << level << "; ";
  if (!d.trackTransform || d.trackTransform->parameters.size() != 5) {
    why << "no transform; ";
  } else {
    const auto& p = d.trackTransform->parameters;
    const double limits[5] = {1e4, 1e4, 1e4, 1e4, 1e6};
    for (size_t i = 0; i < 5; ++i)
      if (!(std::fabs(p[i]) <= limits[i])) why << "transform " << i << " " << p[i] << "; ";
  }
  if (why.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why.str();
}

// What the track does when the word arrives.
enum class Playing { kClipSlot, kDrumPad, kArrangement };

struct FieldCase {
  Playing playing;
  // Sent after the start; "{}" stands for the word, "{t}" for the start's time tag.
  std::vector<std::string> messages;
};

class HandlerNumbersTest : public ::testing::Test {
 protected:
  void SetUp() override { handler = testing::makeTrackHandler(7, scene, router, dir.path().string()); }
  void say(const std::string& text) { handler->handleMessageFromPipe(*splitWords("/device7 " + text)); }
  static std::string fill(std::string text, const std::string& word, uint64_t t) {
    for (size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, testing::timeTagText(t));
    for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, word);
    return text;
  }
  // A track playing from t0 as `playing` says: clip slot 2, drum pad 1, or an arrangement clip.
  void start(Playing playing, uint64_t t0) {
    const std::vector<std::string> setups[] = {
        {"opacity 1", "sendcount 2", "send 1 0.5", "live_set tempo 120", "live_set playing 1", "file a.mov 0 0 2",
         "file b.mov 0 0 3", "playing_slot_info 2 0 0 4 0 0 x x {t}"},
        {"mode 0", "opacity 1", "sendcount 1", "file pad.mov 0 0 1", "note 1 0 {t}"},
        {"opacity 1", "live_set tempo 120", "live_set playing 1", "arr start", "arr 0 64 1 0 8 64 0 64 a.mov 0 0",
         "arr done", "live_set beat 4 {t}"},
    };
    for (const auto& text : setups[static_cast<int>(playing)]) say(fill(text, "", t0));
  }

  LogCapture log;
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<FakeScene> scene = std::make_shared<FakeScene>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  std::shared_ptr<Handler> handler;
};

// Every number word of the track messages, with every bad word: the track's records stay sound
// from the word on, through a minute of playing.
TEST_F(HandlerNumbersTest, EveryNumberWordLeavesTheFramesSound) {
  using P = Playing;
  const std::vector<FieldCase> cases = {
      {P::kClipSlot, {"opacity {}"}},
      {P::kClipSlot, {"trackvolume {}"}},
      {P::kClipSlot, {"send 1 {}"}},
      {P::kClipSlot, {"send {} 1"}},
      {P::kClipSlot, {"sendcount {}"}},
      {P::kClipSlot, {"track_transform scalevalues {} {} {t}"}},
      {P::kClipSlot, {"track_transform positionX {} {t}", "track_transform positionY {} {t}"}},
      {P::kClipSlot, {"track_transform rotation {} {t}"}},
      {P::kClipSlot,
       {"track_transform scale_smoothing {}", "track_transform position_smoothing {}",
        "track_transform rotation_smoothing {}", "track_transform scalevalues 3 3 {t}",
        "track_transform positionX 2 {t}", "track_transform rotation 90 {t}"}},
      {P::kClipSlot, {"live_set tempo {}"}},
      {P::kClipSlot, {"live_set beat {} {t}"}},
      {P::kClipSlot, {"playing_position {}"}},
      {P::kClipSlot, {"playing_position {} {t}"}},
      {P::kClipSlot, {"warping 1", "playing_position {} {t}"}},
      {P::kClipSlot, {"playing_slot_info 2 1 {} 4 1 0 x x {t}"}},
      {P::kClipSlot, {"playing_slot_info 2 1 0 {} 1 0 x x {t}"}},
      {P::kClipSlot, {"playing_slot_info 2 0 0 4 0 {} x x {t}"}},
      {P::kClipSlot, {"playing_slot_info 3 1 {} {} 1 {} x x {}"}},
      {P::kClipSlot, {"playing_slot_info {} 0 0 4 0 0 x x {t}"}},
      {P::kClipSlot, {"warping 1", "looping 1", "loop_start {}", "loop_end {}"}},
      {P::kClipSlot, {"preloadtime {} 1 0", "playing_slot_info 2 0 0 4 0 0 x x {t}"}},
      {P::kClipSlot, {"preloadtime {} 1 1 0%200%204%202"}},
      {P::kClipSlot, {"2 preloadposition {}", "playing_slot_info 2 0 0 4 0 0 x x {t}"}},
      {P::kClipSlot, {"file c.mov {} 0 4", "playing_slot_info 4 0 0 4 0 0 x x {t}"}},
      {P::kClipSlot, {"file c.mov {} 1 4 0%200%204%202", "playing_slot_info 4 1 0 4 0 0 x x {t}"}},
      {P::kClipSlot, {"tracknr {}", "parent {}", "crossfadeassign {}", "blendmode {}"}},
      {P::kClipSlot, {"textureResolution {}x{}", "captureDims {} {}"}},
      {P::kClipSlot, {"mode {}"}},
      {P::kDrumPad, {"note 1 {} {t}"}},
      {P::kDrumPad, {"1 play {} {t}"}},
      {P::kDrumPad, {"1 positionoffset {} {t}"}},
      {P::kDrumPad, {"1 speed {} {t} 0"}},
      {P::kDrumPad, {"1 speed {} {t} 1"}},
      {P::kDrumPad, {"1 speed {} {t} 1", "1 preload", "note 1 0 {t}"}},
      {P::kDrumPad, {"1 attack {}", "1 decay {}", "note 1 0 {t}"}},
      {P::kDrumPad, {"1 sustain {}", "1 decay 5", "note 1 0 {t}"}},
      {P::kDrumPad, {"1 release {}", "note 1 -1"}},
      {P::kDrumPad, {"1 freezetime {}", "note 1 -1"}},
      {P::kDrumPad, {"1 endtime {}"}},
      {P::kDrumPad, {"1 endtime 100", "1 freezetime {}"}},
      {P::kDrumPad, {"1 loopinfo {} 100 1"}},
      {P::kDrumPad, {"1 loopinfo 0 {} 1"}},
      {P::kDrumPad, {"1 warpinfo 0 {} {t} 0 0 1000 1500"}},
      {P::kDrumPad, {"1 warpinfo 0 0 {t} {} {} 1000 {}"}},
      {P::kDrumPad, {"1 warpinfo 2 0 {t} 0 {} {} 1500"}},
      {P::kDrumPad, {"1 preroll {} {}"}},
      {P::kDrumPad, {"1 loadram 1 {} {}"}},
      {P::kDrumPad, {"note {} 0 {t}", "note {} -1"}},
      {P::kArrangement, {"arr start", "arr {} {} 0 0 0 4 0 0 b.mov 0 0", "arr done"}},
      {P::kArrangement, {"arr start", "arr 0 64 1 {} {} {} {} {} a.mov 0 1 0%200%204%202", "arr done"}},
      {P::kArrangement, {"arr start", "arr 0 64 0 0 0 64 {} 0 a.mov 0 0", "arr done"}},
      {P::kArrangement, {"live_set loop 1", "live_set loop_start {}", "live_set loop_length 4"}},
      {P::kArrangement, {"live_set loop 1", "live_set loop_start 0", "live_set loop_length {}"}},
      {P::kArrangement, {"live_set beat {} {t}"}},
      {P::kArrangement, {"live_set tempo {}"}},
  };
  const uint64_t frameMs[] = {16, 500, 1000, 60'000};
  for (const FieldCase& c : cases) {
    // One track per case; before each word the track is started again, so each word meets a
    // playing track (and whatever the words before it left).
    SetUp();
    uint64_t t0 = clock.now();
    for (const std::string& word : kBadWords) {
      std::string what;
      for (const auto& m : c.messages) what += "\"" + fill(m, word, 0) + "\" ";
      SCOPED_TRACE(what);
      t0 += 100'000 * kMs;
      clock.set(t0);
      start(c.playing, t0);
      ASSERT_TRUE(sound(*handler->updateForTime(t0)));
      for (const auto& m : c.messages) say(fill(m, word, t0));
      for (uint64_t ms : frameMs) {
        clock.set(t0 + ms * kMs);
        EXPECT_TRUE(sound(*handler->updateForTime(t0 + ms * kMs))) << "at " << ms << " ms";
      }
    }
  }
}

// What a performer gets for a word beyond a level's range: its nearest end. A word that is no
// number ("nan", "inf") or beyond the double range ("1e999") reads as 0, as every number word does.
TEST_F(HandlerNumbersTest, LevelsTakeTheNearestEndOfTheirRange) {
  struct Case {
    const char* word;
    double opacity;       // "opacity <word>"
    double volumeOpacity;  // "trackvolume <word>": full opacity from half way up
  };
  const Case cases[] = {
      {"0.25", 0.25, 0.5}, {"7", 1.0, 1.0},   {"1e308", 1.0, 1.0}, {"-1e308", 0.0, 0.0},
      {"-3", 0.0, 0.0},    {"nan", 0.0, 0.0}, {"inf", 0.0, 0.0},   {"1e999", 0.0, 0.0},
  };
  const uint64_t t0 = clock.now();
  start(Playing::kClipSlot, t0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    say(std::string("opacity ") + c.word);
    say(std::string("send 1 ") + c.word);
    auto d = handler->updateForTime(t0 + 16 * kMs);
    EXPECT_EQ(d->opacity, static_cast<float>(c.opacity));
    ASSERT_EQ(d->sends.size(), 2u);
    EXPECT_EQ(d->sends[0], c.opacity);
    say(std::string("trackvolume ") + c.word);
    EXPECT_EQ(handler->opacity(), c.volumeOpacity);
  }
}

// The transform's words land on the ends of their ranges: scale and position ±10^4, rotation
// ±10^6 degrees.
TEST_F(HandlerNumbersTest, TransformWordsTakeTheNearestEndOfTheirRange) {
  say("track_transform scalevalues 1e308 -1e308 0 0");
  say("track_transform positionX -3.5e38 0 0");
  say("track_transform positionY 1e300 0 0");
  say("track_transform rotation -1e308 0 0");
  const std::vector<double> targets = handler->trackTransform().targets();
  ASSERT_EQ(targets.size(), 9u);
  EXPECT_EQ(targets[0], -1e4);  // scale x: the second value
  EXPECT_EQ(targets[1], 1e4);
  EXPECT_EQ(targets[2], -1e4);
  EXPECT_EQ(targets[3], 1e4);
  EXPECT_EQ(targets[4], -1e6);
  auto d = handler->updateForTime(clock.now());
  EXPECT_EQ(d->trackTransform->parameters, (std::vector<double>{-1e4, 1e4, -1e4, 1e4, -1e6}));
}

// A typed setter handed a value that is not finite keeps the field's last good value and says
// so in one line; a finite value beyond the range takes its nearest end.
TEST_F(HandlerNumbersTest, TypedSettersRefuseValuesThatAreNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  handler->setSendCount(1);
  handler->setOpacity(0.5);
  handler->setSend(1, 0.25);
  handler->setTempo(120);
  handler->setBeat(8, 1000);
  handler->setSongLoopStart(4);
  handler->setSongLoopLength(16);
  const TrackSettings before = *handler->settings();
  log.clear();
  handler->setOpacity(nan);
  handler->setSend(1, inf);
  handler->setTempo(-inf);
  handler->setBeat(nan, 2000);
  handler->setSongLoopStart(inf);
  handler->setSongLoopLength(nan);
  const TrackSettings after = *handler->settings();
  EXPECT_EQ(after.opacity, 0.5);
  EXPECT_EQ(after.sends, std::vector<double>{0.25});
  EXPECT_EQ(after.song.beatMs, before.song.beatMs);
  EXPECT_EQ(after.song.lastBeat, 8.0);
  EXPECT_EQ(after.song.lastBeatTimeNs, 1000u);
  EXPECT_EQ(after.song.loopStart, 4.0);
  EXPECT_EQ(after.song.loopLength, 16.0);
  EXPECT_EQ(log.count("is not finite, ignored (kept the last value)"), 6u);
  EXPECT_TRUE(log.contains("opacity: nan is not finite, ignored (kept the last value)"));
  EXPECT_TRUE(log.contains("tempo: -inf is not finite, ignored (kept the last value)"));

  handler->setOpacity(1e308);
  handler->setTempo(1e308);
  EXPECT_EQ(handler->opacity(), 1.0);
  EXPECT_EQ(handler->settings()->song.beatMs, 60000.0 / 10000.0);  // the fastest tempo, 10000 bpm
}

}  // namespace
}  // namespace tolvane
