// The track transform's handler: "track_transform" messages, its three smoothing groups and
// its reset by a false "state".

#include <gtest/gtest.h>

#include <cmath>

#include "engine/effects/TrackTransform.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// Times are in nanoseconds: one millisecond.
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStart = 9'000 * kMs;

// Builds a message for device 2: the address, "track_transform", then the given words from word 2
// on.
Words transform(std::vector<std::string> rest) {
  Words words{"/device2", "track_transform"};
  words.insert(words.end(), rest.begin(), rest.end());
  return words;
}

// Sends one message, expects no error and returns the nine targets after it.
std::vector<double> send(TrackTransform& t, std::vector<std::string> rest) {
  FxError error = FxError::kNone;
  t.updateParameter(transform(std::move(rest)), error);
  EXPECT_EQ(error, FxError::kNone);
  return t.targets();
}

// The nine targets hold the five output parameters, then four entries that default to 1, of which
// 5 to 7 are the rotation, scale and position factors; parametersForTime gives the five parameters
// and records the time as the last update.
TEST(TrackTransform, StartsAtItsDefaults) {
  TrackTransform t;
  EXPECT_EQ(t.getDeviceType(), 0);
  EXPECT_EQ(t.targets(), (std::vector<double>{1, 1, 0, 0, 0, 1, 1, 1, 1}));
  DeviceParameters p = t.parametersForTime(kStart);
  EXPECT_EQ(p.type, 0);
  EXPECT_EQ(p.parameters, (std::vector<double>{1, 1, 0, 0, 0}));
  EXPECT_EQ(t.lastUpdateTime(), kStart);
}

// Word 3 is 0.5, word 4 is 2 and word 5 is 3: parameter 0 takes word 4, parameter 1 takes word 3,
// and word 5 becomes the timestamp of both.
TEST(TrackTransform, ScaleValuesPutWordFourIntoHorizontalAndWordThreeIntoVertical) {
  TrackTransform t;
  send(t, {"scalevalues", "0.5", "2", "3", "0"});
  EXPECT_EQ(t.parametersForTime(kStart).parameters, (std::vector<double>{2, 0.5, 0, 0, 0}));
  EXPECT_EQ(t.timestamps()[0], 3u);
  EXPECT_EQ(t.timestamps()[1], 3u);
}

// A command with too few words is ignored without error, unless the whole message has three words
// or fewer, which gives error 1; unknown commands, matched case-sensitively, give error 3, and
// each error logs exactly one line.
TEST(TrackTransform, WordCountsAndErrors) {
  struct Case {
    std::vector<std::string> rest;  // from word 2
    int32_t error;
    bool changes;
  };
  const Case cases[] = {
      {{"scalevalues", "0.5", "2", "0", "0"}, 0, true},
      {{"scalevalues", "0.5", "2", "0"}, 0, false},  // 6 words: ignored
      {{"scalevalues"}, 1, false},                   // 3 words
      {{}, 1, false},
      {{"positionX", "0.3", "0", "0"}, 0, true},
      {{"positionX", "0.3", "0"}, 0, false},
      {{"positionY", "0.3", "0", "0"}, 0, true},
      {{"rotation", "45", "0", "0"}, 0, true},
      {{"rotation", "45"}, 0, false},
      {{"scale_smoothing", "1"}, 0, true},
      {{"position_smoothing", "1"}, 0, true},
      {{"rotation_smoothing", "1"}, 0, true},
      {{"Rotation", "45", "0", "0"}, 3, false},
      {{"scale", "2"}, 3, false},
      {{"state", "1"}, 0, false},
      {{"state", "0"}, 0, false},  // on defaults: a reset changes nothing
  };
  for (const auto& c : cases) {
    TrackTransform t;
    testing::LogCapture log;
    auto before = t.targets();
    FxError error = FxError::kNone;
    t.updateParameter(transform(c.rest), error);
    // Failure messages show the message's first eight words.
    EXPECT_EQ(static_cast<int32_t>(error), c.error) << joinWords(transform(c.rest), 0, 8);
    EXPECT_EQ(t.targets() != before, c.changes) << joinWords(transform(c.rest), 0, 8);
    EXPECT_EQ(log.lines().size(), c.error ? 1u : 0u);
  }
}

