/*
 * Tests TextureSourcePlayers through FakePlayer, a subclass whose decode hook makes a 4x2 BGRA
 * picture per sample, counts decodes per sample, records the player index each decode used, can
 * fail chosen samples and can block inside a decode until the test lets it go. Tests pin frames by
 * cache type and read the per-sample client counts back through counts(), fill and unload memory
 * ranges and check the LoadramNotice posts collected by LoadramNotices, merge playhead requests on
 * the generator queue, and run pinning, decoding and releasing from two threads. FakePlayer's
 * mutex_ guards its counters; entry_ lets a test wait until a decode has started and resume_ lets
 * that decode continue.
 */
#include "engine/sources/TextureSourcePlayers.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "engine/platform/NotificationCenter.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr int32_t kScale = 600;
constexpr int64_t kFrame = 20;  // 30 frames per second at 600
// Byte size the size checks expect for one picture: 4 wide by 2 high at 4 bytes per pixel, 32
// bytes.
constexpr uint64_t kPictureBytes = 4 * 2 * 4;

MediaTime frameTime(int64_t n) { return MediaTime::make(n * kFrame, kScale); }

// Builds count samples, one per frame: the first two times of sample i are both frameTime(i) and
// the third is one frame's length, so the samples follow each other with no gaps.
std::vector<SampleTiming> evenSamples(size_t count) {
  std::vector<SampleTiming> out;
  for (size_t i = 0; i < count; ++i)
    out.push_back(SampleTiming{frameTime(static_cast<int64_t>(i)), frameTime(static_cast<int64_t>(i)),
                               MediaTime::make(kFrame, kScale)});
  return out;
}

// A player whose decoder makes a tiny picture per record, counts its decodes, can be told to
// fail some frames and can be held inside a decode.
class FakePlayer : public TextureSourcePlayers {
 public:
  // Sets the subtype, a bounded preload queue, a separate generator queue for playhead requests
  // and a cache of the given number of evenly spaced samples; with 0 the cache has no samples.
  explicit FakePlayer(size_t samples) {
    setSubType(TextureSourceSubType::kVT);
    setPreloadQueue(std::make_unique<SerialQueue>("FakePreload", kPreloadQueueCapacity));
    generator_ = std::make_unique<SerialQueue>("FakeGenerator");
    setCache(FrameCache::fromSamples(evenSamples(samples), "fake.mov"));
  }
  // Held decodes are let go before the queues are taken down, so a decode blocked on resume_ is
  // not left waiting while its queue goes away.
  ~FakePlayer() override {
    releaseDecodes();
    generator_.reset();
    stopQueues();
  }

  // Counts the decode and the player index, signals entry_, then blocks while decodes are held; a
  // sample marked by failOn returns false before any picture is made, so it gets no new data.
  bool assingNewDataToCachedFrame(const CachedFrame& frame, int32_t player) override {
    {
      std::unique_lock lock(mutex_);
      ++decodes_[frame->sampleIndex()];
      players_.insert(player);
      entered_ = true;
      entry_.notify_all();
      // The wait gives up mutex_ while blocked, so releaseDecodes and the counters stay usable
      // from the test thread.
      resume_.wait(lock, [this] { return !holdDecodes_; });
      if (failing_.count(frame->sampleIndex())) return false;
    }
    // The picture is made and stored after the lock is left; its pts is the frame's PTS.
    auto picture = Picture::allocate(4, 2, kPixelFormatBGRA);
    picture->pts = frame->PTS();
    frame->storeDecoded(std::move(picture));
    return true;
  }
  uint64_t getCPUDataSizeForBuffer(const CachedFrame& frame) const override { return frame->pixelBufferSize(); }
  void releaseLoadramBuffers() override { releaseLoadramPins(); }
  uint64_t estimatedFrameBytes() const override { return estimate_; }
  // Playhead requests go to generator_ rather than the preload queue, which lets a test count what
  // is pending there.
  bool updateForTime(const MediaTime& time) override { return requestPlayhead(generator_.get(), time); }

