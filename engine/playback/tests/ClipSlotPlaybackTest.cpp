/*
 * Checks ClipSlotPlayback, the clock of a clip slot, which turns an anchor (a position stamped
 * with a time) into a file position in milliseconds. An unwarped clip counts seconds; a warped one
 * counts beats through tempo, loop and warp markers. Reports from Live re-anchor it only when they
 * drift beyond 100 ms, and a whole loop apart counts as no drift. Starting a video anchors at its
 * preload position, warping changes send warning replies to the parent, and refreshWarpMarkers
 * moves a video's preload and loop start positions onto new markers. Time comes from FakeClock,
 * and FakeParent collects the replies.
 */
#include "engine/playback/ClipSlotPlayback.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/playback/tests/PlaybackFakes.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::FakeClock;
using testing::FakeParent;
using testing::LogCapture;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;

// t0 is read from the fake clock when the fixture is built, so every time in a test is an offset
// from it. makeVideo's preload value is in beats for a warped clip and in milliseconds for an
// unwarped one.
class ClipSlotTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeParent parent;
  ClipSlotPlayback clip{&parent};
  uint64_t t0 = clock.now();

  std::shared_ptr<Video> makeVideo(const std::string& file, std::optional<std::string> markers, double preloadValue) {
    auto v = std::make_shared<Video>(0, &parent);
    v->setFilename(file);
    v->setWarpmarkers(std::move(markers));
    v->setPreloadValue(preloadValue);
    return v;
  }
  std::string warning(int value) { return "/source 7 warpmarkerwarning " + std::to_string(value); }
};

TEST_F(ClipSlotTest, NewClockIsIdle) {
  EXPECT_FALSE(clip.warping());
  EXPECT_FALSE(clip.playing());
  EXPECT_FALSE(clip.video());
  EXPECT_DOUBLE_EQ(clip.tempo(), 0);
  EXPECT_DOUBLE_EQ(clip.position(), 0);
  EXPECT_DOUBLE_EQ(clip.refPositionTime(), 0);
  EXPECT_EQ(clip.warpMarkers().markercount(), 0);
}

TEST_F(ClipSlotTest, PositionsAfterAGivenTime) {
  struct Case {
    const char* name;
    bool warping;
    double tempo;
    bool looping;
    double loopStart, loopEnd;
    double anchor;     // beats when warped, else seconds
    double afterSeconds;
    double expectedMs;
  };
  // Warp markers "0 0 4 2": 120 beats per minute in the file, beat b at b / 2 seconds.
  const Case cases[] = {
      {"unwarped", false, 120, false, 0, 0, 10.0, 1.5, 11500},
      {"unwarped ignores the loop", false, 120, true, 0, 4, 3.0, 2.0, 5000},
      {"warped 120", true, 120, false, 0, 0, 2.0, 1.0, 2000},
      {"warped 60", true, 60, false, 0, 0, 2.0, 1.0, 1500},
      {"warped past the markers", true, 120, false, 0, 0, 2.0, 5.0, 6000},
      {"warped loop", true, 120, true, 0, 4, 3.0, 1.0, 500},
      {"warped loop, far past", true, 120, true, 0, 4, 3.0, 100.0, 1500},
      {"warped loop at its end", true, 120, true, 0, 4, 3.0, 0.5, 0},
      {"loop end before start", true, 120, true, 5, 4, 3.0, 1.0, 2500},
      {"loop of no length", true, 120, true, 4, 4, 3.0, 1.0, 2500},
      {"no tempo yet", true, 0, false, 0, 0, 2.0, 1.0, 1000},
  };
  // Each case builds a fresh clock with markers "0 0 4 2". In "warped 60", one second at 60 bpm
  // adds one beat to the anchor at beat 2, and beat 3 lies at 1.5 s, hence 1500 ms. Looped beats
  // wrap into 0..4: 100 s at 120 bpm reaches beat 203, which wraps to beat 3, 1500 ms. A loop
  // whose end is not after its start plays as no loop, and tempo 0 leaves the position at beat 2,
  // 1000 ms.
  for (const Case& c : cases) {
    ClipSlotPlayback cl(&parent);
    cl.warpMarkers().parseString(std::string("0 0 4 2"));
    cl.setWarping(c.warping);
    cl.setTempo(c.tempo);
    cl.setLooping(c.looping);
    cl.setLoop_start(c.loopStart);
    cl.setLoop_end(c.loopEnd);
    cl.setPosition(c.anchor, t0, true);
    EXPECT_NEAR(cl.updateforTime(t0 + static_cast<uint64_t>(c.afterSeconds * kSecond)), c.expectedMs, 1e-6) << c.name;
  }
}

