// Real conversions of small generated movies, checked with ffprobe: codec tags, sizes (padding),
// durations, the ALAC audio, the timecode, and what happens to the output file on failure.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine/comper/VideoConvertorHap.h"
#include "engine/comper/tests/ComperFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::Probe;
using testing::TempDir;

// One frame at 25 frames a second (1 / 25 = 0.04 s), matching the rate=25 source; it serves as the
// tolerance for every duration check below.
constexpr double kFrameSec = 0.04;

// Keeps every finishedTranscoding call, duplicates included, so a test can tell both what a job
// reported and how many times it reported.
class Reports : public TranscoderDelegate {
 public:
  // The convertor may call this from its own thread, so the result is appended under the lock
  // before waking any waiter.
  void finishedTranscoding(uint64_t token, const std::optional<std::string>& result) override {
    std::lock_guard lock(mutex_);
    results_.emplace_back(token, result);
    changed_.notify_all();
  }
  // Waits for the report of `token` (bounded: a hang fails the test instead of blocking ctest).
  std::optional<std::optional<std::string>> waitFor(uint64_t token) {
    std::unique_lock lock(mutex_);
    std::optional<std::optional<std::string>> found;
    // The predicate scans the whole list on each wake, so a report that arrived before the wait
    // began is found at once; if a token were reported twice, the last one wins.
    changed_.wait_for(lock, std::chrono::seconds(120), [&] {
      for (auto& [t, r] : results_)
        if (t == token) found = r;
      return found.has_value();
    });
    // An empty outer optional means no report came within the bound, while an inner nullopt is a
    // reported failure.
    return found;
  }
  // Used to prove that a job reports exactly once, including a job that was cancelled or replaced.
  size_t countFor(uint64_t token) {
    std::lock_guard lock(mutex_);
    return std::count_if(results_.begin(), results_.end(), [&](auto& r) { return r.first == token; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint64_t, std::optional<std::string>>> results_;
};

// odd4 is 62x46, expected to be padded to 64x48, the next multiples of 4; odd2 is 61x45, expected
// to come out 62x45 as ProRes, with only the width made even.
struct Sources {
  TempDir dir;
  std::filesystem::path h264, hap, odd4, odd2;
  Sources() {
    h264 = dir / "source.mov";
    hap = dir / "hap.mov";
    odd4 = dir / "odd4.mov";
    odd2 = dir / "odd2.mov";
    // The only source with an audio track and a 01:00:00:00 timecode, which the audio and timecode
    // test relies on.
    EXPECT_TRUE(testing::makeMovie(h264, "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 " + testing::tone(1, 48000, 1) +
                                              " -c:v libx264 -pix_fmt yuv420p -c:a aac -timecode 01:00:00:00"));
    EXPECT_TRUE(testing::makeMovie(hap, testing::solidVideo("red", 1) + " -c:v hap"));
    EXPECT_TRUE(testing::makeMovie(odd4, testing::solidVideo("red", 1, 62, 46) + " -c:v png"));
    EXPECT_TRUE(testing::makeMovie(odd2, testing::solidVideo("red", 1, 61, 45) + " -c:v png"));
  }
};
const Sources& sources() {
  // Built once on first use and never deleted, so the generated movies stay in place for every
  // test in the process.
  static Sources* s = new Sources;
  return *s;
}

class VideoConvertorHapTest : public ::testing::Test {
 protected:
  // The delegate is set before any job starts, so no report can be missed.
  VideoConvertorHapTest() { convertor_.setDelegate(&reports_); }
  std::optional<std::string> convert(const std::filesystem::path& src, const std::filesystem::path& out, bool alpha,
                                     bool hap) {
    // Pre-increment gives tokens 1, 2 and so on, so no call reuses a token that Reports already
    // holds.
    const uint64_t token = ++token_;
    convertor_.transcodeAsset(MovieAsset{src.string(), std::nullopt}, out.string(), true, alpha, hap, token);
    auto result = reports_.waitFor(token);
    EXPECT_TRUE(result.has_value()) << "no report";
    EXPECT_EQ(reports_.countFor(token), 1u);
    // After the EXPECT has flagged a missing report, a missing report is turned into a failure
    // result so callers compare a single optional.
    return result.value_or(std::nullopt);
  }
  // Only the finished outputs are left in the folder: no temporary file.
  static size_t filesIn(const std::filesystem::path& dir) {
    // Counts every directory entry, so a leftover temporary file raises the count.
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  }

  testing::LogCapture log_;
  Reports reports_;
  uint64_t token_ = 0;
  VideoConvertorHap convertor_;
};

TEST_F(VideoConvertorHapTest, CodecsSizesAndDurations) {
  const auto& s = sources();
  struct Case {
    std::filesystem::path source;
    bool alpha, hap;
    const char* tag;
    int width, height;
  };
  const std::vector<Case> cases = {
      {s.h264, false, true, "Hap1", 64, 48},  {s.h264, true, true, "Hap5", 64, 48},
      {s.h264, false, false, "apcn", 64, 48}, {s.h264, true, false, "ap4h", 64, 48},
      {s.hap, false, true, "Hap1", 64, 48},   // copied
      {s.hap, false, false, "apcn", 64, 48},  // Hap decoded
      {s.odd4, false, true, "Hap1", 64, 48},  // padded to multiples of 4
      {s.odd2, false, false, "apcn", 62, 45}, // ProRes width made even
  };
  TempDir out;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.source.filename().string() + " -> " + c.tag);
    // Each case writes its own outN.mov, so the final count must equal the number of cases, which
    // is 8.
    const auto path = out / ("out" + std::to_string(i) + ".mov");
    // A successful job reports the output path it was given.
    ASSERT_EQ(convert(c.source, path, c.alpha, c.hap), std::optional<std::string>(path.string()));
    Probe probe(path);
    const int v = probe.streamOf("video");
    ASSERT_GE(v, 0);
    EXPECT_EQ(probe.stream(v, "codec_tag_string"), c.tag);
    EXPECT_EQ(probe.streamDouble(v, "width"), c.width);
    EXPECT_EQ(probe.streamDouble(v, "height"), c.height);
    EXPECT_NEAR(probe.streamDouble(v, "duration"), 1.0, kFrameSec);
    EXPECT_EQ(probe.stream(v, "nb_frames"), "25");
  }
  EXPECT_EQ(filesIn(out.path()), cases.size());
}

TEST_F(VideoConvertorHapTest, AudioBecomesAlacAndTimecodeIsKept) {
  TempDir out;
  const auto path = out / "av.mov";
  // alpha false and hap true: a Hap1 conversion of the h264 source.
  ASSERT_EQ(convert(sources().h264, path, false, true), std::optional<std::string>(path.string()));
  Probe probe(path);
  const int a = probe.streamOf("audio");
  ASSERT_GE(a, 0);
  EXPECT_EQ(probe.stream(a, "codec_name"), "alac");
  // The audio is expected at 44100 Hz, two channels and planar 16-bit, whatever the source's audio
  // was.
  EXPECT_EQ(probe.stream(a, "sample_rate"), "44100");
  EXPECT_EQ(probe.stream(a, "channels"), "2");
  EXPECT_EQ(probe.stream(a, "sample_fmt"), "s16p");
  EXPECT_NEAR(probe.streamDouble(a, "duration"), 1.0, kFrameSec);
  bool timecode = false;
  // The timecode may sit on any stream, so every stream is scanned instead of only the video
  // stream.
  for (int i = 0; i < probe.streamCount(); ++i) timecode = timecode || probe.stream(i, "tags.timecode") == "01:00:00:00";
  EXPECT_TRUE(timecode);
}

TEST_F(VideoConvertorHapTest, CroppedCompositionRange) {
  TempDir out;
  const auto path = out / "crop.mov";
  Composition comp;
  // The segment starts at 0.2 s and lasts 0.6 s, as the duration checks below confirm. The same
  // cut is used for audio so that both tracks end together.
  comp.video.push_back(MediaSegment{sources().h264.string(), 0.2, 0.6, 0, false});
  comp.audio.push_back(MediaSegment{sources().h264.string(), 0.2, 0.6, 0, false});
  // Token 77 is outside the fixture's counter range, and hap is false, so the expected output is
  // ProRes apcn.
  convertor_.transcodeAsset(MovieAsset{{}, comp}, path.string(), true, false, false, 77);
  ASSERT_EQ(reports_.waitFor(77), std::optional<std::optional<std::string>>(path.string()));
  Probe probe(path);
  EXPECT_EQ(probe.stream(probe.streamOf("video"), "codec_tag_string"), "apcn");
  EXPECT_NEAR(probe.streamDouble(probe.streamOf("video"), "duration"), 0.6, kFrameSec);
  EXPECT_NEAR(probe.streamDouble(probe.streamOf("audio"), "duration"), 0.6, kFrameSec);
}

TEST_F(VideoConvertorHapTest, FailuresReportNothingAndKeepTheOldFile) {
  TempDir out;
  // An existing file at the destination shows that failed jobs leave it untouched.
  const auto path = out.write("keep.mov", "the old movie");
  const auto junk = out.write("junk.mov", "not a movie");
  EXPECT_EQ(convert(junk, path, false, true), std::nullopt);
  EXPECT_EQ(convert(out / "missing.mov", path, false, true), std::nullopt);
  EXPECT_EQ(convert(sources().h264, out / "no such folder" / "x.mov", false, true), std::nullopt);
  // A file with no track that can be written (a subtitle format QuickTime cannot hold) fails
  // instead of writing an empty movie.
  const auto subtitles = out.write("subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n");
  EXPECT_EQ(convert(subtitles, path, false, true), std::nullopt);
  // The three files are keep.mov, junk.mov and subs.srt; the missing source and the missing folder
  // add nothing.
  EXPECT_EQ(filesIn(out.path()), 3u);  // no temporary file left behind
  std::string text;
  // The raw bytes are read back to prove that the old content survived unchanged.
  ASSERT_TRUE(testing::runCommand("cat " + testing::shellQuoted(path.string()), &text));
  EXPECT_EQ(text, "the old movie");
  // A finished job replaces it.
  EXPECT_EQ(convert(sources().hap, path, false, true), std::optional<std::string>(path.string()));
  EXPECT_EQ(Probe(path).stream(0, "codec_tag_string"), "Hap1");
  // The finished job replaced keep.mov in place, so the count is still 3.
  EXPECT_EQ(filesIn(out.path()), 3u);
}

TEST_F(VideoConvertorHapTest, ANewJobCancelsTheRunningOneWhichReportsOnce) {
  TempDir out;
  const std::string hap = sources().hap.string();  // made before the first job starts
  const auto longer = out / "long.mov";
  // An 8-second 320x240 movie takes long enough that job 1 is still running when job 2 arrives.
  ASSERT_TRUE(testing::makeMovie(longer, "-f lavfi -i testsrc=size=320x240:rate=25:duration=8 -c:v libx264 -pix_fmt yuv420p"));
  convertor_.transcodeAsset(MovieAsset{longer.string(), std::nullopt}, (out / "a.mov").string(), true, false, false, 1);
  // Started without waiting: job 1 must report failure once and leave no a.mov behind.
  convertor_.transcodeAsset(MovieAsset{hap, std::nullopt}, (out / "b.mov").string(), true, false, true, 2);
  EXPECT_EQ(reports_.waitFor(1), std::make_optional(std::optional<std::string>()));
  EXPECT_EQ(reports_.waitFor(2), std::optional<std::optional<std::string>>((out / "b.mov").string()));
  EXPECT_EQ(reports_.countFor(1), 1u);
  EXPECT_FALSE(std::filesystem::exists(out / "a.mov"));
  EXPECT_EQ(filesIn(out.path()), 2u);  // long.mov and b.mov
  // Once the last job has finished, progress reads 1.0.
  EXPECT_DOUBLE_EQ(convertor_.getNormalizedProgress(), 1.0);

  // cancel(): one report, no result, no file.
  convertor_.transcodeAsset(MovieAsset{longer.string(), std::nullopt}, (out / "c.mov").string(), true, false, false, 3);
  // Called straight after the start, while the long job is surely still running.
  convertor_.cancel();
  EXPECT_EQ(reports_.waitFor(3), std::make_optional(std::optional<std::string>()));
  EXPECT_FALSE(std::filesystem::exists(out / "c.mov"));
}

}  // namespace
}  // namespace tolvane
