// Comps written end to end (comp maker, layout, transcoder) from small Hap clips, checked with
// ffprobe and by the colour shown at chosen times.

#include <gtest/gtest.h>

#include "engine/comper/VideoComper.h"
#include "engine/comper/tests/ComperFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::Probe;
using testing::TempDir;

// Collects every reply the comper sends to the pipe so a test can wait for the job's outcome.
// Replies can come from another thread, hence the mutex around the vector.
class Replies : public MessageSender {
 public:
  void sendMessageToPipe(const std::string& text) override {
    std::lock_guard lock(mutex_);
    replies_.push_back(text);
  }
  // The job's result reply (anything but progress), waiting for it.
  std::string result() {
    // Each scan keeps the last reply without " progress ", so when several result replies exist
    // the latest wins. found stays empty if none arrives within the 120 seconds.
    std::string found;
    testing::waitUntil(
        [&] {
          std::lock_guard lock(mutex_);
          for (const auto& r : replies_)
            if (r.find(" progress ") == std::string::npos) found = r;
          return !found.empty();
        },
        std::chrono::seconds(120));
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> replies_;
};

// Fixtures made once: red carries a 2 s stereo 48 kHz PCM tone for the audio checks. alpha (Hap
// Alpha) and small (32x24) each differ from red to force one Hap variant and size. tone is a 1.5 s
// mono 22050 Hz file.
struct Clips {
  TempDir dir;
  std::filesystem::path red, blue, alpha, small, tone;
  Clips() {
    red = dir / "red.mov";
    blue = dir / "blue.mov";
    alpha = dir / "alpha.mov";
    small = dir / "small.mov";
    tone = dir / "tone.wav";
    EXPECT_TRUE(testing::makeMovie(red, testing::solidVideo("red", 2) + " " + testing::tone(2, 48000, 2) +
                                            " -c:v hap -c:a pcm_s16le"));
    EXPECT_TRUE(testing::makeMovie(blue, testing::solidVideo("blue", 2) + " -c:v hap"));
    EXPECT_TRUE(testing::makeMovie(alpha, testing::solidVideo("green", 2) + " -c:v hap -format hap_alpha"));
    EXPECT_TRUE(testing::makeMovie(small, testing::solidVideo("blue", 2, 32, 24) + " -c:v hap"));
    EXPECT_TRUE(testing::makeMovie(tone, testing::tone(1.5, 22050, 1)));
  }
};
// Created on the first call and never destroyed, so every test in the binary shares the same
// fixture files.
const Clips& clips() {
  static Clips* c = new Clips;
  return *c;
}

enum class Shade { Red, Green, Blue, Black };
// Black is tested first: all three channels under 40. Otherwise the largest channel wins, ties
// going to red and then to green over blue. For example (200,30,30) is Red, (10,10,30) is Black
// and (0,90,90) is Green.
Shade shadeOf(const testing::Colour& c) {
  if (c.r < 40 && c.g < 40 && c.b < 40) return Shade::Black;
  if (c.r >= c.g && c.r >= c.b) return Shade::Red;
  return c.g >= c.b ? Shade::Green : Shade::Blue;
}

class CompMediaTest : public ::testing::Test {
 protected:
  // replies_ is declared before comper_, so it is built first and can be handed to create.
  CompMediaTest() : replies_(std::make_shared<Replies>()), comper_(VideoComper::create(replies_, loop_)) {}

  // Runs one comp job; returns the result reply.
  std::string comp(double start, double end, const std::vector<EditListEntry>& entries,
                   const std::optional<std::string>& audioFile, const std::filesystem::path& out) {
    // Each message is "/comper", a job id, a verb and its arguments. Times are in milliseconds, so
    // 4000 makes a 4 s comp. Id "1" comes back in the expected "/comper 1 succes ..." reply.
    comper_->handleMessageFromPipe({"/comper", "1", "start", std::to_string(start), std::to_string(end)});
    for (const auto& e : entries)
      comper_->add(e.compositionTime, e.compositionDuration, e.file, e.videoStartTime, e.mode, e.legato);
    if (audioFile) comper_->handleMessageFromPipe({"/comper", "1", "audiofile", *audioFile});
    comper_->handleMessageFromPipe({"/comper", "1", "do", out.string()});
    return replies_->result();
  }
  // Every clip built here uses mode 1.
  static EditListEntry clip(const std::filesystem::path& file, double at, double length, double in) {
    EditListEntry e;
    e.file = file.string();
    e.compositionTime = at;
    e.compositionDuration = length;
    e.videoStartTime = in;
    e.mode = 1;
    return e;
  }