  int decodes(uint32_t sample) {
    std::lock_guard lock(mutex_);
    return decodes_[sample];
  }
  int totalDecodes() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [k, v] : decodes_) n += v;
    return n;
  }
  void failOn(uint32_t sample) {
    std::lock_guard lock(mutex_);
    failing_.insert(sample);
  }
  // Clears entered_ so that waitForHeldDecode waits for a decode that starts after this call, not
  // an earlier one.
  void holdDecodes() {
    std::lock_guard lock(mutex_);
    holdDecodes_ = true;
    entered_ = false;
  }
  // Returns false if no decode has entered within five seconds.
  bool waitForHeldDecode() {
    std::unique_lock lock(mutex_);
    return entry_.wait_for(lock, std::chrono::seconds(5), [this] { return entered_; });
  }
  void releaseDecodes() {
    std::lock_guard lock(mutex_);
    holdDecodes_ = false;
    resume_.notify_all();
  }
  void setEstimate(uint64_t bytes) { estimate_ = bytes; }
  // Feeds countBind n times, setting the bind statistics directly without binding anything.
  void countForTest(BindStatus status, int n) {
    for (int i = 0; i < n; ++i) countBind(status);
  }
  SerialQueue& generator() { return *generator_; }
  std::set<int32_t> players() {
    std::lock_guard lock(mutex_);
    return players_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entry_, resume_;
  std::map<uint32_t, int> decodes_;
  std::set<uint32_t> failing_;
  std::set<int32_t> players_;
  bool holdDecodes_ = false;
  bool entered_ = false;
  // 0 stands for an unknown frame size; RangeOverTheMemoryLimitIsAFailedLoad relies on both cases.
  uint64_t estimate_ = 0;
  std::unique_ptr<SerialQueue> generator_;
};

// Collects the load-to-memory notifications of one source.
class LoadramNotices {
 public:
  // Keeps only notices posted for this source; the lock is there because asynchronous fills post
  // from their queue while the test reads.
  explicit LoadramNotices(const TextureSourcePlayers* source) {
    token_ = NotificationCenter::shared().addObserver<LoadramNotice>([this, source](const LoadramNotice& notice) {
      if (notice.object != source) return;
      std::lock_guard lock(mutex_);
      notices_.push_back(notice);
    });
  }
  // The observer captures this, so it is removed before the collector goes.
  ~LoadramNotices() { NotificationCenter::shared().removeObserver(token_); }
  std::vector<LoadramNotice> all() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  LoadramNotice last() {
    std::lock_guard lock(mutex_);
    // With no notice yet, a default LoadramNotice is returned.
    return notices_.empty() ? LoadramNotice{} : notices_.back();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return notices_.size();
  }

 private:
  int token_;
  std::mutex mutex_;
  std::vector<LoadramNotice> notices_;
};

// The number of pins on each sample, in sample order.
std::vector<int32_t> counts(const FrameCache& cache) {
  std::vector<int32_t> out;
  for (const auto& s : cache.samples()) out.push_back(s->cpuDataClientCount());
  return out;
}

TEST(PlayerPinning, StartCollectionMovesItsPinsAndTheReleasePassFreesTheOldFrames) {
  FakePlayer player(10);
  auto cache = player.cache();
  // A start collection at frame 2 pins three samples, 2 to 4, once each, decoding with player 1.
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kStartCollection, frameTime(2), 1));
  EXPECT_EQ(counts(*cache), (std::vector<int32_t>{0, 0, 1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(player.players(), std::set<int32_t>{1});
  auto collection = cache->startCollection();
  EXPECT_EQ(collection[0], cache->samples()[2]);
  EXPECT_EQ(collection[2], cache->samples()[4]);

  // Overlapping move: frame 4 stays pinned and is not decoded again.
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kStartCollection, frameTime(4), 1));
  // Moving to frame 4 pins 4 to 6; 4 keeps its single pin and is not decoded again, 2 and 3 drop
  // to 0.
  EXPECT_EQ(counts(*cache), (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(player.decodes(4), 1);
  // An unpinned sample leaves RAM at once but keeps its pixel buffer until freeUnusedData.
  EXPECT_FALSE(cache->samples()[2]->inRAM());
  EXPECT_TRUE(cache->samples()[2]->hasPixelBuffer());  // until the release pass
  player.freeUnusedData();
  EXPECT_FALSE(cache->samples()[2]->hasPixelBuffer());
  EXPECT_TRUE(cache->samples()[4]->hasPixelBuffer());
}

TEST(PlayerPinning, CollectionAtTheLastSampleRenewsOnlyItsFirstPlace) {
  FakePlayer player(10);
  auto cache = player.cache();
  player.cacheFrameTypeSync(CacheFrameType::kPrerollCollection, frameTime(5), 1);
  player.cacheFrameTypeSync(CacheFrameType::kPrerollCollection, frameTime(9), 1);
  // At the last sample only place 0 is renewed: places 1 and 2 still list samples 6 and 7, but the
  // counts show that only sample 9 keeps a pin, so 5, 6 and 7 were all released.
  auto collection = cache->prerollCollection();
  EXPECT_EQ(collection[0], cache->samples()[9]);
  EXPECT_EQ(collection[1], cache->samples()[6]);  // former members, one reference less
  EXPECT_EQ(collection[2], cache->samples()[7]);
  EXPECT_EQ(counts(*cache), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(PlayerPinning, LoopMarkersHoldOneFrameEach) {
  FakePlayer player(10);
  auto cache = player.cache();
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kLoopStart, frameTime(3), 1));
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kLoopStart, frameTime(3), 1));
  // A second request for the same frame neither adds a pin nor decodes again.
  EXPECT_EQ(cache->samples()[3]->cpuDataClientCount(), 1);  // pinning the same frame twice changes nothing
  EXPECT_EQ(player.decodes(3), 1);
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kLoopEnd, frameTime(7), 1));
  // Moving the loop start from 3 to 4 releases 3 and leaves the loop end at 7 alone.
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kLoopStart, frameTime(4), 1));
  EXPECT_EQ(counts(*cache), (std::vector<int32_t>{0, 0, 0, 0, 1, 0, 0, 1, 0, 0}));
  EXPECT_FALSE(cache->samples()[3]->inRAM());
  EXPECT_EQ(cache->loopStart(), cache->samples()[4]);
  EXPECT_EQ(cache->loopEnd(), cache->samples()[7]);
}

