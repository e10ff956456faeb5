// The parts of a track that are tested alone: the published settings record, the song clock's
// windows, the arrangement clock and the drum clock's release.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/playback/ArrangementClock.h"
#include "engine/playback/DrumClock.h"
#include "engine/playback/TrackSettings.h"
#include "engine/playback/Video.h"
#include "engine/playback/tests/PlaybackFakes.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr uint64_t kMs = 1'000'000;

// A frame never sees half of a change: two fields changed together are always seen together,
// changes from two threads are all kept, and the first frame after the last change has it.
TEST(TrackSettingsStore, AFrameSeesWholeRecordsAndNoChangeIsLost) {
  TrackSettingsStore store;
  store.update([](TrackSettings& t) { t.isfWidth = t.isfHeight = 0; });
  constexpr int kRounds = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  TrackSettingsStore::FrameReader reader;
  std::thread render([&] {
    while (!done.load()) {
      const auto& s = store.getForFrame(reader);
      if (s->isfWidth != s->isfHeight) torn.fetch_add(1);
    }
  });
  std::thread main([&] {
    for (int i = 0; i < kRounds; ++i) store.update([](TrackSettings& t) { ++t.changes.sharingName; });
  });
  for (int i = 1; i <= kRounds; ++i) {
    store.update([i](TrackSettings& t) {
      t.isfWidth = i;
      t.isfHeight = i;
      ++t.changes.trackNumber;
    });
  }
  main.join();
  done = true;
  render.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store.get()->isfWidth, kRounds);
  EXPECT_EQ(store.getForFrame(reader)->isfWidth, kRounds);  // a frame after the last change has it
  EXPECT_EQ(store.get()->changes.trackNumber, static_cast<uint32_t>(kRounds));
  EXPECT_EQ(store.get()->changes.sharingName, static_cast<uint32_t>(kRounds));
}

// Records are freed on the writer's side: a record the frame lets go of waits in the store and
// goes with the next change, on the thread that makes it, never on the frame's thread. The
// arrangement list, shared by the record only, tells on which thread the record went.
TEST(TrackSettingsStore, RecordsAFrameLetsGoOfAreFreedByTheNextWriter) {
  TrackSettingsStore store;
  TrackSettingsStore::FrameReader reader;
  std::atomic<bool> freed{false};
  std::thread::id freedOn;
  auto writeOnOwnThread = [&](auto change) {
    std::thread::id writer;
    std::thread([&] {
      writer = std::this_thread::get_id();
      store.update(change);
    }).join();
    return writer;
  };
  writeOnOwnThread([&](TrackSettings& t) {
    t.arrangement = std::shared_ptr<const ArrangementList>(new ArrangementList, [&](const ArrangementList* list) {
      freedOn = std::this_thread::get_id();
      freed = true;
      delete list;
    });
  });
  EXPECT_NE(store.getForFrame(reader)->arrangement, nullptr);
  writeOnOwnThread([](TrackSettings& t) { t.arrangement.reset(); });  // the frame still holds the list
  EXPECT_FALSE(freed);
  EXPECT_EQ(store.getForFrame(reader)->arrangement, nullptr);  // lets go of the record with the list
  EXPECT_FALSE(freed) << "freed on the frame's thread";
  const std::thread::id writer = writeOnOwnThread([](TrackSettings& t) { t.opacity = 0.5; });
  EXPECT_TRUE(freed);
  EXPECT_EQ(freedOn, writer);
  EXPECT_EQ(store.getForFrame(reader)->opacity, 0.5);
}

TEST(SongClock, WindowsCountTheSongLoop) {
  SongClock song;
  song.looping = true;
  song.loopStart = 8.0;
  song.loopLength = 8.0;  // loop end 16
  struct Case {
    double event, current, range;
    bool close;
  } cases[] = {
      {10.5, 10.0, 1.0, true},   // half a beat ahead
      {12.0, 10.0, 1.0, false},  // two beats ahead
      {10.0, 10.0, 1.0, false},  // now is not ahead
      {8.5, 15.75, 1.0, true},   // ahead across the loop's wrap
      {17.0, 15.5, 2.0, false},  // beyond the loop's end while it still loops
      {17.0, 16.5, 1.0, true},   // the song already runs past the loop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.event << " from " << c.current);
    EXPECT_EQ(song.isTimeCloseEnough(c.event, c.current, c.range), c.close);
  }
  song.looping = false;
  EXPECT_FALSE(song.isTimeCloseEnough(8.5, 15.75, 1.0));
  EXPECT_TRUE(song.isTimeValidWithLoop(17.0, 15.5));
}

