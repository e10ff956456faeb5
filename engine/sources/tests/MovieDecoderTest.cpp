#include "engine/sources/MovieDecoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::movieFixtures;
using testing::MovieFixtures;

constexpr size_t kFrameBytes = MovieFixtures::kWidth * MovieFixtures::kHeight * 4;

// Every frame of the file as FFmpeg's own command line decodes it, as BGRA.
std::vector<std::vector<uint8_t>> referenceFrames(const std::filesystem::path& movie) {
  testing::TempDir dir;
  auto out = dir / "frames.bgra";
  EXPECT_TRUE(testing::runFFmpeg("-i '" + movie.string() + "' -fps_mode passthrough -f rawvideo -pix_fmt bgra '" +
                                 out.string() + "'"));
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + kFrameBytes <= all.size(); at += kFrameBytes)
    frames.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + kFrameBytes));
  return frames;
}

int frameNumberOf(const Picture& p) {
  const uint8_t* px = p.data() + (p.height() / 2) * p.bytesPerRow() + (p.width() / 2) * 4;
  return testing::frameNumberFromPixel(px[2], px[1], px[0]);
}

int maxDifference(const Picture& p, const std::vector<uint8_t>& reference) {
  int worst = 0;
  for (int y = 0; y < p.height(); ++y)
    for (size_t x = 0; x < static_cast<size_t>(p.width()) * 4; ++x) {
      int a = p.data()[static_cast<size_t>(y) * p.bytesPerRow() + x];
      int b = reference[static_cast<size_t>(y) * static_cast<size_t>(p.width()) * 4 + x];
      worst = std::max(worst, std::abs(a - b));
    }
  return worst;
}

struct DecodeCase {
  const char* name;
  const std::filesystem::path& (MovieFixtures::*file)() const;
  DecodeMode mode;
};

const DecodeCase kCases[] = {
    {"h264", &MovieFixtures::h264, DecodeMode::kContinuous},
    {"prores422", &MovieFixtures::prores422, DecodeMode::kSingleSample},
    {"prores4444", &MovieFixtures::prores4444, DecodeMode::kSingleSample},
    {"vfr", &MovieFixtures::vfr, DecodeMode::kSingleSample},
    {"matroska", &MovieFixtures::matroska, DecodeMode::kContinuous},
    {"prores422 continuous", &MovieFixtures::prores422, DecodeMode::kContinuous},
};

class MovieDecoderExact : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(MovieDecoderExact, RandomOrderGivesExactlyTheRequestedFrames) {
  const DecodeCase& c = GetParam();
  const auto& path = (movieFixtures().*(c.file))();
  auto reference = referenceFrames(path);
  ASSERT_EQ(reference.size(), static_cast<size_t>(MovieFixtures::kFrames));
  auto index = openMovieIndex(path.string());
  ASSERT_NE(index, nullptr);
  MovieDecoderOptions options;
  options.mode = c.mode;
  options.threads = 2;
  options.convertThreads = 1;
  auto decoder = MovieDecoder::open(index, options, c.name);
  ASSERT_NE(decoder, nullptr);