  testing::LogCapture log_;
  MainLoop loop_;
  std::shared_ptr<Replies> replies_;
  std::shared_ptr<VideoComper> comper_;
  TempDir out_;
};

TEST_F(CompMediaTest, OverlapResumeAndFillerCopiedAsHap) {
  const auto& c = clips();
  const auto out = out_ / "comp.mov";
  // Blue joins red's chord, so it is placed only when red ends, from its in-point + 970 ms; a
  // black filler covers 3030 to 4000.
  EXPECT_EQ(comp(0, 4000, {clip(c.red, 0, 1000, 0), clip(c.blue, 30, 3000, 0)}, std::nullopt, out),
            "/comper 1 succes " + out.string() + " ");
  Probe probe(out);
  const int v = probe.streamOf("video");
  ASSERT_GE(v, 0);
  // Hap1 with width 64 shows the red and blue Hap clips went through as plain Hap at the fixtures'
  // size.
  EXPECT_EQ(probe.stream(v, "codec_tag_string"), "Hap1");
  EXPECT_EQ(probe.stream(v, "width"), "64");
  EXPECT_NEAR(probe.streamDouble(v, "duration"), 4.0, 0.04);
  const int a = probe.streamOf("audio");
  ASSERT_GE(a, 0);
  // Red's 48 kHz PCM audio must come out as ALAC at 44100 Hz.
  EXPECT_EQ(probe.stream(a, "codec_name"), "alac");
  EXPECT_EQ(probe.stream(a, "sample_rate"), "44100");
  // Each time sits well inside one piece: red covers 0 to 1 s, blue 1 to 3.03 s, and the filler
  // 3.03 to 4 s.
  const std::vector<std::pair<double, Shade>> shown = {{0.5, Shade::Red}, {1.5, Shade::Blue}, {3.6, Shade::Black}};
  for (const auto& [at, shade] : shown) {
    const auto colour = testing::colourAt(out, at);
    ASSERT_TRUE(colour) << at;
    EXPECT_EQ(shadeOf(*colour), shade) << "at " << at << " s";
  }
}

TEST_F(CompMediaTest, AudioFileReplacesTheClipsAudio) {
  const auto& c = clips();
  const auto out = out_ / "withaudio.mov";
  // Red fills the whole 1000 to 3000 ms window, giving 2 s of video. The mono 22050 Hz tone file
  // must come out stereo, 16-bit planar.
  EXPECT_EQ(comp(1000, 3000, {clip(c.red, 1000, 2000, 0)}, c.tone.string(), out), "/comper 1 succes " + out.string() + " ");
  Probe probe(out);
  const int a = probe.streamOf("audio");
  ASSERT_GE(a, 0);
  EXPECT_EQ(probe.stream(a, "channels"), "2");
  EXPECT_EQ(probe.stream(a, "sample_fmt"), "s16p");
  EXPECT_NEAR(probe.streamDouble(a, "duration"), 1.5, 0.04);  // the file's whole audio from time zero
  EXPECT_NEAR(probe.streamDouble(probe.streamOf("video"), "duration"), 2.0, 0.04);
}

TEST_F(CompMediaTest, MixedHapVariantsAndSizesAreEncodedToOne) {
  const auto& c = clips();
  struct Case {
    std::filesystem::path second;
    const char* tag;
  };
  // Hap Alpha after Hap must give Hap5. A 32x24 clip after a 64x48 one must give Hap1, and both
  // outputs keep 64x48.
  for (const Case& k : {Case{c.alpha, "Hap5"}, Case{c.small, "Hap1"}}) {
    const auto out = out_ / ("mixed_" + k.second.stem().string() + ".mov");
    EXPECT_EQ(comp(0, 2000, {clip(c.red, 0, 1000, 0), clip(k.second, 1000, 1000, 0)}, std::nullopt, out),
              "/comper 1 succes " + out.string() + " ");
    Probe probe(out);
    const int v = probe.streamOf("video");
    EXPECT_EQ(probe.stream(v, "codec_tag_string"), k.tag);
    EXPECT_EQ(probe.stream(v, "width"), "64");
    EXPECT_EQ(probe.stream(v, "height"), "48");
    EXPECT_NEAR(probe.streamDouble(v, "duration"), 2.0, 0.04);
    const auto colour = testing::colourAt(out, 1.5);
    ASSERT_TRUE(colour);
    // At 1.5 s the second clip is shown. Not red proves it was placed, whichever of green or blue
    // it shows.
    EXPECT_NE(shadeOf(*colour), Shade::Red);
    // Fresh replies and comper for the next case, so its result() cannot pick up this case's
    // success reply under the same job id.
    replies_ = std::make_shared<Replies>();
    comper_ = VideoComper::create(replies_, loop_);
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// "convert" end to end: the analysis file goes with the movie, a taken name gets "_2".
TEST_F(CompMediaTest, ConversionCopiesTheAnalysisFileAndAvoidsTakenNames) {
  // The source sits in out_, so the converted movies and the analysis copy land beside it.
  const std::filesystem::path src = out_ / "clip.mov";
  ASSERT_TRUE(testing::makeMovie(src, testing::solidVideo("red", 1) + " -c:v libx264 -pix_fmt yuv420p"));
  out_.write("clip.mov.asd", "analysis");
  comper_->handleMessageFromPipe({"/comper", "4", "convert", src.string(), "0", "0", "0", "1"});
  const std::string first = (out_ / "clip_HAP.mov").string();
  EXPECT_EQ(replies_->result(), "/comper 4 succes " + first + " ");
  EXPECT_EQ(Probe(first).stream(0, "codec_tag_string"), "Hap1");
  std::string text;
  // The "<movie>.asd" file must appear next to the output with its bytes unchanged.
  ASSERT_TRUE(testing::runCommand("cat " + testing::shellQuoted(first + ".asd"), &text));
  EXPECT_EQ(text, "analysis");

  // A fresh comper converts the same source again. Since clip_HAP.mov now exists, the reply must
  // name clip_HAP_2.mov instead.
  replies_ = std::make_shared<Replies>();
  comper_ = VideoComper::create(replies_, loop_);
  comper_->handleMessageFromPipe({"/comper", "5", "convert", src.string(), "0", "0", "0", "1"});
  const std::string second = (out_ / "clip_HAP_2.mov").string();
  EXPECT_EQ(replies_->result(), "/comper 5 succes " + second + " ");
  EXPECT_NEAR(Probe(second).duration(), 1.0, 0.04);
}

}  // namespace
}  // namespace tolvane
