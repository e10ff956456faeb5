/*
 * Tests for FrameCache: it builds a time index from sample timings, looks frames up by time, and
 * counts the clients that hold decoded pictures so it knows when to free them. The helpers lay
 * sample timings end to end. ReferenceGrid expands the index's own grid rules in full, so the
 * searched and stored lookups can be checked against it answer by answer. The memory tests store
 * decoded pictures on records, move their client counts, and then run the release pass. The pass
 * frees only records whose count is zero at the time it runs.
 */
#include "engine/sources/FrameCache.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// Lays samples end to end, so each one starts where the previous one ended, and sets both of its
// first two times to that start. For durations {10, 20} from firstPts 5, the samples start at 5
// and 15.
std::vector<SampleTiming> samplesWithDurations(const std::vector<int64_t>& durations, int32_t timescale,
                                               int64_t firstPts = 0) {
  std::vector<SampleTiming> out;
  int64_t pts = firstPts;
  for (int64_t d : durations) {
    out.push_back(SampleTiming{MediaTime::make(pts, timescale), MediaTime::make(pts, timescale),
                               MediaTime::make(d, timescale)});
    pts += d;
  }
  return out;
}

std::vector<SampleTiming> evenSamples(size_t count, int64_t duration, int32_t timescale, int64_t firstPts = 0) {
  return samplesWithDurations(std::vector<int64_t>(count, duration), timescale, firstPts);
}

// A missing frame becomes UINT32_MAX, so an expected index and an expected "none" can both be
// checked with one EXPECT_EQ.
uint32_t indexOf(const CachedFrame& frame) { return frame ? frame->sampleIndex() : UINT32_MAX; }

// The time grid as the index defines it, built in full: entry i is the sample shown at
// firstSampleOffset + i * gridsize.
class ReferenceGrid {
 public:
  // Each sample gets duration / gridsize entries. With gridsize 1001, a 2002-tick sample fills two
  // entries and a zero-length sample fills none.
  explicit ReferenceGrid(const FrameCache& cache) : cache_(cache) {
    const auto& s = cache.samples();
    for (uint32_t i = 0; i < s.size(); ++i)
      for (int64_t n = 0; n < s[i]->duration().value / cache.gridsize(); ++n) grid_.push_back(i);
  }
  // Times before firstSampleOffset map to entry 0, and times past the last entry map to the last
  // one. This is the clamping the cache lookups are expected to match.
  uint32_t lookup(int64_t v) const {
    int64_t i = v < cache_.firstSampleOffset() ? 0 : (v - cache_.firstSampleOffset()) / cache_.gridsize();
    if (i >= static_cast<int64_t>(grid_.size())) i = static_cast<int64_t>(grid_.size()) - 1;
    return grid_[static_cast<size_t>(i)];
  }

 private:
  const FrameCache& cache_;
  std::vector<uint32_t> grid_;
};

TEST(FrameCacheIndex, HomogeneousFileLooksUpByDivision) {
  // Every sample lasts 100 ticks, so the common step is 100 and each sample has exactly one grid
  // entry.
  auto cache = FrameCache::fromSamples(evenSamples(1000, 100, 2500), "clip one.mov");
  EXPECT_TRUE(cache->homogeneous());
  EXPECT_EQ(cache->timescale(), 2500);
  EXPECT_EQ(cache->gridsize(), 100);
  EXPECT_EQ(cache->gridEntryCount(), 1000);
  EXPECT_FALSE(cache->searchesInsteadOfGrid());
  // One second at time scale 600 is 2500 at 2500: sample 25.
  EXPECT_EQ(indexOf(cache->getSampleForTime(MediaTime::make(600, 600))), 25u);
  // 2599 / 100 truncates to 25, so a time anywhere within a sample's 100 ticks finds that sample.
  EXPECT_EQ(indexOf(cache->getSampleForTime(MediaTime::make(2599, 2500))), 25u);
  // The label is "(%p)" and the first word of the file name.
  EXPECT_NE(cache->description().find(")clip"), std::string::npos);
  // The second word of the file name must not appear in the label.
  EXPECT_EQ(cache->description().find("one"), std::string::npos);
}