  std::vector<uint32_t> order(index->samples.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 random(11);
  std::shuffle(order.begin(), order.end(), random);
  // Some neighbours too: forward steps continue, backward steps restart.
  order.insert(order.end(), {5, 6, 7, 8, 20, 19, 39, 0});
  for (uint32_t i : order) {
    auto picture = decoder->decodeSample(i);
    ASSERT_NE(picture, nullptr) << "sample " << i;
    EXPECT_EQ(picture->width(), MovieFixtures::kWidth);
    EXPECT_EQ(picture->bytesPerRow(), static_cast<size_t>(MovieFixtures::kWidth) * 4);
    EXPECT_EQ(picture->pts, index->timeFromTicks(index->samples[i].pts));
    EXPECT_EQ(frameNumberOf(*picture), static_cast<int>(i)) << "sample " << i;
    EXPECT_LE(maxDifference(*picture, reference[i]), 3) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, MovieDecoderExact, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST(MovieDecoder, ForwardPlaybackContinuesWithoutSeeking) {
  auto index = openMovieIndex(movieFixtures().h264().string());
  ASSERT_NE(index, nullptr);
  MovieDecoderOptions options;
  options.threads = 2;
  auto decoder = MovieDecoder::open(index, options, "forward");
  ASSERT_NE(decoder, nullptr);
  for (uint32_t i = 3; i < index->samples.size(); i += 2) ASSERT_NE(decoder->decodeSample(i), nullptr);
  auto stats = decoder->stats();
  EXPECT_EQ(stats.restarts, 1u);  // only the first request starts at a keyframe
  EXPECT_LE(stats.packetsSent, index->packets.size());
}

// A single-sample decoder of the ProRes 422 fixture.
std::unique_ptr<MovieDecoder> openSingleSample(const char* label) {
  auto index = openMovieIndex(movieFixtures().prores422().string());
  if (!index) return nullptr;
  MovieDecoderOptions options;
  options.mode = DecodeMode::kSingleSample;
  return MovieDecoder::open(index, options, label);
}

TEST(MovieDecoder, SingleSampleModeSendsOnePacketPerPicture) {
  auto decoder = openSingleSample("single");
  ASSERT_NE(decoder, nullptr);
  for (uint32_t i : {30u, 2u, 17u, 17u}) ASSERT_NE(decoder->decodeSample(i), nullptr);
  EXPECT_EQ(decoder->stats().packetsSent, 4u);
  EXPECT_EQ(decoder->stats().pictures, 4u);
}

// Forward playback decodes the next sample ahead; its request takes that picture, so each packet
// goes to a decoder once; a jump lets the decode ahead go and gives the frame asked for.
TEST(MovieDecoder, SingleSampleModeDecodesEachPacketOnceWhenPlayingForward) {
  auto decoder = openSingleSample("forward single");
  ASSERT_NE(decoder, nullptr);
  for (uint32_t i = 10; i < 20; ++i) {
    auto picture = decoder->decodeSample(i);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(frameNumberOf(*picture), static_cast<int>(i));
  }
  // Samples 10..19 and sample 20, decoded ahead.
  EXPECT_EQ(decoder->stats().packetsSent, 11u);
  auto jumped = decoder->decodeSample(3);
  ASSERT_NE(jumped, nullptr);
  EXPECT_EQ(frameNumberOf(*jumped), 3);
  EXPECT_EQ(decoder->stats().packetsSent, 12u);
  EXPECT_EQ(decoder->stats().pictures, 11u);
}

TEST(MovieDecoder, ReadsFromMemoryOnceGivenTheBytes) {
  testing::TempDir dir;
  for (const auto& source : {movieFixtures().h264(), movieFixtures().matroska()}) {
    auto copy = dir / source.filename().string();
    std::filesystem::copy_file(source, copy);
    auto index = openMovieIndex(copy.string());
    ASSERT_NE(index, nullptr);
    auto decoder = MovieDecoder::open(index, {}, "memory");
    ASSERT_NE(decoder, nullptr);
    ASSERT_NE(decoder->decodeSample(4), nullptr);

    std::ifstream in(copy, std::ios::binary);
    auto bytes = std::make_shared<std::vector<uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                        std::istreambuf_iterator<char>());
    decoder->setMemoryBytes(bytes);
    EXPECT_TRUE(decoder->readsFromMemory());
    // From now on only the bytes in memory can serve the decoder: the file it holds open is
    // emptied in place (removing its name would not do, the decoder reads its descriptor).
    std::filesystem::resize_file(copy, 0);
    for (uint32_t i : {30u, 3u, 4u}) {
      auto picture = decoder->decodeSample(i);
      ASSERT_NE(picture, nullptr) << source << " " << i;
      EXPECT_EQ(frameNumberOf(*picture), static_cast<int>(i));
    }
    // Back to a file that holds nothing now: a clear failure, not a crash.
    testing::LogCapture log;
    decoder->setMemoryBytes(nullptr);
    EXPECT_EQ(decoder->decodeSample(5), nullptr);
    EXPECT_TRUE(log.contains("cannot read packet") || log.contains("cannot open")) << source;
  }
}

// The decoder reads the file the index opened, never its path again: the path removed, or
// replaced by a FIFO that nobody writes (opening it would wait for a writer), changes nothing.
TEST(MovieDecoder, ReadsTheFileItsIndexOpenedWhateverThePathNamesLater) {
  testing::TempDir dir;
  for (const auto& source : {movieFixtures().h264(), movieFixtures().matroska(), movieFixtures().prores422()}) {
    SCOPED_TRACE(source.string());
    for (bool fifo : {false, true}) {
      const auto copy = dir / ((fifo ? "fifo-" : "gone-") + source.filename().string());
      std::filesystem::copy_file(source, copy);
      auto index = openMovieIndex(copy.string());
      ASSERT_NE(index, nullptr);
      std::filesystem::remove(copy);
      if (fifo) {
        ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
      }
      auto decoder = MovieDecoder::open(index, {}, "checked");
      ASSERT_NE(decoder, nullptr);
      for (uint32_t i : {0u, 7u, 2u}) {
        auto picture = decoder->decodeSample(i);
        ASSERT_NE(picture, nullptr) << i;
        EXPECT_EQ(frameNumberOf(*picture), static_cast<int>(i));
      }
    }
  }
}

TEST(MovieDecoder, GivesUpAfterItsTimeLimit) {
  auto index = openMovieIndex(movieFixtures().h264().string());
  ASSERT_NE(index, nullptr);
  MovieDecoderOptions options;
  options.timeLimit = std::chrono::milliseconds(0);  // every decode overruns at once
  auto decoder = MovieDecoder::open(index, options, "stalling");
  ASSERT_NE(decoder, nullptr);
  testing::LogCapture log;
  EXPECT_EQ(decoder->decodeSample(20), nullptr);
  EXPECT_TRUE(log.contains("stalling: decoder stalled"));
  EXPECT_EQ(decoder->stats().failures, 1u);
}

TEST(MovieDecoder, DamagedFileFailsFramesCleanly) {
  testing::TempDir dir;
  auto copy = dir / "damaged.mp4";
  std::filesystem::copy_file(movieFixtures().h264(), copy);
  auto index = openMovieIndex(copy.string());
  ASSERT_NE(index, nullptr);
  // Overwrite the middle of the file after indexing: packets there are garbage or cut short.
  const auto size = std::filesystem::file_size(copy);
  std::filesystem::resize_file(copy, size / 2);
  testing::LogCapture log;
  auto decoder = MovieDecoder::open(index, {}, "damaged");
  ASSERT_NE(decoder, nullptr);
  EXPECT_NE(decoder->decodeSample(0), nullptr);
  EXPECT_EQ(decoder->decodeSample(index->samples.size() - 1), nullptr);
  EXPECT_TRUE(log.contains("damaged: "));
  EXPECT_EQ(decoder->decodeSample(index->samples.size()), nullptr);  // out of range
  EXPECT_NE(decoder->decodeSample(1), nullptr);  // the decoder recovers for the frames that are there
}

}  // namespace
}  // namespace tolvane