TEST_F(ClipSlotTest, TinyLoopDoesNotHang) {
  clip.warpMarkers().parseString(std::string("0 0 4 2"));
  clip.setWarping(true);
  clip.setTempo(120);
  clip.setLooping(true);
  clip.setLoop_start(0);
  clip.setLoop_end(1e-12);
  clip.setPosition(0, t0, true);
  // An hour at 120 bpm is 7200 beats over a loop of 1e-12 beats. The result must still come back
  // finite and on the loop start.
  double ms = clip.updateforTime(t0 + 3600 * kSecond);
  EXPECT_TRUE(std::isfinite(ms));
  EXPECT_NEAR(ms, 0.0, 1e-6);
}

TEST_F(ClipSlotTest, TimeZeroMeansNow) {
  clip.setPosition(1.0, 0, true);  // unwarped, at now
  EXPECT_DOUBLE_EQ(clip.positionTime(), static_cast<double>(t0));
  clock.advanceMs(250);
  // Time 0 again means the clock's now, 250 ms past the anchor: 1.0 s plus 0.25 s gives 1250 ms.
  EXPECT_DOUBLE_EQ(clip.updateforTime(0), 1250);
}

TEST_F(ClipSlotTest, DriftWithin100MsChangesNothing) {
  clip.setPosition(10.0, t0, true);
  clip.setPosition(10.0 - 0.080, t0, false);  // Live's report lags by 80 ms
  EXPECT_DOUBLE_EQ(clip.updateforTime(t0 + kSecond), 11000);
  EXPECT_DOUBLE_EQ(clip.refPosition(), 10.0);
}

TEST_F(ClipSlotTest, DriftBeyond100MsReanchorsFromTheNextFrame) {
  clip.setPosition(10.0, t0, true);
  clip.setPosition(10.150, t0, false);  // Live's report is 150 ms ahead of the clock
  EXPECT_DOUBLE_EQ(clip.updateforTime(t0 + kSecond), 11000);  // still from the old anchor
  EXPECT_DOUBLE_EQ(clip.refPosition(), 10.150);
  EXPECT_DOUBLE_EQ(clip.refPositionTime(), static_cast<double>(t0));
  // The next frame plays from the report: 10.15 s plus one second.
  EXPECT_DOUBLE_EQ(clip.updateforTime(t0 + kSecond), 11150);
}

TEST_F(ClipSlotTest, ReportsOneLoopApartAreTheSamePlace) {
  clip.warpMarkers().parseString(std::string("0 0 4 2"));  // one loop of 4 beats is 2000 ms
  clip.setWarping(true);
  clip.setTempo(120);
  clip.setLoop_start(0);
  clip.setLoop_end(4);
  struct Case {
    bool looping;
    double reportBeat;
    bool reanchors;
  };
  // The anchor is at beat 3.98 (1990 ms); a report at beat 0 (0 ms) is one loop minus 10 ms away.
  const Case cases[] = {{true, 0.0, false}, {true, 0.1, false}, {true, 0.3, true}, {false, 0.0, true}};
  for (const Case& c : cases) {
    clip.setLooping(c.looping);
    clip.setPosition(3.98, t0, true);
    clip.setPosition(c.reportBeat, t0, false);
    // Every case still gives the old anchor's 1990 ms here; only refPosition shows whether the
    // report took over. Looping, beat 0.1 is 50 ms, which is 60 ms from the anchor across the loop
    // end, so it stays. Beat 0.3 is 150 ms, 160 ms away, and re-anchors. Without looping, beat 0
    // is 1990 ms away.
    EXPECT_NEAR(clip.updateforTime(t0), 1990, 1e-9);
    EXPECT_EQ(clip.refPosition() == c.reportBeat, c.reanchors) << c.looping << " " << c.reportBeat;
  }
}