TEST(FrameCacheIndex, UnevenDurationsShareTheirCommonStep) {
  // 1001, 2002, 1001, 2002 ... at 30000: the grid step is 1001 and a 2002 sample fills two entries.
  std::vector<int64_t> durations;
  for (int i = 0; i < 10; ++i) durations.push_back(i % 2 ? 2002 : 1001);
  auto cache = FrameCache::fromSamples(samplesWithDurations(durations, 30000), "a.mov");
  EXPECT_FALSE(cache->homogeneous());
  EXPECT_EQ(cache->gridsize(), 1001);
  EXPECT_EQ(cache->distinctDurationCount(), 2u);
  // Five 1001-tick samples take one entry each and five 2002-tick samples take two each: 5 + 10 =
  // 15.
  EXPECT_EQ(cache->gridEntryCount(), 15);
  // Sample 1 runs from 1001 to 3003: a time in its second half still finds it.
  EXPECT_EQ(indexOf(cache->getSampleForTime(MediaTime::make(2500, 30000))), 1u);
  // 3003 / 1001 = 3, which is the first entry of sample 2. A sample's end time belongs to the next
  // sample.
  EXPECT_EQ(indexOf(cache->getSampleForTime(MediaTime::make(3003, 30000))), 2u);
}

TEST(FrameCacheIndex, DurationsWithoutACommonGridAreSearchedWithTheSameAnswers) {
  // Durations near 3000 ticks of 1/90000 s with no common step beyond 1: a full grid would hold
  // about 3000 entries per sample.
  std::vector<int64_t> durations;
  // (i*i*7) % 11 * 13 - 65 ranges from -65 to +65, so the durations lie between 2935 and 3065
  // ticks.
  for (int i = 0; i < 500; ++i) durations.push_back(3000 + (i * i * 7) % 11 * 13 - 65);
  // The first sample starts at 1234, so the random probes also cover times before the first
  // sample.
  auto cache = FrameCache::fromSamples(samplesWithDurations(durations, 90000, 1234), "vfr.mov");
  ASSERT_EQ(cache->gridsize(), 1);
  EXPECT_TRUE(cache->searchesInsteadOfGrid());
  // The reference builds the full one-tick grid that the cache avoids, about 1.5 million entries,
  // and uses it to give the expected answers.
  ReferenceGrid reference(*cache);
  // A fixed seed keeps the 300 probe times the same on every run. Their range reaches 5000 ticks
  // past the end so that clamping is tested as well.
  std::mt19937 random(7);
  const int64_t end = 1234 + std::accumulate(durations.begin(), durations.end(), int64_t{0});
  std::uniform_int_distribution<int64_t> times(0, end + 5000);
  for (int i = 0; i < 300; ++i) {
    int64_t v = times(random);
    ASSERT_EQ(indexOf(cache->getSampleForTime(MediaTime::make(v, 90000))), reference.lookup(v)) << v;
  }
  // Sample boundaries exactly.
  EXPECT_EQ(indexOf(cache->getSampleForTime(MediaTime::make(1234 + durations[0], 90000))), 1u);
  // One tick before the boundary still belongs to sample 0.
  EXPECT_EQ(indexOf(cache->getSampleForTime(MediaTime::make(1234 + durations[0] - 1, 90000))), 0u);
}

TEST(FrameCacheIndex, SmallGridIsStoredWithTheSameAnswers) {
  // The common step is 1001. The grid holds 1+2+3+1+0+2+1 = 10 entries, covering 10010 ticks.
  std::vector<int64_t> durations{1001, 2002, 3003, 1001, 0, 2002, 1001};
  auto cache = FrameCache::fromSamples(samplesWithDurations(durations, 30000), "a.mov");
  EXPECT_FALSE(cache->searchesInsteadOfGrid());
  ReferenceGrid reference(*cache);
  // Probes run from -2000 to 13750 in steps of 250, so they cover times before the first sample
  // and past the last one.
  for (int64_t v = -2000; v < 14000; v += 250)
    ASSERT_EQ(indexOf(cache->getSampleForTime(MediaTime::make(v, 30000))), reference.lookup(v)) << v;
  // The sample of zero duration has no grid entry: it is never found.
  for (int64_t v = 0; v < 14000; v += 7) ASSERT_NE(indexOf(cache->getSampleForTime(MediaTime::make(v, 30000))), 4u);
}