TEST(PlayerPinning, RequestsThatPinNothing) {
  FakePlayer player(10);
  testing::LogCapture log;
  // The start marker request succeeds but only logs and pins nothing.
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kStartMarker, frameTime(1), 1));
  EXPECT_TRUE(log.contains("Startmarker cache is not currently used"));
  EXPECT_FALSE(player.cacheFrameTypeSync(static_cast<CacheFrameType>(9), frameTime(1), 1));
  EXPECT_FALSE(player.cacheFrameTypeSync(CacheFrameType::kLoopStart, MediaTime::invalid(), 1));
  // Of the unknown type 9 and the invalid time, only one logs "invalid cache"; both return false.
  EXPECT_EQ(log.count("invalid cache"), 1u);
  EXPECT_EQ(player.totalDecodes(), 0);

  FakePlayer empty(0);
  // A cache with no samples refuses the playhead request and logs a second "invalid cache".
  EXPECT_FALSE(empty.cacheFrameTypeSync(CacheFrameType::kPlayhead, frameTime(1), 0));
  EXPECT_EQ(log.count("invalid cache"), 2u);
}

TEST(PlayerPinning, FailedDecodeTakesThePlaceOutOfMemory) {
  FakePlayer player(10);
  player.failOn(4);
  auto cache = player.cache();
  // Samples 3 to 5 are requested; sample 4 fails, so the call returns false, yet the collection
  // still lists it and sample 5 after it is loaded.
  EXPECT_FALSE(player.cacheFrameTypeSync(CacheFrameType::kStartCollection, frameTime(3), 1));
  EXPECT_EQ(cache->startCollection()[1], cache->samples()[4]);
  EXPECT_FALSE(cache->samples()[4]->inRAM());
  EXPECT_TRUE(cache->samples()[5]->inRAM());
}

TEST(PlayerPinning, PlayheadMovesAndRunsAheadWhenBindsLag) {
  FakePlayer player(10);
  auto cache = player.cache();
  // Playhead requests decode with player 0.
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kPlayhead, frameTime(1), 0));
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kPlayhead, frameTime(2), 0));
  EXPECT_EQ(cache->playhead(), cache->samples()[2]);
  EXPECT_EQ(counts(*cache), (std::vector<int32_t>{0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // The old playhead is unpinned but stays in RAM until the release pass.
  EXPECT_TRUE(cache->samples()[1]->inRAM());  // the former playhead waits for the release pass
  player.freeUnusedData();
  EXPECT_FALSE(cache->samples()[1]->inRAM());
  EXPECT_EQ(player.players(), std::set<int32_t>{0});

  // Three binds that fell back to the previous frame make the next request at frame 5 land one
  // sample ahead, on 6.
  player.countForTest(BindStatus::kPreviousUsed, 3);
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kPlayhead, frameTime(5), 0));
  EXPECT_EQ(cache->playhead(), cache->samples()[6]);
  // At the last sample it takes the first place of the start collection (empty here: stays).
  EXPECT_TRUE(player.cacheFrameTypeSync(CacheFrameType::kPlayhead, frameTime(9), 0));
  EXPECT_EQ(cache->playhead(), cache->samples()[9]);
}

