/*
 * Tests openMovieIndex on the fixture movies: presentation order for a B-frame H.264 file,
 * agreement between sample-table reading and a forced packet walk on intra-only ProRes files,
 * uneven durations, audio and Matroska files, the sample cap, and failure on missing or non-movie
 * files. Some tests also build a FrameCache from the index to check lookup by time.
 */
#include "engine/sources/MovieIndex.h"

#include <gtest/gtest.h>

#include "engine/sources/FrameCache.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::movieFixtures;
using testing::MovieFixtures;

TEST(MovieIndex, LongGopFileIsIndexedByPresentationTime) {
  auto index = openMovieIndex(movieFixtures().h264().string());
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(index->intraOnly);
  EXPECT_FALSE(index->readFromTable);
  EXPECT_TRUE(index->directReadable);
  EXPECT_FALSE(index->hasAudio);
  EXPECT_EQ(index->width, MovieFixtures::kWidth);
  ASSERT_EQ(index->samples.size(), static_cast<size_t>(MovieFixtures::kFrames));
  // B-frames: the first decode time lies before zero and decode order differs from presentation.
  EXPECT_LT(index->packets.front().dts, 0);
  bool reordered = false;
  // Ticks per frame at 25 fps; with a time base of 1/12800, for example, this is 12800/25/1 = 512.
  const int64_t frameTicks = index->timeBaseDen / 25 / index->timeBaseNum;
  for (size_t i = 0; i < index->samples.size(); ++i) {
    const IndexedSample& s = index->samples[i];
    EXPECT_EQ(s.pts, static_cast<int64_t>(i) * frameTicks);
    EXPECT_EQ(s.duration, frameTicks);
    EXPECT_EQ(index->sampleOfPacket[s.packet], i);
    // Any sample whose packet index differs from its own index shows that decode order differs
    // from presentation order.
    reordered |= s.packet != i;
  }
  EXPECT_TRUE(reordered);
  // Keyframes every 12 frames; a B-frame's keyframe is its group's first packet.
  EXPECT_EQ(index->keyframeBefore(0), 0u);
  EXPECT_TRUE(index->packets[index->keyframeBefore(13)].keyframe);
  // With a fixed group of 12 frames, frame 13's keyframe is the packet that presents as frame 12.
  EXPECT_EQ(index->samples[12].packet, index->keyframeBefore(13));
}

TEST(MovieIndex, IntraOnlySampleTableMatchesAPacketWalk) {
  // The vfr file is ProRes too, so all three are expected to be intra-only and read from the
  // table.
  for (const auto& path : {movieFixtures().prores422(), movieFixtures().prores4444(), movieFixtures().vfr()}) {
    SCOPED_TRACE(path.filename().string());
    auto table = openMovieIndex(path.string());
    MovieIndexOptions walk;
    // forcePacketWalk asks for the packet-by-packet index, which serves as the reference the table
    // reading must match.
    walk.forcePacketWalk = true;
    auto walked = openMovieIndex(path.string(), walk);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(walked, nullptr);
    EXPECT_TRUE(table->intraOnly);
    EXPECT_TRUE(table->readFromTable);
    EXPECT_FALSE(walked->readFromTable);
    EXPECT_TRUE(walked->directReadable);
    ASSERT_EQ(table->samples.size(), static_cast<size_t>(MovieFixtures::kFrames));
    ASSERT_EQ(table->samples.size(), walked->samples.size());
    for (size_t i = 0; i < table->samples.size(); ++i) {
      EXPECT_EQ(table->samples[i].pts, walked->samples[i].pts) << i;
      EXPECT_EQ(table->samples[i].duration, walked->samples[i].duration) << i;
      const IndexedPacket& a = table->packets[table->samples[i].packet];
      const IndexedPacket& b = walked->packets[walked->samples[i].packet];
      EXPECT_EQ(a.pos, b.pos) << i;
      EXPECT_EQ(a.size, b.size) << i;
      EXPECT_EQ(a.keyframe, b.keyframe) << i;
    }
  }
}

TEST(MovieIndex, VariableFrameRateFileKeepsItsOwnDurations) {
  auto index = openMovieIndex(movieFixtures().vfr().string());
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->timeBaseDen, 90000);
  for (int n = 0; n + 1 < MovieFixtures::kFrames; ++n) {
    // For n = 3: 9000 + (63 mod 11 = 8)*13 = 9104; the next start is 12000 + (112 mod 11 = 2)*13 =
    // 12026, a duration of 2922 ticks.
    const int64_t start = n * 3000 + (n * n * 7) % 11 * 13;
    const int64_t next = (n + 1) * 3000 + ((n + 1) * (n + 1) * 7) % 11 * 13;
    EXPECT_EQ(index->samples[static_cast<size_t>(n)].pts, start);
    EXPECT_EQ(index->samples[static_cast<size_t>(n)].duration, next - start);
  }
  // No common step beyond one tick: the cache searches instead of storing ~120000 grid entries.
  auto cache = FrameCache::fromMovieIndex(index);
  EXPECT_EQ(cache->gridsize(), 1);
  EXPECT_TRUE(cache->searchesInsteadOfGrid());
  // 3*3000+500 = 9500 ticks lies in [9104, 12026), so the lookup must land on sample 3.
  EXPECT_EQ(cache->getSampleForTime(MediaTime::make(3 * 3000 + 500, 90000))->sampleIndex(), 3u);
}

TEST(MovieIndex, AudioTrackIsNotedAndSkipped) {
  auto index = openMovieIndex(movieFixtures().withAudio().string());
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->hasAudio);
  EXPECT_EQ(index->samples.size(), static_cast<size_t>(MovieFixtures::kFrames));
}

TEST(MovieIndex, ContainerWithWrappedSamplesIsReadThroughTheDemuxer) {
  auto index = openMovieIndex(movieFixtures().matroska().string());
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(index->directReadable);
  EXPECT_EQ(index->samples.size(), static_cast<size_t>(MovieFixtures::kFrames));
}

TEST(MovieIndex, SampleCapKeepsTheFirstSamples) {
  MovieIndexOptions options;
  options.maxSamples = 10;
  for (const auto& path : {movieFixtures().h264(), movieFixtures().prores422()}) {
    auto index = openMovieIndex(path.string(), options);
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(index->truncated);
    ASSERT_EQ(index->samples.size(), 10u);
    // Sample 0 starts at zero in both constant-rate files, so sample 1's pts is one frame and the
    // tenth sample's pts is nine frames.
    EXPECT_EQ(index->samples.back().pts, 9 * index->samples[1].pts);
  }
}

TEST(MovieIndex, MissingOrUnreadableFileGivesNoIndex) {
  testing::LogCapture log;
  EXPECT_EQ(openMovieIndex(movieFixtures().missing().string()), nullptr);
  EXPECT_TRUE(log.contains("movie index: cannot open"));
  testing::TempDir dir;
  // A text file with a movie extension must also give no index.
  EXPECT_EQ(openMovieIndex(dir.write("text.mov", "not a movie at all").string()), nullptr);

  // Unlike openMovieIndex, the cache is still made for a missing file, only empty, and every
  // lookup returns null.
  auto cache = FrameCache::initWithURL(movieFixtures().missing().string(), 0);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->sampleCount(), 0u);
  EXPECT_EQ(cache->getSampleForTime(MediaTime::make(0, 600)), nullptr);
}

}  // namespace
}  // namespace tolvane