TEST(FrameCacheIndex, SampleOverAMinuteTakesThePreviousDuration) {
  // 90 * 600 ticks is 90 seconds at time scale 600.
  std::vector<int64_t> durations{600, 600, 600, 90 * 600};
  auto cache = FrameCache::fromSamples(samplesWithDurations(durations, 600), "a.mov");
  // The long last sample takes its predecessor's 600 ticks. That leaves every duration equal, so
  // the file counts as homogeneous.
  EXPECT_EQ(cache->samples().back()->duration(), MediaTime::make(600, 600));
  EXPECT_TRUE(cache->homogeneous());
  // The first sample has nothing before it: zero.
  auto first = FrameCache::fromSamples(samplesWithDurations({61 * 600, 600}, 600), "a.mov");
  EXPECT_EQ(first->samples().front()->duration().value, 0);
}

TEST(FrameCacheIndex, IndexStopsAtTheRecordCap) {
  // 1.2 million one-tick samples; the test expects the record list to be cut to kMaxRecords
  // records.
  auto cache = FrameCache::fromSamples(evenSamples(1'200'000, 1, 30), "long.mov");
  EXPECT_EQ(cache->sampleCount(), FrameCache::kMaxRecords);
  // The test expects this time to land on the last kept record, and that record must have no
  // successor.
  auto last = cache->getSampleForTime(MediaTime::make(1'150'000, 30));
  EXPECT_EQ(indexOf(last), FrameCache::kMaxRecords - 1);
  EXPECT_EQ(last->nextSample(), nullptr);
}

struct TimeCase {
  const char* name;
  MediaTime time;
  uint32_t expected;  // UINT32_MAX: none
};

TEST(FrameCacheIndex, InvalidAndInfiniteTimes) {
  auto cache = FrameCache::fromSamples(evenSamples(10, 20, 600, 100), "a.mov");
  // The special times are built straight from their flags, with a value of 0.
  const MediaTime plusInf{0, 600, MediaTime::kValid | MediaTime::kPositiveInfinity, 0};
  const MediaTime plusInfOtherScale{0, 1, MediaTime::kValid | MediaTime::kPositiveInfinity, 0};
  const MediaTime minusInf{0, 600, MediaTime::kValid | MediaTime::kNegativeInfinity, 0};
  const MediaTime indefinite{0, 600, MediaTime::kValid | MediaTime::kIndefinite, 0};
  // Samples cover ticks 100 to 300 at 600. Times before the start and far past the end clamp to
  // the first and last samples, even at scale 1, where INT64_MAX or INT64_MIN + 1 has to be
  // rescaled. Negative infinity, indefinite, invalid and zero-scale times find nothing.
  const std::vector<TimeCase> cases{
      {"before the first sample", MediaTime::make(0, 600), 0},
      {"first sample", MediaTime::make(100, 600), 0},
      {"past the end", MediaTime::make(100000, 600), 9},
      {"far past the end at another scale", MediaTime::make(INT64_MAX, 1), 9},
      {"far before at another scale", MediaTime::make(INT64_MIN + 1, 1), 0},
      {"positive infinity", plusInf, 9},
      {"positive infinity at another scale", plusInfOtherScale, 9},
      {"negative infinity", minusInf, UINT32_MAX},
      {"indefinite", indefinite, UINT32_MAX},
      {"invalid", MediaTime::invalid(), UINT32_MAX},
      {"zero time scale", MediaTime{5, 0, MediaTime::kValid, 0}, UINT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indexOf(cache->getSampleForTime(c.time)), c.expected) << c.name;
  }
  // 1/1200 s is half a tick at 600: rounds up, away from zero.
  auto fine = FrameCache::fromSamples(evenSamples(10, 1, 600), "a.mov");
  EXPECT_EQ(indexOf(fine->getSampleForTime(MediaTime::make(1, 1200))), 1u);
  // 3/1200 s is 1.5 ticks, which rounds up to 2.
  EXPECT_EQ(indexOf(fine->getSampleForTime(MediaTime::make(3, 1200))), 2u);
}