TEST_F(ClipSlotTest, PositionOffset) {
  clip.setStart_marker(2.0);
  clip.setPosition(5.0, t0, true);
  clock.advanceMs(100);
  EXPECT_TRUE(clip.setPositionOffset(2.0, 0));  // unchanged start marker: re-anchor where Live was
  EXPECT_DOUBLE_EQ(clip.position(), 5.0);
  EXPECT_DOUBLE_EQ(clip.refPosition(), 5.0);
  EXPECT_DOUBLE_EQ(clip.refPositionTime(), static_cast<double>(clock.now()));

  EXPECT_FALSE(clip.setPositionOffset(3.0, t0 + kSecond));  // one beat later
  // The position moves by the offset's distance from the start marker, 3.0 minus 2.0, onto 5.0;
  // the start marker itself stays 2.0.
  EXPECT_DOUBLE_EQ(clip.position(), 6.0);
  EXPECT_DOUBLE_EQ(clip.refPosition(), 6.0);
  EXPECT_DOUBLE_EQ(clip.positionTime(), static_cast<double>(t0 + kSecond));
  EXPECT_DOUBLE_EQ(clip.start_marker(), 2.0);
}

TEST_F(ClipSlotTest, StartAnchorsAtThePreloadPosition) {
  auto v = makeVideo("/clips/a.mov", std::nullopt, 2500);  // unwarped: ms
  clip.setPlaying(true, t0, v, true);
  EXPECT_TRUE(clip.playing());
  EXPECT_EQ(clip.video(), v);
  EXPECT_DOUBLE_EQ(clip.updateforTime(t0 + kSecond), 3500);
  EXPECT_EQ(parent.takeReplies().size(), 0u);

  // The same video without reset keeps running; with reset it starts over.
  clip.setPlaying(true, t0 + 2 * kSecond, v, false);
  // Without a reset the anchor of 2500 ms at t0 stands, so three seconds on gives 5500 ms.
  EXPECT_DOUBLE_EQ(clip.updateforTime(t0 + 3 * kSecond), 5500);
  clip.setPlaying(true, t0 + 2 * kSecond, v, true);
  // The reset anchored 2500 ms at t0 + 2 s, so one second later is 3500 ms.
  EXPECT_DOUBLE_EQ(clip.updateforTime(t0 + 3 * kSecond), 3500);

  // Without a preload position the clock keeps its anchor but plays.
  clip.setPlaying(false, 0, v, false);
  EXPECT_FALSE(clip.playing());
  auto noPreload = makeVideo("/clips/b.mov", std::nullopt, -1.0);
  clip.setPlaying(true, t0 + 5 * kSecond, noPreload, true);
  EXPECT_TRUE(clip.playing());
  EXPECT_EQ(clip.video(), noPreload);
  // The anchor set at t0 + 2 s still holds, so t0 + 3 s gives 3500 ms even though this start asked
  // for t0 + 5 s.
  EXPECT_DOUBLE_EQ(clip.updateforTime(t0 + 3 * kSecond), 3500);
}

TEST_F(ClipSlotTest, WarpedStartLoadsMarkersAndWarns) {
  clip.setWarping(true);
  clip.setTempo(120);
  auto v = makeVideo("/clips/a.mov", std::string("0 0 4 2"), 2.0);  // warped: beats
  clip.setPlaying(true, t0, v, false);
  EXPECT_EQ(parent.takeReplies(), std::vector<std::string>{warning(0)});
  // Anchored at the preload value, beat 2. A second at 120 bpm adds two beats, and beat 4 lies at
  // 2 s in the file.
  EXPECT_DOUBLE_EQ(clip.updateforTime(t0 + kSecond), 2000);

  auto bare = makeVideo("/clips/b.mov", std::nullopt, 0.0);
  clip.setPlaying(true, t0, bare, false);
  EXPECT_EQ(parent.takeReplies(), std::vector<std::string>{warning(1)});
}

TEST_F(ClipSlotTest, WarpedStartWithoutVideo) {
  LogCapture log;
  clip.setWarping(true);
  clip.setPlaying(true, t0, nullptr, true);
  EXPECT_TRUE(log.contains("starting but video is nil"));
  EXPECT_TRUE(clip.playing());
  EXPECT_TRUE(parent.takeReplies().empty());
}