TEST(PlayerPinning, BindStatsAnswerTheMostFrequentOutcome) {
  FakePlayer player(1);
  // With no binds counted the answer is 0.
  EXPECT_EQ(player.getBindStats(), 0);
  const int counters[] = {5, 9, 9, 0, 2};
  for (int i = 0; i < 5; ++i) player.countForTest(static_cast<BindStatus>(i), counters[i]);
  // Statuses 1 and 2 tie at 9 and the answer is 1, the lower index.
  EXPECT_EQ(player.getBindStats(), 1);
  EXPECT_EQ(player.bindStatusCount(BindStatus::kNotInRAM), 9u);
}

TEST(PlayerPinning, QueuedRequestsUseTheRightPlayers) {
  FakePlayer player(10);
  // Queued requests run on the preload queue; the loop start uses player 1 and the playhead player
  // 0, as players() shows after the drain.
  EXPECT_TRUE(player.cacheFrameType(CacheFrameType::kLoopStart, frameTime(3)));
  EXPECT_TRUE(player.cacheFrameType(CacheFrameType::kPlayhead, frameTime(5)));
  player.preloadQueue()->drain();
  EXPECT_EQ(player.players(), (std::set<int32_t>{0, 1}));
  EXPECT_EQ(player.cache()->playhead(), player.cache()->samples()[5]);
}

TEST(PlayerPlayhead, RequestsCoalesceWhileTheDecoderIsBusy) {
  FakePlayer player(100);
  // The first request blocks in its decode, so the next 59 requests arrive while the decoder is
  // busy.
  player.holdDecodes();
  player.updateForTime(frameTime(1));
  ASSERT_TRUE(player.waitForHeldDecode());  // the first request is decoding
  for (int n = 2; n <= 60; ++n) player.updateForTime(frameTime(n));
  // Requests 2 to 60 share one pending item, each newer time replacing the one before.
  EXPECT_EQ(player.generator().pending(), 1u);  // one waiting item, never a backlog
  player.releaseDecodes();
  player.generator().drain();
  EXPECT_EQ(player.cache()->playhead(), player.cache()->samples()[60]);  // only the newest time
  // Two decodes, frames 1 and 60; 59 later requests went into one queued item, so 58 were merged.
  EXPECT_EQ(player.totalDecodes(), 2);
  EXPECT_EQ(player.playheadRequestsQueued(), 2u);
  EXPECT_EQ(player.playheadRequestsMerged(), 58u);
}