TEST(FrameCacheIndex, DegenerateIndexesAnswerNoneWithoutDividingByZero) {
  struct Case {
    const char* name;
    std::vector<SampleTiming> samples;
  };
  // None of these indexes has a usable grid step: one has no samples, one only zero durations, one
  // a zero time scale and one invalid durations. Lookups must return null, and the release pass
  // must still run on each.
  const std::vector<Case> cases{
      {"empty", {}},
      {"all durations zero", evenSamples(5, 0, 600)},
      {"zero time scale", std::vector<SampleTiming>(3, SampleTiming{MediaTime{0, 0, 1, 0}, {}, MediaTime{10, 0, 1, 0}})},
      {"invalid durations", std::vector<SampleTiming>(3, SampleTiming{MediaTime::make(0, 600), {}, MediaTime::invalid()})},
  };
  for (const auto& c : cases) {
    auto cache = FrameCache::fromSamples(c.samples, "a.mov");
    EXPECT_EQ(cache->getSampleForTime(MediaTime::make(10, 600)), nullptr) << c.name;
    EXPECT_EQ(cache->getSampleForTime(MediaTime::make(0, 600)), nullptr) << c.name;
    cache->releaseUnreferencedCPUData();
  }
  auto empty = FrameCache::fromSamples({}, "a.mov");
  // An empty index reports a grid step and a time scale of 0.
  EXPECT_EQ(empty->gridsize(), 0);
  EXPECT_EQ(empty->timescale(), 0);
  EXPECT_EQ(empty->firstSample(), nullptr);
  EXPECT_EQ(empty->getSampleForTimeAVF(MediaTime::make(0, 600)), nullptr);
}

TEST(FrameCacheIndex, AVFLookupTakesTheFirstSampleForTimeZero) {
  // Samples starting before zero: time 0 is inside sample 2 for the grid, the first for AVF.
  auto cache = FrameCache::fromSamples(evenSamples(10, 20, 600, -40), "a.mov");
  EXPECT_EQ(indexOf(cache->getSampleForTime(MediaTime::make(0, 600))), 2u);
  EXPECT_EQ(indexOf(cache->getSampleForTimeAVF(MediaTime::make(0, 600))), 0u);
  // At 20 the AVF lookup agrees with the grid: (20 + 40) / 20 = 3.
  EXPECT_EQ(indexOf(cache->getSampleForTimeAVF(MediaTime::make(20, 600))), 3u);
}

TEST(FrameCacheIndex, RecordsAreLinkedInPresentationOrder) {
  auto cache = FrameCache::fromSamples(evenSamples(3, 20, 600), "a.mov");
  const auto& s = cache->samples();
  // Links follow presentation order, and the first record has no predecessor.
  EXPECT_EQ(s[0]->previousSample(), nullptr);
  EXPECT_EQ(s[0]->nextSample(), s[1]);
  EXPECT_EQ(s[2]->previousSample(), s[1]);
  EXPECT_TRUE(s[1]->valid());
  // Markers and collections start with fresh records that are not samples.
  EXPECT_FALSE(cache->loopStart()->valid());
  EXPECT_EQ(cache->loopEnd(), nullptr);
  EXPECT_EQ(cache->playhead(), nullptr);
  for (const auto& r : cache->startCollection()) EXPECT_FALSE(r->valid());
}

// A small BGRA picture, 4 by 2 unless another size is asked for.
std::shared_ptr<const Picture> picture(int width = 4, int height = 2) {
  return Picture::allocate(width, height, kPixelFormatBGRA);
}