// Each control maps through 1 + 70 x c²: 1 gives 71, 0 gives 1, 0.5 gives 18.5; these land in
// targets 6, 7 and 5 for scale, position and rotation.
TEST(TrackTransform, EachGroupSmoothsWithItsOwnControl) {
  TrackTransform t;
  t.parametersForTime(kStart);
  send(t, {"scale_smoothing", "1"});     // 71
  send(t, {"position_smoothing", "0"});  // 1
  auto targets = send(t, {"rotation_smoothing", "0.5"});  // 18.5
  EXPECT_FLOAT_EQ(targets[5], 18.5f);
  EXPECT_FLOAT_EQ(targets[6], 71.0f);
  EXPECT_FLOAT_EQ(targets[7], 1.0f);
  // A smoothing message leaves its timestamp at 0.
  EXPECT_EQ(t.timestamps()[6], 0u);
  send(t, {"scalevalues", "0", "0", "0", "0"});
  send(t, {"positionX", "1", "0", "0"});
  send(t, {"positionY", "-1", "0", "0"});
  send(t, {"rotation", "37", "0", "0"});
  // One 15 ms period later scale has moved 1/71 of the way from 1 to 0, position with factor 1
  // lands on its targets, and rotation covers 37 / 18.5 = 2 of its 37.
  auto p = t.parametersForTime(kStart + 15 * kMs).parameters;
  EXPECT_FLOAT_EQ(p[0], 1.0f - 1.0f / 71.0f);
  EXPECT_FLOAT_EQ(p[1], 1.0f - 1.0f / 71.0f);
  EXPECT_FLOAT_EQ(p[2], 1.0f);
  EXPECT_FLOAT_EQ(p[3], -1.0f);
  EXPECT_FLOAT_EQ(p[4], 37.0f / 18.5f);
}

// A false state puts the targets, smoothing factors included, back to their defaults and zeroes
// all timestamps, and the next frame shows the defaults with no smoothing; a true state changes
// nothing.
TEST(TrackTransform, FalseStateResetsAtOnceTrueStateDoesNothing) {
  TrackTransform t;
  t.parametersForTime(kStart);
  send(t, {"scale_smoothing", "1"});
  send(t, {"scalevalues", "3", "4", "0", "0"});
  send(t, {"positionX", "0.5", "0", "0"});
  t.parametersForTime(kStart + 15 * kMs);
  auto before = send(t, {"state", "1"});
  EXPECT_EQ(t.targets(), before);
  send(t, {"state", "0"});
  EXPECT_EQ(t.targets(), (std::vector<double>{1, 1, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(t.parametersForTime(kStart + 30 * kMs).parameters, (std::vector<double>{1, 1, 0, 0, 0}));
  EXPECT_EQ(t.timestamps(), std::vector<uint64_t>(9, 0));
}

// With non-finite or extreme words and an overflowing smoothing control, every output stays finite
// over three 20 ms frames per word.
TEST(TrackTransform, NonFiniteWordsNeverPoisonTheOutputs) {
  TrackTransform t;
  t.parametersForTime(kStart);
  send(t, {"scale_smoothing", "0.3"});
  send(t, {"rotation_smoothing", "1e999"});
  uint64_t time = kStart;
  for (const char* word : {"nan", "inf", "1e300", "-3e38", "3e38"}) {
    send(t, {"scalevalues", word, word, "0", "0"});
    send(t, {"rotation", word, "0", "0"});
    for (int frame = 0; frame < 3; ++frame) {
      time += 20 * kMs;
      for (double v : t.parametersForTime(time).parameters) EXPECT_TRUE(std::isfinite(v)) << word;
    }
  }
}

}  // namespace
}  // namespace tolvane
