// Reading Hap samples out of movies made by ffmpeg's Hap encoder, in every format, chunking and
// second stage; bad files and samples.

#include "engine/sources/HapDXTOutput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/sources/tests/SourceTestFiles.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// Each case writes a four-frame movie with the given Hap variant, chunk count and second stage,
// indexes it, and reads every sample back.
TEST(HapDXTOutputTest, ReadsEveryFrameOfEveryKindOfHapMovie) {
  testing::TempDir dir;
  struct Case {
    const char* format;
    int chunks;
    const char* compressor;
    int width, height;
    uint32_t codec;
    uint32_t planeFormat;
  };
  const Case cases[] = {
      {"hap", 1, "snappy", 64, 48, kHapCodecHap1, kHapPlaneDXT1},
      {"hap", 4, "none", 64, 48, kHapCodecHap1, kHapPlaneDXT1},
      {"hap_alpha", 1, "none", 60, 44, kHapCodecHap5, kHapPlaneDXT5},
      {"hap_alpha", 3, "snappy", 64, 48, kHapCodecHap5, kHapPlaneDXT5},
      {"hap_q", 1, "snappy", 64, 48, kHapCodecHapY, kHapPlaneYCoCgDXT5},
      {"hap_q", 8, "snappy", 28, 20, kHapCodecHapY, kHapPlaneYCoCgDXT5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format << " chunks " << c.chunks << " " << c.compressor);
    const auto file = dir / (std::string(c.format) + std::to_string(c.chunks) + c.compressor + ".mov");
    ASSERT_TRUE(sourcetest::makeHapMovie(file, c.format, c.chunks, c.compressor, c.width, c.height, 4));
    auto index = openMovieIndex(file.string());
    ASSERT_TRUE(index);
    auto output = HapDXTOutput::open(index, "test");
    ASSERT_TRUE(output);
    ASSERT_EQ(index->samples.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
      auto frame = output->allocFrameForSample(i);
      ASSERT_TRUE(frame) << "sample " << i;
      EXPECT_EQ(frame->codecSubType, c.codec);
      EXPECT_EQ(frame->imgSize, (HapFrame::Size{uint32_t(c.width), uint32_t(c.height)}));
      // The DXT size rounds each side up to a multiple of 4 with (x + 3) & ~3, so 30 would become
      // 32. Every size used here is already a multiple of 4.
      EXPECT_EQ(frame->dxtImgSize, (HapFrame::Size{uint32_t(c.width + 3) & ~3u, uint32_t(c.height + 3) & ~3u}));
      ASSERT_EQ(frame->planeCount(), 1u);
      EXPECT_EQ(frame->planes[0].pixelFormat, c.planeFormat);
      // The frame's sample size must equal the packet size recorded in the index.
      EXPECT_EQ(frame->sampleSize(), static_cast<size_t>(index->packets[index->samples[i].packet].size));
    }
  }
}

