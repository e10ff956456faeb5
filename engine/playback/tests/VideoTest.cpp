/*
 * Tests Video, one playback slot, through a fixture that supplies a FakeClock for the times, a
 * FakeParent that receives results and a FakeScene that records each source request and hands back
 * fake sources. Each test sets up a slot with setters, drives it through time stamps in
 * nanoseconds taken from the fake clock, and reads the result through getters and the fakes'
 * records. The areas covered are load codes and file names, assigning and clearing sources, the
 * opacity envelope, loop wrapping, the drum clock with its queued speed changes and lock, drum
 * warp points, pre-roll, caching, loadram forwarding and preload descriptions.
 */
#include "engine/playback/Video.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "engine/playback/tests/PlaybackFakes.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::FakeClipSource;
using testing::FakeClock;
using testing::FakeParent;
using testing::FakeScene;
using testing::LogCapture;

// Nanoseconds per millisecond. Every time stamp passed to Video is in ns, while positions and
// envelope lengths are in ms.
constexpr uint64_t kMs = 1'000'000;

// A "warpinfo" message for mode, position, time tag and points.
Words warpInfo(int mode, double positionMs, uint64_t tag, std::vector<std::string> points) {
  auto [low, high] = testing::timeTagWords(tag);
  Words words = {"/device7", "3", "warpinfo", std::to_string(mode), std::to_string(positionMs), low, high};
  words.insert(words.end(), points.begin(), points.end());
  return words;
}

// Members are initialised in declaration order. That order lets video take &parent after parent
// exists, and lets t0 read the clock after the clock is built.
class VideoTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeParent parent;
  std::shared_ptr<FakeScene> scene = std::make_shared<FakeScene>();
  Video video{4, &parent};
  uint64_t t0 = clock.now();

  // Only the fixture's video gets a scene. A Video made inside a test has none, which is what
  // AssignWithoutSceneFails depends on.
  void SetUp() override { video.setSceneRef(scene); }
};

TEST_F(VideoTest, NewSlotHasItsStartValues) {
  EXPECT_EQ(video.slot(), 4);
  EXPECT_DOUBLE_EQ(video.envAttack(), 2.4);
  EXPECT_DOUBLE_EQ(video.envDecay(), 0.0);
  EXPECT_DOUBLE_EQ(video.envSustain(), 1.0);
  EXPECT_DOUBLE_EQ(video.envRelease(), 7.9);
  EXPECT_DOUBLE_EQ(video.speed(), 1.0);
  EXPECT_DOUBLE_EQ(video.endTime(), -1.0);
  EXPECT_EQ(video.slotref(), -1);
  EXPECT_EQ(video.ArrUseCount(), -1);
  // No note has arrived yet, so the clock has no start time.
  EXPECT_EQ(video.time(), Video::kNoNoteYet);
  EXPECT_TRUE(video.env2Opacity());
  EXPECT_EQ(video.memberCount(), 0);
  EXPECT_EQ(video.loadFlag(), 0);
  EXPECT_FALSE(video.TextureSourceRef());
}

// ---- file-name rule and load codes ----