TEST_F(ClipSlotTest, WarningReplies) {
  struct Case {
    const char* name;
    bool warpingFirst;
    const char* file;
    std::optional<std::string> markers;
    std::vector<int> onSetVideo;
    std::vector<int> onWarpingTrue;
  };
  // With a video, switching warping on replies 1 exactly when the movie has fewer than two
  // markers, and an image counts as marked. Switching warping off replies 0. setVideo's reply
  // differs: nothing for a warped movie with markers or for an image.
  const Case cases[] = {
      {"image, warped, no markers", true, "/p/still.JPG", std::nullopt, {}, {0}},
      {"movie, warped, no markers", true, "/p/clip.mov", std::nullopt, {1}, {1}},
      {"movie, warped, markers", true, "/p/clip.mov", std::string("0 0 4 2"), {}, {0}},
      {"movie, one marker", true, "/p/clip.mov", std::string("0 0"), {1}, {1}},
      {"movie, unwarped", false, "/p/clip.mov", std::nullopt, {0}, {1}},
  };
  for (const Case& c : cases) {
    ClipSlotPlayback cl(&parent);
    cl.setWarping(c.warpingFirst);  // no video yet: no reply
    EXPECT_TRUE(parent.takeReplies().empty()) << c.name;
    cl.setVideo(makeVideo(c.file, c.markers, 0));
    std::vector<std::string> expected;
    for (int w : c.onSetVideo) expected.push_back(warning(w));
    EXPECT_EQ(parent.takeReplies(), expected) << c.name;
    // setVideo keeps the video weakly: hold it for the rest of the case.
    auto v = makeVideo(c.file, c.markers, 0);
    cl.setVideo(v);
    parent.takeReplies();
    cl.setWarping(true);
    expected.clear();
    for (int w : c.onWarpingTrue) expected.push_back(warning(w));
    EXPECT_EQ(parent.takeReplies(), expected) << c.name;
    cl.setWarping(false);
    EXPECT_EQ(parent.takeReplies(), std::vector<std::string>{warning(0)}) << c.name;
  }
  // Without a video no reply is sent, even when warping is switched off.
  ClipSlotPlayback cl(&parent);
  cl.setVideo(nullptr);
  cl.setWarping(false);
  EXPECT_TRUE(parent.takeReplies().empty());
}

TEST(ClipSlotImages, OnlyTheFourSuffixes) {
  // Only the exact suffixes .png, .jpg, .PNG and .JPG count. Mixed case, .jpeg, a bare "png" or a
  // suffix followed by another one is not an image.
  for (const char* yes : {"a.png", "a.jpg", "a.PNG", "a.JPG", "/x/y z.jpg"}) EXPECT_TRUE(ClipSlotPlayback::isImageFile(yes)) << yes;
  for (const char* no : {"a.jpeg", "a.Png", "a.gif", "a.mov", "png", "a.jpg.mov"}) EXPECT_FALSE(ClipSlotPlayback::isImageFile(no)) << no;
}

TEST_F(ClipSlotTest, RefreshMovesPreloadAndLoopStart) {
  auto v = makeVideo("/clips/a.mov", std::string("0 0 4 2"), 2.0);
  v->setPreloadPosition(1000);
  v->setLoopStart(0);
  EXPECT_FALSE(clip.refreshWarpMarkers(true));  // not warped
  clip.setWarping(true);
  clip.setVideo(v);
  clip.setLoop_start(1.0);
  EXPECT_FALSE(clip.refreshWarpMarkers(false));  // nothing changed
  EXPECT_TRUE(clip.refreshWarpMarkers(true));    // loop start moves to 500 ms
  // The preload value, beat 2, already sits at 1000 ms, so only the loop start had to move.
  EXPECT_DOUBLE_EQ(v->preloadPosition(), 1000);
  EXPECT_DOUBLE_EQ(v->loopStart(), 500);
  EXPECT_FALSE(clip.refreshWarpMarkers(true));   // both in place already

  v->setWarpmarkers(std::string("0 0 4 1"));     // new markers: twice as fast
  // With false it recomputes here because the marker text changed. Earlier, with unchanged
  // markers, false returned false even though the loop start was out of place.
  EXPECT_TRUE(clip.refreshWarpMarkers(false));
  // Under "0 0 4 1" beat 2 lies at 0.5 s and the loop start, beat 1, at 0.25 s.
  EXPECT_DOUBLE_EQ(v->preloadPosition(), 500);
  EXPECT_DOUBLE_EQ(v->loopStart(), 250);

  v->setPreloadValue(4.0);                       // only the preload position moves
  EXPECT_TRUE(clip.refreshWarpMarkers(true));
  EXPECT_DOUBLE_EQ(v->preloadPosition(), 1000);

  v->setWarpmarkers(std::string("0 0"));         // fewer than two markers
  EXPECT_FALSE(clip.refreshWarpMarkers(true));
}

}  // namespace
}  // namespace tolvane