TEST(ArrangementClock, SongPositionRunsAtTheTempoAndWrapsIntoTheLoop) {
  ArrangementClock clock;
  SongClock song;
  song.lastBeat = 4.0;
  song.lastBeatTimeNs = 1000 * kMs;
  song.beatMs = 500.0;
  EXPECT_DOUBLE_EQ(clock.songPosition(song, 1000 * kMs), 4.0);
  EXPECT_DOUBLE_EQ(clock.songPosition(song, 1250 * kMs), 4.5);
  EXPECT_DOUBLE_EQ(clock.songPosition(song, 900 * kMs), 4.0);  // a frame before the beat
  song.looping = true;
  song.loopStart = 2.0;
  song.loopLength = 4.0;  // 2..6
  EXPECT_DOUBLE_EQ(clock.songPosition(song, 2500 * kMs), 3.0);  // beat 7 wraps to 3
  song.lastBeat = 2.0;
  song.loopLength = 1e-9;  // a tiny loop costs no step per loop
  EXPECT_LT(clock.songPosition(song, 1'000'000 * kMs), song.loopEnd());
}

TEST(ArrangementClock, FindsTheClipUnderTheBeatAndStartsItOnce) {
  testing::LogCapture quiet;
  testing::FakeParent parent;
  auto video = std::make_shared<Video>(0, &parent);
  auto list = std::make_shared<ArrangementList>();
  // start, end, loop, loop start, loop end, length, start marker, end marker, file, muted, warping
  ArrClip first({"/device1", "arr", "4", "8", "0", "0", "0", "4", "0.5", "4", "a.mov", "0", "0"});
  first.video = video;
  ArrClip muted({"/device1", "arr", "8", "12", "0", "0", "0", "4", "0", "4", "a.mov", "1", "0"});
  muted.video = video;
  list->clips = {first, muted};
  SongClock song;
  ArrangementClock clock;
  clock.takeList(list);
  bool found = true;
  EXPECT_EQ(clock.findClip(2.0, 100 * kMs, song, &found), nullptr);
  EXPECT_FALSE(found);
  const ArrClip* clip = clock.findClip(5.0, 1000 * kMs, song, &found);
  ASSERT_NE(clip, nullptr);
  EXPECT_TRUE(found);
  EXPECT_TRUE(video->didJustStart());
  // Anchored one beat (500 ms) before: the start marker plus the time since.
  EXPECT_EQ(video->startTimeArrangementClip(), 500 * kMs);
  EXPECT_DOUBLE_EQ(clock.clipPosition(*clip, 5.0, 1000 * kMs, song), 1000.0);
  video->setDidJustStart(false);
  EXPECT_EQ(clock.findClip(6.0, 1500 * kMs, song, &found), clip);
  EXPECT_FALSE(video->didJustStart());  // the same clip does not start again
  EXPECT_EQ(clock.findClip(9.0, 3000 * kMs, song, &found), nullptr);
  EXPECT_TRUE(found);  // a muted clip lies there, and shows nothing
}

TEST(DrumClock, ReleaseThenFreezeOrHoldUntilTheNextNote) {
  DrumClock clock;
  clock.release(1000 * kMs, 200.0, 300.0, 7);
  {
    auto f = clock.lock();
    EXPECT_EQ(f->releaseStartTime, 1000 * kMs);
    EXPECT_EQ(f->releaseStopTime, 1200 * kMs);
    EXPECT_EQ(f->freezeStopTime, 1500 * kMs);
    EXPECT_EQ(f->releasedStart, 7u);
  }
  clock.release(1000 * kMs, 0.0, DrumClock::kHoldFreezeMs, 8);
  EXPECT_EQ(clock.lock()->freezeStopTime, DrumClock::kHoldUntilNextNote);
  // Times past the clock's range end at its end (never wrap round to an early stop).
  clock.release(1000 * kMs, 1e300, 1e300, 9);
  EXPECT_EQ(clock.lock()->releaseStopTime, UINT64_MAX);
  EXPECT_EQ(clock.lock()->freezeStopTime, UINT64_MAX);
  clock.lock()->clearRelease();
  EXPECT_EQ(clock.lock()->freezeStopTime, 0u);
  EXPECT_EQ(clock.lock()->currentFreezePosition, -1.0);
}

}  // namespace
}  // namespace tolvane