TEST_F(VideoTest, FileNameRule) {
  struct Case {
    const char* path;
    const char* result;
    bool separate;
  };
  // Only the exact lowercase suffixes "_capture.aif" and "_split.aif" switch to ".mov" and set the
  // separate flag. ".aiff", upper case and the empty path pass through unchanged.
  const Case cases[] = {
      {"/clips/take1_capture.aif", "/clips/take1_capture.mov", true},
      {"/clips/take1_split.aif", "/clips/take1_split.mov", true},
      {"_capture.aif", "_capture.mov", true},
      {"/clips/take1.aif", "/clips/take1.aif", false},
      {"/clips/take1_capture.aiff", "/clips/take1_capture.aiff", false},
      {"/clips/take1_CAPTURE.aif", "/clips/take1_CAPTURE.aif", false},
      {"/clips/movie.mov", "/clips/movie.mov", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    // The flag is first set to the opposite of the expected value. The next check therefore proves
    // that fileNameProcessing itself sets it, in both directions.
    video.setSeparateAVFiles(!c.separate);
    EXPECT_EQ(video.fileNameProcessing(c.path), c.result) << c.path;
    EXPECT_EQ(video.separateAVFiles(), c.separate) << c.path;
  }
}

TEST(VideoLoadCode, MapsEveryLoadStatus) {
  struct Case {
    int32_t status;
    int32_t code;
    int32_t codeSeparate;
  };
  // Only status 1 depends on separate files: it gives code 4 alone and 0 with a separate sound
  // file. Unnamed statuses such as 99 and −1 fall to code 3, like the other failure statuses.
  const Case cases[] = {
      {0, 0, 0}, {1, 4, 0}, {2, 1, 1}, {3, 2, 2},  {4, 3, 3},  {5, 3, 3},  {6, 3, 3},  {7, 2, 2},
      {8, 2, 2}, {9, 3, 3}, {10, 5, 5}, {11, 6, 6}, {12, 3, 3}, {99, 3, 3}, {-1, 3, 3},
  };
  for (const Case& c : cases) {
    // Statuses without a name of their own still arrive as numbers.
    const auto status = static_cast<LoadStatus>(c.status);
    EXPECT_EQ(Video::loadCodeForStatus(status, false), c.code) << c.status;
    EXPECT_EQ(Video::loadCodeForStatus(status, true), c.codeSeparate) << c.status;
  }
}

TEST_F(VideoTest, AssignLoadsTheMovieOfASeparateRecording) {
  scene->nextStatus = LoadStatus::kVideoOrImage;  // picture without sound
  // 1500 ms is 1.5 s, which is 900 at the timescale of 600 checked below.
  video.setPreloadPosition(1500.0);
  EXPECT_EQ(video.assign("/clips/take1_capture.aif"), 0);
  ASSERT_EQ(scene->requests.size(), 1u);
  EXPECT_EQ(scene->requests[0].first, "/clips/take1_capture.mov");
  EXPECT_EQ(scene->requests[0].second, MediaTime::make(900, 600));
  EXPECT_EQ(video.filename(), "/clips/take1_capture.mov");
  // One successful assign raises memberCount from 0 and ArrUseCount from −1, both to 1, and sets
  // loadFlag to 1.
  EXPECT_EQ(video.memberCount(), 1);
  EXPECT_EQ(video.ArrUseCount(), 1);
  EXPECT_EQ(video.loadFlag(), 1);
  EXPECT_EQ(video.TextureSourceRef(), scene->sources.at(0));

  // The same scene status, but without the separate-file rewrite, gives the other column of status
  // 1.
  EXPECT_EQ(video.assign("/clips/plain.mov"), 4);  // the same status without a separate sound file
}

TEST_F(VideoTest, AssignReplacesTheSourceAndKeepsItWhenTheSceneFails) {
  // −1 means no preload position, so the request below asks for time 0.
  video.setPreloadPosition(-1.0);  // none: start at the beginning
  ASSERT_EQ(video.assign("/clips/a.mov"), 0);
  EXPECT_EQ(scene->requests.back().second, MediaTime::make(0, 600));
  auto first = scene->sources.at(0);
  // The video registers as the one observer of its source. Later steps check that this observer is
  // removed.
  EXPECT_EQ(first->observerCount(), 1u);

  // When the scene fails outright, assign returns 3 and the old source and loadFlag stay in place.
  scene->failNext = true;
  EXPECT_EQ(video.assign("/clips/b.mov"), 3);
  EXPECT_EQ(video.TextureSourceRef(), first);
  EXPECT_EQ(video.loadFlag(), 1);

  // A load that returns a nonzero status still installs the new source. It removes the old source
  // from the scene and unregisters from it, which is unlike the scene failure above.
  scene->nextStatus = LoadStatus::kUnreachable;
  EXPECT_EQ(video.assign("/clips/c.mov"), 6);
  EXPECT_EQ(scene->removed, 1);
  EXPECT_EQ(first->observerCount(), 0u);
  EXPECT_EQ(video.TextureSourceRef(), scene->sources.at(0));
  EXPECT_EQ(scene->sources.at(0)->observerCount(), 1u);
}

TEST_F(VideoTest, AssignWithoutSceneFails) {
  // No setSceneRef on this video: assign fails with 3 and leaves no source.
  Video lone(0, &parent);
  EXPECT_EQ(lone.assign("/clips/a.mov"), 3);
  EXPECT_FALSE(lone.TextureSourceRef());
}

TEST_F(VideoTest, AlphaAndHapComeFromTheSource) {
  // With no source yet, both flags read false.
  EXPECT_FALSE(video.checkAlpha());
  EXPECT_FALSE(video.checkHap());
  scene->nextKind = TextureSourceSubType::kHap;
  scene->nextAlpha = true;
  video.assign("/clips/hap.mov");
  EXPECT_TRUE(video.checkAlpha());
  EXPECT_TRUE(video.checkHap());
}

TEST_F(VideoTest, ClearEmptiesTheSlotAndGivesTheSourceBack) {
  video.assign("/clips/a.mov");
  auto source = scene->sources.at(0);
  video.setSlotref(3);
  video.setWarpmarkers("0 0 4 2");
  video.setLoopEnable(true);
  video.setLoadram(true);
  video.setDrumWarpInfo({0, 0, 1000, 1000});
  video.setDrumWarpStartOffset(12.0);
  // A queued speed change and a preload description are added so that the checks below can see
  // clear() empty both queues.
  video.queueSpeedChange(2.0, t0 + 10 * kMs);
  video.addPreloadDescription({1, 500});

  video.clear();
  EXPECT_EQ(scene->removed, 1);
  EXPECT_EQ(source->observerCount(), 0u);
  EXPECT_FALSE(video.TextureSourceRef());
  EXPECT_EQ(video.filename(), "");
  EXPECT_FALSE(video.warpmarkers());
  EXPECT_EQ(video.memberCount(), 0);
  // After a load, clear() sets loadFlag to −1. A slot that never loaded keeps 0, as the check on
  // fresh below shows.
  EXPECT_EQ(video.loadFlag(), -1);
  EXPECT_EQ(video.slotref(), -1);
  EXPECT_EQ(video.ArrUseCount(), -1);
  EXPECT_DOUBLE_EQ(video.preloadPosition(), -1.0);
  EXPECT_DOUBLE_EQ(video.preloadValue(), -1.0);
  EXPECT_DOUBLE_EQ(video.endTime(), -1.0);
  EXPECT_FALSE(video.loopEnable());
  EXPECT_FALSE(video.loadram());
  EXPECT_FALSE(video.hasDrumWarpInfo());
  EXPECT_DOUBLE_EQ(video.drumWarpStartOffset(), 0.0);
  EXPECT_TRUE(video.speedAutomation().empty());
  EXPECT_TRUE(video.preloadPositionDescriptions().empty());

  Video fresh(1, &parent);
  fresh.clear();
  EXPECT_EQ(fresh.loadFlag(), 0);  // a slot that never loaded keeps 0
}

// ---- envelope ----

TEST_F(VideoTest, EnvelopeStages) {
  video.setEnvAttack(10);
  video.setEnvDecay(20);
  video.setEnvSustain(0.5);
  video.setStart(0, t0);
  struct Case {
    double afterMs;
    double opacity;
  };
  // Attack 10 ms rises linearly, so 5 ms gives 0.5. Decay runs from 10 to 30 ms, so 20 ms is
  // halfway from 1 to 0.5, which is 0.75. After that it holds sustain. The (0, 0) release
  // arguments mean that no release is in progress.
  const Case held[] = {{0, 0.0}, {5, 0.5}, {10, 1.0}, {20, 0.75}, {30, 0.5}, {40, 0.5}, {1000, 0.5}};
  for (const Case& c : held) {
    EXPECT_NEAR(video.getOpacity(t0 + static_cast<uint64_t>(c.afterMs * kMs), 0, 0), c.opacity, 1e-12) << c.afterMs;
  }
  // Note-off at sustain (last value 0.5) with a 10 ms release.
  uint64_t rs = t0 + 1000 * kMs, re = rs + 10 * kMs;
  // Linear from the last value 0.5 to 0 over rs..re: 5 ms into 10 ms gives 0.25, and frames past
  // re stay at 0.
  const Case release[] = {{0, 0.5}, {5, 0.25}, {10, 0.0}, {11, 0.0}};
  for (const Case& c : release) {
    EXPECT_NEAR(video.getOpacity(rs + static_cast<uint64_t>(c.afterMs * kMs), rs, re), c.opacity, 1e-12) << c.afterMs;
  }
}

TEST_F(VideoTest, EnvelopeEdges) {
  video.setEnvAttack(0);
  video.setEnvDecay(0);
  video.setEnvSustain(0.7);
  video.setStart(0, t0);
  // Attack and decay are both 0, so the first frame is already at the sustain level 0.7.
  EXPECT_DOUBLE_EQ(video.getOpacity(t0, 0, 0), 0.7);  // sustain from the first frame

  // A frame before the note's time is the note's first instant, not 2^64 ns later.
  video.setEnvAttack(10);
  EXPECT_DOUBLE_EQ(video.getOpacity(t0 - 5 * kMs, 0, 0), 0.0);

  // A frame before the release start holds the last value; a release without length ends at once.
  video.setLastOpacityValue(0.8);
  EXPECT_DOUBLE_EQ(video.getOpacity(t0 - kMs, t0, t0 + 10 * kMs), 0.8);
  EXPECT_DOUBLE_EQ(video.getOpacity(t0 - kMs, t0, t0), 0.8);
  // A release with no length gives 0 from its start on.
  EXPECT_DOUBLE_EQ(video.getOpacity(t0, t0, t0), 0.0);
  EXPECT_DOUBLE_EQ(video.getOpacity(t0, t0 + kMs, t0), 0.0);  // stop before start
  EXPECT_TRUE(std::isfinite(video.getOpacity(t0 - kMs, t0 + kMs, t0)));

  // With env2Opacity off the envelope is bypassed and opacity is 1, even inside a release.
  video.setEnv2Opacity(false);
  EXPECT_DOUBLE_EQ(video.getOpacity(t0, t0, t0 + kMs), 1.0);
}

// ---- loop ----

TEST_F(VideoTest, DrumLoopWraps) {
  video.setLoopStart(1000);
  video.setLoopLength(500);
  struct Case {
    double in, out;
  };
  // The cases run in order on one video, so any loop offset that applyLoop keeps carries from one
  // case to the next. The loop covers 1000..1500. Values below its end pass through. Past the end,
  // each result equals (in − 1000) mod 500 + 1000; for example 2600 gives 1600 mod 500 = 100, so
  // 1100.
  const Case steps[] = {{900, 900}, {1200, 1200}, {1700, 1200}, {2600, 1100}, {2700, 1200}, {2999, 1499}, {3000, 1000}};
  for (const Case& c : steps) EXPECT_DOUBLE_EQ(video.applyLoop(c.in), c.out) << c.in;
}

TEST_F(VideoTest, DrumLoopDegenerateLengthsNeitherHangNorDivideByZero) {
  video.setLoopStart(1000);
  for (double length : {0.0, -500.0}) {
    video.setLoopLength(length);
    // The loop offset is reset so that each length starts from the same state.
    video.setInternalLoopOffset(0);
    EXPECT_DOUBLE_EQ(video.applyLoop(5000), 5000) << length;  // a loop without length does not loop
  }
  // A tiny loop far from its start: one fmod, the result stays inside the loop.
  video.setLoopLength(1e-9);
  video.setInternalLoopOffset(0);
  // 1e12 is far outside a loop of length 1e-9. The result must still land inside [1000, 1000 +
  // 1e-9].
  double p = video.applyLoop(1e12);
  EXPECT_GE(p, 1000.0);
  EXPECT_LE(p, 1000.0 + 1e-9);
  EXPECT_TRUE(std::isfinite(video.internalLoopOffset()));

  // A clock that steps back behind what the loop took off stays inside the loop.
  video.setLoopLength(500);
  video.setInternalLoopOffset(0);
  EXPECT_DOUBLE_EQ(video.applyLoop(2600), 1100);
  // 1600 is behind the 2600 just wrapped. The expected 1100 is (1600 − 1000) mod 500 + 1000, the
  // same result a fresh call would give.
  double back = video.applyLoop(1600);
  EXPECT_GE(back, 1000.0);
  EXPECT_LT(back, 1500.0);
  EXPECT_DOUBLE_EQ(back, 1100.0);
}

// ---- drum clock ----

TEST_F(VideoTest, NoNoteGivesNoPosition) {
  // A note time of 0 gives position −1 for any frame.
  video.setTime(0);
  EXPECT_DOUBLE_EQ(video.getPositionForTime(t0), -1.0);
}

TEST_F(VideoTest, ClockRunsFromTheNote) {
  EXPECT_TRUE(video.setStart(250, t0));
  EXPECT_TRUE(video.didJustStart());
  // At speed 1 the clock moves 1 ms of the file per ms: 250 + 40 = 290. At speed 0.5 the same
  // frame gives 250 + 20 = 270.
  EXPECT_DOUBLE_EQ(video.getPositionForTime(t0 + 40 * kMs), 290);
  video.setSpeed(0.5);
  EXPECT_DOUBLE_EQ(video.getPositionForTime(t0 + 40 * kMs), 270);
  EXPECT_DOUBLE_EQ(video.lastposition(), 270);
  // A frame before the note shows the note's start position.
  EXPECT_DOUBLE_EQ(video.getPositionForTime(t0 - 40 * kMs), 250);
  // 0 means now.
  clock.advanceMs(100);
  // The clock stands at t0 + 100 ms, so the position is 250 + 0.5 × 100 = 300.
  EXPECT_DOUBLE_EQ(video.getPositionForTime(0), 300);
}

TEST_F(VideoTest, OldNoteIsNotJustStarted) {
  // The note's time is now 5 ms in the past when setStart sees it, and didJustStart stays false.
  clock.advanceMs(5);
  video.setStart(0, t0);
  EXPECT_FALSE(video.didJustStart());
}

TEST_F(VideoTest, QueuedSpeedChangesApplyInOrder) {
  struct Case {
    const char* name;
    std::vector<Video::SpeedChange> changes;
    uint64_t atMs;
    double position;
    size_t left;
    double speedAfter;
  };
  // Traces from 0 at speed 1. Case one: 100 ms at speed 1, plus 100 at speed 2, plus 100 at speed
  // 0.5, gives 100 + 200 + 50 = 350. Case two: 100 + 200 × 2 = 500, and the change at 400 ms stays
  // queued. Case four: speed 2 applies from t0 on, so 100 ms gives 200.
  const Case cases[] = {
      {"two changes", {{2.0, t0 + 100 * kMs}, {0.5, t0 + 200 * kMs}}, 300, 350.0, 0, 0.5},
      {"one due, one later", {{2.0, t0 + 100 * kMs}, {0.5, t0 + 400 * kMs}}, 300, 500.0, 1, 2.0},
      {"none due", {{2.0, t0 + 400 * kMs}}, 300, 300.0, 1, 1.0},
      // A change timed before the anchor is in force from the anchor on; nothing wraps.
      {"before the anchor", {{2.0, t0 - 50 * kMs}}, 100, 200.0, 0, 2.0},
  };
  for (const Case& c : cases) {
    // A new Video for each case keeps queues and speeds from carrying over between cases.
    Video v(0, &parent);
    v.setStart(0, t0);
    for (const auto& change : c.changes) v.queueSpeedChange(change.speed, change.timeNs);
    EXPECT_DOUBLE_EQ(v.getPositionForTime(t0 + c.atMs * kMs), c.position) << c.name;
    EXPECT_EQ(v.speedAutomation().size(), c.left) << c.name;
    EXPECT_DOUBLE_EQ(v.speed(), c.speedAfter) << c.name;
  }
}

TEST_F(VideoTest, BusySpeedLockLeavesTheQueueForALaterFrame) {
  video.setStart(0, t0);
  video.queueSpeedChange(2.0, t0 + 100 * kMs);
  {
    // The message side holds the lock (another thread: the render side only tries it).
    std::promise<void> locked, done;
    // The promise pair keeps the lock held from before the frame is read until after it. The frame
    // therefore always meets a busy lock.
    std::thread holder([&] {
      std::lock_guard busy(video.speedAutomationLock());
      locked.set_value();
      done.get_future().wait();
    });
    locked.get_future().wait();
    // 300 ms at speed 1. The due change at 100 ms is skipped, not waited for.
    EXPECT_DOUBLE_EQ(video.getPositionForTime(t0 + 300 * kMs), 300.0);  // current speed
    done.set_value();
    holder.join();
  }
  EXPECT_EQ(video.speedAutomation().size(), 1u);
  // With the lock free, the same frame applies the change: 100 + 200 × 2 = 500.
  EXPECT_DOUBLE_EQ(video.getPositionForTime(t0 + 300 * kMs), 500.0);
}

TEST_F(VideoTest, RestartingTheSameNoteKeepsTheAnchor) {
  EXPECT_TRUE(video.setStart(100, t0));
  video.setLoopStart(0);
  video.setLoopLength(50);
  // Position 175 in the loop 0..50 leaves a nonzero loop offset, so the reset by the repeated note
  // below can be seen.
  video.applyLoop(175);
  ASSERT_NE(video.internalLoopOffset(), 0.0);
  video.queueSpeedChange(3.0, t0 + 500 * kMs);

  // The same note time returns false. The anchor stays at 100 while position becomes 400, the loop
  // offset is cleared and the queue is kept.
  EXPECT_FALSE(video.setStart(400, t0));
  EXPECT_DOUBLE_EQ(video.referencePosition(), 100);
  EXPECT_DOUBLE_EQ(video.position(), 400);
  EXPECT_DOUBLE_EQ(video.internalLoopOffset(), 0.0);
  EXPECT_EQ(video.speedAutomation().size(), 1u);

  // A new note settles the queue: its last speed stays.
  EXPECT_TRUE(video.setStart(0, t0 + kMs));
  EXPECT_TRUE(video.speedAutomation().empty());
  EXPECT_DOUBLE_EQ(video.speed(), 3.0);
  EXPECT_EQ(video.referenceTime(), t0 + kMs);
}

TEST_F(VideoTest, StopPlayingSettlesTheQueue) {
  video.queueSpeedChange(2.0, t0 + 100 * kMs);
  video.queueSpeedChange(0.25, t0 + 200 * kMs);
  // Every queued change is applied at once, so the last one, 0.25, remains as the speed.
  video.stopPlaying();
  EXPECT_DOUBLE_EQ(video.speed(), 0.25);
  EXPECT_TRUE(video.speedAutomation().empty());
}

TEST_F(VideoTest, ReferenceMovesTheAnchor) {
  video.setStart(0, t0);
  video.setReference(1000, t0 + 100 * kMs);
  // The new anchor is 1000 at t0 + 100 ms, and 50 ms later the position is 1050.
  EXPECT_DOUBLE_EQ(video.getPositionForTime(t0 + 150 * kMs), 1050);
}

// ---- drum warp points ----

TEST_F(VideoTest, WarpDrumPositionMapsBetweenThePoints) {
  video.setDrumWarpInfo({0, 0, 1000, 2000, 2000, 2500});
  struct Case {
    double in, out;
  };
  // Points (0→0), (1000→2000), (2000→2500). 500 gives 1000 and 1500 gives 2250 by linear
  // interpolation. Inputs before the first point give −1, and so do inputs at or after the last
  // point.
  const Case cases[] = {{-10, -1}, {0, 0}, {500, 1000}, {1000, 2000}, {1500, 2250}, {2000, -1}, {2500, -1}};
  // The plain warpDrumPosition and warpDrumStart are called here with drumWarpInfoLock held.
  // Elsewhere warpDrumPositionLocked is called without it.
  std::lock_guard lock(video.drumWarpInfoLock());
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(video.warpDrumPosition(c.in), c.out) << c.in;
  video.setDrumWarpStartOffset(100);
  // The offset is subtracted first: 600 − 100 = 500, which maps to 1000.
  EXPECT_DOUBLE_EQ(video.warpDrumPosition(600), 1000);
}

TEST_F(VideoTest, WarpDrumStartMakesTheStartMapToItself) {
  // Points (0→100), (1000→1100) and (2000→3100).
  video.setDrumWarpInfo({0, 100, 1000, 1100, 2000, 3100});
  LogCapture log;
  struct Case {
    double start, offset;
  };
  // 600 lies at u = 500; 50 lies before the first point (extrapolated u = −50).
  const Case cases[] = {{600, 100}, {2100, 600}, {50, 100}};
  for (const Case& c : cases) {
    double offset;
    {
      std::lock_guard lock(video.drumWarpInfoLock());
      offset = video.warpDrumStart(c.start);
    }
    EXPECT_DOUBLE_EQ(offset, c.offset) << c.start;
    video.setDrumWarpStartOffset(offset);
    std::lock_guard lock(video.drumWarpInfoLock());
    // 50 is skipped because 50 − 100 = −50 falls before the first point, where warpDrumPosition
    // gives −1.
    if (c.start >= 100) {
      EXPECT_DOUBLE_EQ(video.warpDrumPosition(c.start), c.start) << c.start;
    }
  }
  EXPECT_FALSE(log.contains("warpdrumstart range issue"));

  // Beyond the last point, or before a first point with no second one, or with no slope.
  const std::vector<std::vector<double>> outside = {{0, 100, 1000, 1100}, {0, 100}, {0, 100, 10, 100}};
  const double starts[] = {5000, 50, 50};
  for (size_t i = 0; i < outside.size(); ++i) {
    video.setDrumWarpInfo(outside[i]);
    std::lock_guard lock(video.drumWarpInfoLock());
    // Each of the three cases falls back to offset 0 and logs the range message once, so the log
    // count is 3.
    EXPECT_DOUBLE_EQ(video.warpDrumStart(starts[i]), 0.0) << i;
  }
  EXPECT_EQ(log.count("warpdrumstart range issue"), 3u);
}

TEST_F(VideoTest, WarpInfoWithANewTimeStartsTheClock) {
  uint64_t tag = t0 + 7;
  Words words = warpInfo(0, 250, tag, {"0", "0", "1000", "2000"});
  // A tag different from the current note time re-anchors the clock at the tag and the message's
  // position 250. It also stores the points and derives the offset from that position.
  ASSERT_TRUE(video.fillWarpInfo(words));
  EXPECT_EQ(video.time(), tag);
  EXPECT_EQ(video.referenceTime(), tag);
  EXPECT_DOUBLE_EQ(video.referencePosition(), 250);
  EXPECT_EQ(video.drumWarpInfo(), (std::vector<double>{0, 0, 1000, 2000}));
  // 250 in the file lies at u = 125: offset 125.
  EXPECT_DOUBLE_EQ(video.drumWarpStartOffset(), 125);
  // With offset 125, position 250 maps through the points back to itself.
  EXPECT_DOUBLE_EQ(video.warpDrumPositionLocked(250), 250);
}

TEST_F(VideoTest, WarpInfoModeMinusTwoOnlyReplacesThePoints) {
  video.setStart(400, t0);
  clock.advanceMs(100);
  // Mode −2 stores the points but leaves the time, anchor and offset alone, and it ignores the
  // position 999.
  Words words = warpInfo(-2, 999, t0, {"0", "0", "1000", "1000"});
  ASSERT_TRUE(video.fillWarpInfo(words));
  EXPECT_EQ(video.referenceTime(), t0);
  EXPECT_DOUBLE_EQ(video.referencePosition(), 400);
  EXPECT_DOUBLE_EQ(video.drumWarpStartOffset(), 0);
  EXPECT_EQ(video.drumWarpInfo().size(), 4u);
}

TEST_F(VideoTest, WarpInfoForTheRunningNoteKeepsTheClockGoing) {
  video.setStart(400, t0);
  clock.advanceMs(100);
  // Same note, mode 0: the clock (at 500, no old points: the file position) keeps running.
  Words words = warpInfo(0, 999, t0, {"0", "0", "1000", "2000"});
  ASSERT_TRUE(video.fillWarpInfo(words));
  EXPECT_EQ(video.referenceTime(), clock.now());
  EXPECT_DOUBLE_EQ(video.referencePosition(), 500);
  EXPECT_DOUBLE_EQ(video.drumWarpStartOffset(), 250);  // 500 in the file lies at u = 250

  // Again 100 ms later, now through the old points: clock 600 → 600 − 250 = 350 → file 700.
  clock.advanceMs(100);
  ASSERT_TRUE(video.fillWarpInfo(words));
  EXPECT_DOUBLE_EQ(video.referencePosition(), 700);
  EXPECT_DOUBLE_EQ(video.drumWarpStartOffset(), 350);
}

TEST_F(VideoTest, BadWarpInfoKeepsThePoints) {
  LogCapture log;
  video.setDrumWarpInfo({0, 0, 10, 10});
  // One point value and three point values: an odd count is rejected, the message is logged, and
  // the stored points stay.
  EXPECT_FALSE(video.fillWarpInfo({"/device7", "3", "warpinfo", "0", "0", "1", "0", "5"}));
  EXPECT_FALSE(video.fillWarpInfo({"/device7", "3", "warpinfo", "0", "0", "1", "0", "5", "6", "7"}));
  EXPECT_EQ(log.count("incorrect warpinfo message"), 2u);
  EXPECT_EQ(video.drumWarpInfo().size(), 4u);
  video.warpInfoClear();
  EXPECT_FALSE(video.hasDrumWarpInfo());
  EXPECT_DOUBLE_EQ(video.warpDrumPositionLocked(123), 123);  // without points: unchanged
}

TEST_F(VideoTest, DrumWarpStartOffsetAtANewNote) {
  // Without points there is no segment to search, and the offset stays 0.
  video.updateDrumWarpStartOffset(600);  // no points: nothing
  EXPECT_DOUBLE_EQ(video.drumWarpStartOffset(), 0);
  video.setDrumWarpInfo({0, 100, 1000, 1100});
  // 600 lies at 500 on the segment 100..1100, so the offset is 100.
  video.updateDrumWarpStartOffset(600);
  EXPECT_DOUBLE_EQ(video.drumWarpStartOffset(), 100);
}

// ---- pre-roll, pinning, load to memory ----

TEST_F(VideoTest, PrerollTime) {
  struct Case {
    double preload, value, regionStart, result;
  };
  // Each result is max(preload − value, regionStart): 4000, then the region start 4500, then 0 in
  // place of −500, then −500, which is above −2000.
  const Case cases[] = {{5000, 1000, 0, 4000}, {5000, 1000, 4500, 4500}, {500, 1000, 0, 0}, {500, 1000, -2000, -500}};
  for (const Case& c : cases) {
    video.setPreloadPosition(c.preload);
    video.setPreRollValue(c.value);
    video.setFileRegionStart(c.regionStart);
    video.calculatePrerollTime();
    EXPECT_DOUBLE_EQ(video.preRollTime(), c.result);
  }
}

TEST_F(VideoTest, CachingGoesToTheSource) {
  // Both caching calls return false while the slot has no source.
  EXPECT_FALSE(video.cacheFrameType(CacheFrameType::kStartCollection, MediaTime::make(600, 600)));
  EXPECT_FALSE(video.cacheTimeRangeStartingAt(MediaTime::zero(), MediaTime::make(600, 600)));
  video.assign("/clips/a.mov");
  auto source = scene->sources.at(0);
  EXPECT_TRUE(video.cacheFrameType(CacheFrameType::kPrerollCollection, MediaTime::make(300, 600)));
  // Invalid times are still passed on and accepted while the source accepts ranges.
  EXPECT_TRUE(video.cacheTimeRangeStartingAt(MediaTime::invalid(), MediaTime::invalid()));
  source->acceptRanges = false;
  EXPECT_FALSE(video.cacheTimeRangeStartingAt(MediaTime::zero(), MediaTime::make(600, 600)));
  ASSERT_EQ(source->frames.size(), 1u);
  EXPECT_EQ(source->frames[0].first, 5);
  // The rejected range call is recorded too, so the source holds two range requests but only one
  // frame request.
  EXPECT_EQ(source->ranges.size(), 2u);
}

TEST_F(VideoTest, LoadramResultsReachTheHandlerOnlyWhileRequested) {
  video.assign("/clips/a.mov");
  video.setSlotref(9);
  auto source = scene->sources.at(0);
  const LoadramResult loaded{true, 123456789012};
  // Posted before setLoadram(true), so the result is dropped.
  source->post(loaded);
  EXPECT_TRUE(parent.loadram.empty());

  video.setLoadram(true);
  source->post(loaded);
  source->post(LoadramResult{false, 0});  // still loading
  ASSERT_EQ(parent.loadram.size(), 2u);
  // Each forwarded record holds the flag as 1 or 0, the value, and the slotref 9 set above.
  EXPECT_EQ(parent.loadram[0], (FakeParent::LoadramResult{1, 123456789012, 9}));
  EXPECT_EQ(parent.loadram[1], (FakeParent::LoadramResult{0, 0, 9}));

  video.clear();
  // clear() unregisters from the source, so no later result can reach the parent.
  EXPECT_EQ(source->observerCount(), 0u);
}

TEST_F(VideoTest, PreloadDescriptionsReplaceByPosition) {
  // Entries are matched by their second value. {2, 500, 9} replaces {1, 500, 7} in the first
  // place, and a one-value entry has nothing to match, so it is dropped.
  video.addPreloadDescription({1, 500, 7});
  video.addPreloadDescription({3, 800});
  video.addPreloadDescription({2, 500.0, 9});
  video.addPreloadDescription({4});  // no position: dropped
  auto d = video.preloadPositionDescriptions();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (std::vector<double>{2, 500, 9}));
  EXPECT_EQ(d[1], (std::vector<double>{3, 800}));
}

TEST(VideoHelpers, SignedDifference) {
  // The first time minus the second, from ns to ms, with the sign kept: (3e6 − 1e6) ns = 2 ms.
  EXPECT_DOUBLE_EQ(Video::timestampDiffMS(3'000'000, 1'000'000), 2.0);
  EXPECT_DOUBLE_EQ(Video::timestampDiffMS(1'000'000, 3'000'000), -2.0);
}

}  // namespace
}  // namespace tolvane