TEST(PlayerLoadram, FillPinsTheRangeAndReportsIt) {
  FakePlayer player(10);
  LoadramNotices notices(&player);
  auto cache = player.cache();
  // Sample 3 is pinned by the loop start before the fill, so after the fill it holds two pins.
  player.cacheFrameTypeSync(CacheFrameType::kLoopStart, frameTime(3), 1);  // already in memory
  EXPECT_TRUE(player.cacheTimeRangeSyncStartingAt(frameTime(2), frameTime(5)));
  EXPECT_EQ(counts(*cache), (std::vector<int32_t>{0, 0, 1, 2, 1, 1, 0, 0, 0, 0}));
  auto loaded = notices.last();
  EXPECT_TRUE(loaded.success());
  EXPECT_EQ(loaded.start, frameTime(2));
  // The end is frameTime(6), the end of sample 5's duration; the size counts all four samples 2 to
  // 5, including sample 3 that was already loaded.
  EXPECT_EQ(loaded.end, frameTime(6));
  EXPECT_EQ(loaded.sizeBytes, 4 * kPictureBytes);
  EXPECT_EQ(loaded.id, player.loadramID());
  EXPECT_EQ(static_cast<int32_t>(loaded.subType), 8);

  // The same range again: everything is in memory already.
  EXPECT_TRUE(player.cacheTimeRangeSyncStartingAt(frameTime(2), frameTime(5)));
  loaded = notices.last();
  // Nothing new was loaded, so both times are invalid while the size still covers the four pinned
  // samples and no pin is added.
  EXPECT_FALSE(loaded.start.isValid());
  EXPECT_FALSE(loaded.end.isValid());
  EXPECT_EQ(loaded.sizeBytes, 4 * kPictureBytes);
  EXPECT_EQ(counts(*cache), (std::vector<int32_t>{0, 0, 1, 2, 1, 1, 0, 0, 0, 0}));

  // A later range drops the pins outside it; an invalid start means from the first sample.
  EXPECT_TRUE(player.cacheTimeRangeSyncStartingAt(MediaTime::invalid(), frameTime(2)));
  // The fill now covers samples 0 to 2; the pins on 3 to 5 from the last range go, and sample 3
  // keeps only its loop start pin.
  EXPECT_EQ(counts(*cache), (std::vector<int32_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(notices.last().sizeBytes, 3 * kPictureBytes);

  // Two invalid times: unload.
  EXPECT_TRUE(player.cacheTimeRangeSyncStartingAt(MediaTime::invalid(), MediaTime::invalid()));
  // Unloading drops every range pin; only the loop start pin on sample 3 remains.
  EXPECT_EQ(counts(*cache), (std::vector<int32_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  auto unloaded = notices.last();
  EXPECT_TRUE(unloaded.success());
  EXPECT_TRUE((unloaded.kind == LoadramNotice::Kind::kUnloaded));
  EXPECT_EQ(unloaded.id, player.loadramID());
  EXPECT_EQ(static_cast<int32_t>(unloaded.subType), 8);
  EXPECT_FALSE(player.loadramInProgress());
}

TEST(PlayerLoadram, RequestWhileAFillRunsIsRefused) {
  FakePlayer player(10);
  LoadramNotices notices(&player);
  player.holdDecodes();
  // The fill of samples 0 to 9 is queued and blocks in its first decode, so it is still running at
  // the next request.
  EXPECT_TRUE(player.cacheTimeRangeStartingAt(frameTime(0), frameTime(9)));
  ASSERT_TRUE(player.waitForHeldDecode());
  EXPECT_TRUE(player.loadramInProgress());
  // The second request returns false and posts a kStillLoading notice at once.
  EXPECT_FALSE(player.cacheTimeRangeStartingAt(frameTime(0), frameTime(3)));
  auto refused = notices.last();
  EXPECT_FALSE(refused.success());
  EXPECT_TRUE((refused.kind == LoadramNotice::Kind::kStillLoading));
  player.releaseDecodes();
  player.preloadQueue()->drain();
  // The refusal plus the finished fill's notice, which covers all ten samples.
  EXPECT_EQ(notices.count(), 2u);
  EXPECT_EQ(notices.last().sizeBytes, 10 * kPictureBytes);
}

TEST(PlayerLoadram, CancelledFillPostsNothingAndItsPinsGo) {
  FakePlayer player(10);
  LoadramNotices notices(&player);
  player.holdDecodes();
  player.cacheTimeRangeStartingAt(frameTime(0), frameTime(9));
  ASSERT_TRUE(player.waitForHeldDecode());
  // Cancelling while a decode is held: once it returns, the fill posts nothing and gives back
  // every pin it took.
  player.cancelLoadram();
  player.releaseDecodes();
  player.preloadQueue()->drain();
  EXPECT_EQ(notices.count(), 0u);
  EXPECT_FALSE(player.loadramInProgress());
  EXPECT_EQ(counts(*player.cache()), std::vector<int32_t>(10, 0));
  // The cancel does not stop the next fill.
  EXPECT_TRUE(player.cacheTimeRangeSyncStartingAt(frameTime(0), frameTime(1)));
  EXPECT_EQ(notices.count(), 1u);
}

TEST(PlayerLoadram, FailedDecodeEndsTheFillWithWhatWasLoaded) {
  FakePlayer player(10);
  LoadramNotices notices(&player);
  player.failOn(3);
  // Sample 3 fails: the call returns false, but the notice reports success for what was loaded,
  // samples 1 and 2, ending at frameTime(3), and those two stay pinned.
  EXPECT_FALSE(player.cacheTimeRangeSyncStartingAt(frameTime(1), frameTime(6)));
  auto loaded = notices.last();
  EXPECT_TRUE(loaded.success());
  EXPECT_EQ(loaded.end, frameTime(3));
  EXPECT_EQ(loaded.sizeBytes, 2 * kPictureBytes);
  EXPECT_EQ(counts(*player.cache()), (std::vector<int32_t>{0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PlayerLoadram, RangeOverTheMemoryLimitIsAFailedLoad) {
  FakePlayer player(10);
  LoadramNotices notices(&player);
  // The limit is three pictures, 96 bytes.
  player.setLoadramLimitBytes(3 * kPictureBytes);
  // Known frame size: refused before decoding anything.
  player.setEstimate(kPictureBytes);
  // With the estimate known, six frames of 32 bytes exceed 96, so the fill is refused before any
  // decode with kFileError.
  EXPECT_FALSE(player.cacheTimeRangeSyncStartingAt(frameTime(0), frameTime(5)));
  EXPECT_EQ(player.totalDecodes(), 0);
  auto failed = notices.last();
  EXPECT_FALSE(failed.success());
  EXPECT_TRUE((failed.kind == LoadramNotice::Kind::kFileError));
  // Unknown frame size: stopped as soon as it goes over, and what it held is given back.
  player.setEstimate(0);
  EXPECT_FALSE(player.cacheTimeRangeSyncStartingAt(frameTime(0), frameTime(5)));
  // Without an estimate the fourth decode brings it to 128 bytes, past the limit; the fill stops
  // there and releases all it held.
  EXPECT_EQ(player.totalDecodes(), 4);
  EXPECT_EQ(counts(*player.cache()), std::vector<int32_t>(10, 0));
  EXPECT_TRUE((notices.last().kind == LoadramNotice::Kind::kFileError));
  // Within the limit: loads.
  EXPECT_TRUE(player.cacheTimeRangeSyncStartingAt(frameTime(0), frameTime(2)));
  EXPECT_TRUE(notices.last().success());
  EXPECT_FALSE(player.loadramInProgress());
}

TEST(PlayerLoadram, EmptyIndexLoadsNothing) {
  FakePlayer player(0);
  LoadramNotices notices(&player);
  // An index with no samples reports success with an invalid start and zero bytes.
  EXPECT_TRUE(player.cacheTimeRangeSyncStartingAt(frameTime(0), frameTime(5)));
  auto loaded = notices.last();
  EXPECT_TRUE(loaded.success());
  EXPECT_FALSE(loaded.start.isValid());
  EXPECT_EQ(loaded.sizeBytes, 0u);
}

// The decode queues, the preload queue and the render queue work on the same records at once:
// every hand-over must be safe (run under ThreadSanitizer with `make tsan`).
TEST(PlayerThreads, PinningDecodingAndReleasingConcurrently) {
  // The render thread reads samples and runs release passes while this thread queues playhead,
  // collection, marker, range and cancel requests.
  FakePlayer player(50);
  auto cache = player.cache();
  std::atomic<bool> stop{false};
  std::thread render([&] {
    uint64_t checksum = 0;
    while (!stop.load()) {
      for (int n = 0; n < 50; n += 3) {
        auto frame = cache->getSampleForTime(frameTime(n));
        if (auto picture = frame->cvpb()) checksum += picture->data()[0] + picture->dataSize();
      }
      player.freeUnusedData();
    }
    EXPECT_GT(checksum + 1, 0u);
  });
  for (int round = 0; round < 200; ++round) {
    player.updateForTime(frameTime(round % 50));
    player.cacheFrameType(CacheFrameType::kPrerollCollection, frameTime((round * 7) % 50));
    player.cacheFrameType(CacheFrameType::kLoopStart, frameTime((round * 3) % 50));
    if (round % 40 == 0) player.cacheTimeRangeStartingAt(frameTime(round % 20), frameTime(round % 20 + 10));
    if (round % 50 == 25) player.cancelLoadram();
  }
  player.preloadQueue()->drain();
  player.generator().drain();
  stop = true;
  render.join();
  // Unloading first removes the range pins, so only collection and single-frame pins are left to
  // count.
  player.cacheTimeRangeSyncStartingAt(MediaTime::invalid(), MediaTime::invalid());
  player.freeUnusedData();
  // Counts never go negative and only markers and collections still hold frames.
  int held = 0;
  for (const auto& s : cache->samples()) {
    EXPECT_GE(s->cpuDataClientCount(), 0);
    held += s->cpuDataClientCount();
  }
  // The bound adds three frames for each collection and one for each single-frame pin.
  EXPECT_LE(held, 1 + 3 + 3 + 1);
}

}  // namespace
}  // namespace tolvane