TEST(HapDXTOutputTest, FrameForATimeIsTheSampleShownThen) {
  testing::TempDir dir;
  const auto file = dir / "ten.mov";
  ASSERT_TRUE(sourcetest::makeHapMovie(file, "hap", 1, "none", 16, 16, 5));  // 10 fps, 0.5 s
  auto index = openMovieIndex(file.string());
  ASSERT_TRUE(index);
  auto output = HapDXTOutput::open(index, "test");
  ASSERT_TRUE(output);
  struct Case {
    MediaTime time;
    uint32_t sample;
  };
  // At 10 fps each sample lasts 60 ticks at 600. So 59 is still sample 0, 60 starts sample 1 and
  // 0.49 s is sample 4. Times before zero or past the end clamp to the first and last samples.
  const Case cases[] = {
      {MediaTime::zero(), 0},
      {MediaTime::make(59, 600), 0},
      {MediaTime::make(60, 600), 1},
      {MediaTime::fromSeconds(0.25), 2},
      {MediaTime::fromSeconds(0.49), 4},
      {MediaTime::fromSeconds(7.0), 4},
      {MediaTime::make(-5, 600), 0},
      {MediaTime{0, 600, MediaTime::kValid | MediaTime::kPositiveInfinity, 0}, 4},
  };
  for (const Case& c : cases) {
    auto byTime = output->allocFrameForTime(c.time);
    auto bySample = output->allocFrameForSample(c.sample);
    ASSERT_TRUE(byTime && bySample);
    EXPECT_EQ(byTime->sampleSize(), bySample->sampleSize()) << c.time.seconds();
    ASSERT_EQ(byTime->planes[0].dataSize, bySample->planes[0].dataSize);
    // Equal sizes and equal bytes show that the time lookup read the same sample as the sample
    // lookup.
    EXPECT_EQ(0, std::memcmp(byTime->planes[0].data, bySample->planes[0].data, byTime->planes[0].dataSize));
  }
  testing::LogCapture log;
  // An invalid time and sample 5, one past the last, both fail, and each writes one log line.
  EXPECT_FALSE(output->allocFrameForTime(MediaTime::invalid()));
  EXPECT_FALSE(output->allocFrameForSample(5));
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(HapDXTOutputTest, CorruptSampleIsRefusedWithALogLineAndOthersStillRead) {
  testing::TempDir dir;
  const auto file = dir / "corrupt.mov";
  ASSERT_TRUE(sourcetest::makeHapMovie(file, "hap_q", 2, "snappy", 32, 32, 3));
  auto index = openMovieIndex(file.string());
  ASSERT_TRUE(index);
  // Overwrite the middle of sample 1 in the file: its Snappy streams no longer decode.
  const IndexedPacket& packet = index->packets[index->samples[1].packet];
  {
    // The scope ends the stream, so the bytes are written and the file is closed before the output
    // reads it.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(packet.pos + packet.size / 2);
    const std::string junk(24, '\xFF');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // The output is opened after the damage, from the index that was built before it.
  auto output = HapDXTOutput::open(index, "corrupt");
  ASSERT_TRUE(output);
  testing::LogCapture log;
  EXPECT_FALSE(output->allocFrameForSample(1));
  EXPECT_TRUE(log.contains("corrupt: Hap frame of sample 1 refused:")) << ::testing::PrintToString(log.lines());
  // The neighbouring samples still read, so one bad sample does not stop the output.
  EXPECT_TRUE(output->allocFrameForSample(0));
  EXPECT_TRUE(output->allocFrameForSample(2));
}

TEST(HapDXTOutputTest, TruncatedFileAndOtherCodecs) {
  testing::TempDir dir;
  const auto file = dir / "cut.mov";
  ASSERT_TRUE(sourcetest::makeHapMovie(file, "hap", 1, "none", 32, 32, 3));
  auto index = openMovieIndex(file.string());
  ASSERT_TRUE(index);
  auto output = HapDXTOutput::open(index, "cut");
  ASSERT_TRUE(output);
  // The file loses its end after the index was built: the last sample cannot be read whole.
  const IndexedPacket& last = index->packets[index->samples[2].packet];
  // Cuts the file halfway into the last packet, after the output has been opened.
  std::filesystem::resize_file(file, static_cast<uintmax_t>(last.pos + last.size / 2));
  testing::LogCapture log;
  EXPECT_FALSE(output->allocFrameForSample(2));
  // Exactly one log line names the sample that cannot be read.
  EXPECT_EQ(log.count("cut: cannot read sample 2"), 1u);

  const auto h264 = dir / "other.mov";
  // A movie with mpeg4 video rather than Hap.
  ASSERT_TRUE(sourcetest::runFFmpeg("-f lavfi -i testsrc2=s=32x32:r=10 -frames:v 2 -c:v mpeg4 " + sourcetest::quote(h264)));
  auto otherIndex = openMovieIndex(h264.string());
  ASSERT_TRUE(otherIndex);
  // open refuses a non-Hap index and logs a line that starts with its label.
  EXPECT_FALSE(HapDXTOutput::open(otherIndex, "other"));
  EXPECT_TRUE(log.contains("other: ")) << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace tolvane