TEST(FrameCacheMemory, ReleasePassFreesOnlyUnheldFrames) {
  auto cache = FrameCache::fromSamples(evenSamples(4, 20, 600), "a.mov");
  auto a = cache->samples()[0];
  auto b = cache->samples()[1];
  a->storeDecoded(picture());
  b->storeDecoded(picture());
  // Storing a decoded picture gives the record one client and marks it as in RAM.
  EXPECT_EQ(a->cpuDataClientCount(), 1);
  EXPECT_TRUE(a->inRAM());
  // A weak reference shows whether the release pass really frees the picture.
  std::weak_ptr<const Picture> aPicture = a->cvpb();

  a->adjustClientCount(-1);  // a: unheld, listed
  b->adjustClientCount(-1);  // b: unheld, listed ...
  EXPECT_TRUE(b->pinIfInRAM());  // ... and held again before the pass
  a->adjustClientCount(-1);      // below zero stores 0; a stands in the list once
  EXPECT_EQ(a->cpuDataClientCount(), 0);
  // b stays in the list even though it was pinned again, so the pass has to check counts rather
  // than free whatever is listed.
  EXPECT_EQ(cache->releaseListSize(), 2u);

  // Only a is freed, because b's count was raised again before the pass. The pass empties the list
  // either way.
  EXPECT_EQ(cache->releaseUnreferencedCPUData(), 1u);
  EXPECT_FALSE(a->inRAM());
  EXPECT_FALSE(a->hasPixelBuffer());
  EXPECT_TRUE(aPicture.expired());
  EXPECT_TRUE(b->inRAM());
  EXPECT_TRUE(b->hasPixelBuffer());
  EXPECT_EQ(cache->releaseListSize(), 0u);
  // With no picture left, pinning fails instead of reviving the record.
  EXPECT_FALSE(a->pinIfInRAM());
}

TEST(FrameCacheMemory, PictureHeldByTheRenderQueueOutlivesTheRelease) {
  auto cache = FrameCache::fromSamples(evenSamples(2, 20, 600), "a.mov");
  auto a = cache->samples()[0];
  a->storeDecoded(picture(8, 8));
  // Takes a copy the way an upload would, before the count drops to 0.
  std::shared_ptr<const Picture> uploading = a->cvpb();
  a->setCpuDataClientCount(0);
  cache->releaseUnreferencedCPUData();
  ASSERT_NE(uploading, nullptr);
  EXPECT_EQ(uploading->width(), 8);  // still readable: the upload holds its own reference
}

TEST(FrameCacheMemory, SecondDecodeOfTheSameFrameAddsAClient) {
  auto cache = FrameCache::fromSamples(evenSamples(2, 20, 600), "a.mov");
  auto a = cache->samples()[0];
  auto first = picture();
  a->storeDecoded(first);
  a->storeDecoded(picture());  // another queue decoded it meanwhile
  // The second decode raises the count to 2 and keeps the first picture; the newer one is not
  // stored.
  EXPECT_EQ(a->cpuDataClientCount(), 2);
  EXPECT_EQ(a->cvpb(), first);
}

TEST(FrameCacheMemory, ReleaseAllKeepsCounts) {
  auto cache = FrameCache::fromSamples(evenSamples(3, 20, 600), "a.mov");
  for (const auto& s : cache->samples()) s->storeDecoded(picture());
  // Frees every picture whatever its client count, and leaves each count at 1.
  cache->releaseAllCPUData();
  for (const auto& s : cache->samples()) {
    EXPECT_FALSE(s->inRAM());
    EXPECT_FALSE(s->hasPixelBuffer());
    EXPECT_EQ(s->cpuDataClientCount(), 1);
  }
}

TEST(FrameCacheMemory, WidthFromRowLength) {
  auto cache = FrameCache::fromSamples(evenSamples(1, 20, 600), "a.mov");
  auto r = cache->samples()[0];
  // A row length of 7680 bytes at 4 bytes per BGRA pixel gives 1920. getWidth keeps the picture's
  // own width of 1000.
  r->setCVPB(Picture::allocate(1000, 2, kPixelFormatBGRA, 7680));
  EXPECT_EQ(r->getWidthCPU(), 1920u);
  EXPECT_EQ(r->getWidth(), 1000u);
  // 33 row bytes at 3 bytes per pixel gives 11.
  r->setCVPB(Picture::allocate(10, 2, kPixelFormat24BG, 33));
  EXPECT_EQ(r->getWidthCPU(), 11u);

  testing::LogCapture log;
  r->setCVPB(Picture::allocate(10, 2, 0x32767579 /* '2vuy' */, 20));
  // An unsupported format yields width 0 and a log line that names the format.
  EXPECT_EQ(r->getWidthCPU(), 0u);
  EXPECT_TRUE(log.contains("unsupported cvpixelbuffer format:2vuy"));
}

}  // namespace
}  // namespace tolvane
