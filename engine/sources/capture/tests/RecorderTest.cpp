// The movie recorder fed with frames made in the test: each codec's movie read back with ffprobe
// (codec, tag, padded size, frame count, key frames), the bounded queue, the start and stop rules,
// a destination that cannot take the movie, and the audio merge.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <unistd.h>

#include "engine/sources/capture/Recorder.h"
#include "engine/sources/capture/tests/CaptureTestSupport.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::solidFrame;

// Records the recorder's reports; can hold the writing queue inside isRecording(true).
class Reports final : public RecorderDelegate {
 public:
  void isRecording(Recorder&, bool recording) override {
    std::unique_lock lock(mutex_);
    events_.push_back(recording ? "recording" : "finished");
    changed_.notify_all();
    if (recording) changed_.wait(lock, [&] { return !holdStart_; });
  }
  void error(Recorder&, const std::string& text) override {
    std::lock_guard lock(mutex_);
    events_.push_back(text);
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void holdStart(bool hold) {
    std::lock_guard lock(mutex_);
    holdStart_ = hold;
    changed_.notify_all();
  }
  void waitForEvents(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool holdStart_ = false;
};

constexpr int64_t kFrameUs = 33'333;

// Arms, lets the first frame make the input, starts, writes `frames` frames (waiting for each, so
// none is dropped) and stops. The first written frame is the one after the start.
void recordFrames(Recorder& recorder, const std::filesystem::path& destination, int width, int height, int frames) {
  recorder.armRecorder();
  recorder.drain();  // the writer exists: the next frame makes the input
  recorder.recordCaptureOutput(solidFrame(width, height, 0, 10, 20, 30));
  recorder.drain();
  ASSERT_TRUE(recorder.armed());
  recorder.startRecording(destination);
  for (int i = 1; i <= frames; ++i) {
    recorder.recordCaptureOutput(solidFrame(width, height, i * kFrameUs, static_cast<uint8_t>(i * 20), 128, 200));
    recorder.drain();
  }
  recorder.stopRecording();
  recorder.drain();
}

struct CodecCase {
  int32_t codec;
  int width, height;
  const char* probe;  // codec_name,codec_tag_string,width,height,nb_read_frames
};

TEST(RecorderTest, WritesEachCodec) {
  const CodecCase cases[] = {
      // Hap needs sides that are multiples of 4: 322 x 182 is padded to 324 x 184.
      {0, 322, 182, "hap,Hap1,324,184,6"},
      {1, 322, 182, "prores,apcn,322,182,6"},
      {2, 322, 182, "h264,avc1,322,182,6"},
      // 4:2:x needs even sides.
      {2, 161, 121, "h264,avc1,162,122,6"},
  };
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.probe);
    testing::TempDir dir;
    Reports reports;
    Recorder recorder(&reports);
    recorder.setCodec(c.codec);
    const std::filesystem::path movie = dir / "take.mov";
    recordFrames(recorder, movie, c.width, c.height, 6);
    EXPECT_EQ(reports.events(), (std::vector<std::string>{"recording", "finished"}));
    EXPECT_EQ(testing::probeVideo(movie), c.probe);
    EXPECT_FALSE(recorder.armed()) << "a finished recorder is disarmed until armed again";
    if (c.codec == 2) {
      EXPECT_EQ(testing::keyFrameFlags(movie), "111111") << "every H.264 frame is a key frame";
    }
  }
}

TEST(RecorderTest, ArmsAgainForTheNextRecording) {
  testing::TempDir dir;
  Reports reports;
  Recorder recorder(&reports);
  recorder.setCodec(2);
  recordFrames(recorder, dir / "one.mov", 64, 48, 3);
  recordFrames(recorder, dir / "two.mov", 64, 48, 4);
  EXPECT_EQ(testing::probeVideo(dir / "one.mov"), "h264,avc1,64,48,3");
  EXPECT_EQ(testing::probeVideo(dir / "two.mov"), "h264,avc1,64,48,4");
}

TEST(RecorderTest, AFullQueueDropsAndCountsFrames) {
  testing::TempDir dir;
  Reports reports;
  Recorder recorder(&reports);
  recorder.setCodec(1);
  recorder.armRecorder();
  recorder.drain();
  recorder.recordCaptureOutput(solidFrame(64, 48, 0, 1, 2, 3));
  recorder.drain();
  recorder.startRecording(dir / "take.mov");
  recorder.drain();
  // The first frame starts the recording; the delegate holds the writing queue there, so the
  // frames after it wait in the queue until it is full.
  reports.holdStart(true);
  recorder.recordCaptureOutput(solidFrame(64, 48, kFrameUs, 1, 2, 3));
  reports.waitForEvents(1);
  const int offered = 20;
  for (int i = 2; i < 2 + offered; ++i) recorder.recordCaptureOutput(solidFrame(64, 48, i * kFrameUs, 1, 2, 3));
  EXPECT_EQ(recorder.framesDropped(), static_cast<uint64_t>(offered) - Recorder::kMaxQueuedFrames);
  reports.holdStart(false);
  recorder.stopRecording();
  recorder.drain();
  EXPECT_EQ(testing::probeVideo(dir / "take.mov"),
            "prores,apcn,64,48," + std::to_string(1 + Recorder::kMaxQueuedFrames));
}

TEST(RecorderTest, StartAndStopFollowTheRecorderState) {
  testing::TempDir dir;
  Reports reports;
  Recorder recorder(&reports);
  // Before the first frame after arming the recorder is not armed: the start is refused and said so.
  recorder.armRecorder();
  recorder.startRecording(dir / "early.mov");
  recorder.drain();  // armed only by the first frame, which has not come
  EXPECT_EQ(reports.events(), std::vector<std::string>{"error Recording could not start"});
  // A stop while only starting stops nothing: the start begins writing at the next frame.
  recorder.recordCaptureOutput(solidFrame(64, 48, 0, 1, 2, 3));
  recorder.startRecording(dir / "take.mov");
  recorder.stopRecording();
  recorder.drain();
  EXPECT_FALSE(recorder.recording());
  recorder.recordCaptureOutput(solidFrame(64, 48, kFrameUs, 1, 2, 3));
  recorder.drain();
  EXPECT_TRUE(recorder.recording());
  recorder.stopRecording();
  recorder.drain();
  EXPECT_EQ(testing::probeVideo(dir / "take.mov"), "prores,apcn,64,48,1");
  EXPECT_FALSE(std::filesystem::exists(dir / "early.mov"));
}

TEST(RecorderTest, AnAbandonedStartLeavesNoFile) {
  testing::TempDir dir;
  Reports reports;
  Recorder recorder(&reports);
  recorder.armRecorder();
  recorder.drain();
  recorder.recordCaptureOutput(solidFrame(64, 48, 0, 1, 2, 3));
  recorder.drain();
  std::ofstream(dir / "claimed.mov").close();  // the name the caller claimed
  recorder.startRecording(dir / "claimed.mov");
  recorder.abandonStart();
  recorder.drain();
  EXPECT_EQ(reports.events(), std::vector<std::string>{"error Recording could not start"});
  EXPECT_FALSE(std::filesystem::exists(dir / "claimed.mov"));
}

TEST(RecorderTest, AMovieThatCannotBeMovedStaysAndIsReportedAsSuch) {
  testing::TempDir dir;
  Reports reports;
  auto recorder = std::make_unique<Recorder>(&reports);
  std::filesystem::create_directory(dir / "gone");
  // Armed and starting (the stop in recordFrames finds nothing recording yet); the next frame
  // begins the movie. Then the destination folder goes away before the stop.
  recordFrames(*recorder, dir / "gone" / "take.mov", 64, 48, 0);
  recorder->recordCaptureOutput(solidFrame(64, 48, kFrameUs, 1, 2, 3));
  recorder->drain();
  ASSERT_TRUE(recorder->recording());
  std::filesystem::remove_all(dir / "gone");
  recorder->stopRecording();
  recorder->drain();
  std::vector<std::string> events = reports.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "recording");
  const std::string prefix = "error Recording could not be moved, it is at ";
  ASSERT_TRUE(events[1].starts_with(prefix)) << events[1];
  const std::filesystem::path kept = events[1].substr(prefix.size());
  recorder.reset();  // releasing the recorder must not delete the only copy
  EXPECT_EQ(testing::probeVideo(kept), "prores,apcn,64,48,1");
  std::filesystem::remove(kept);
}

TEST(RecorderTest, MovesIntoAnotherFileSystem) {
  std::error_code ec;
  if (!std::filesystem::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
  Reports reports;
  Recorder recorder(&reports);
  const std::filesystem::path movie = "/dev/shm/tolvane-recorder-" + std::to_string(::getpid()) + ".mov";
  recordFrames(recorder, movie, 64, 48, 2);
  EXPECT_EQ(testing::probeVideo(movie), "prores,apcn,64,48,2");
  std::filesystem::remove(movie, ec);
}

TEST(RecorderTest, MergesAudioAndVideoWithoutReencoding) {
  testing::TempDir dir;
  Reports reports;
  Recorder recorder(&reports);
  recorder.setCodec(2);
  recordFrames(recorder, dir / "video.mov", 64, 48, 30);
  ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i sine=frequency=440:duration=0.5 -c:a pcm_s16le '" +
                                 (dir / "audio.wav").string() + "'"));
  EXPECT_EQ(mergeAudioWithVideo(dir / "audio.wav", dir / "video.mov", dir / "both.mov"), "");
  EXPECT_EQ(testing::streamTypes(dir / "both.mov"), "audio,video");
  // Video past the audio's half second is left out (the merge spans the audio): 15 of 30 frames.
  std::string probe = testing::probeVideo(dir / "both.mov");
  EXPECT_EQ(probe, "h264,avc1,64,48,15");

  // Inputs without the track a merge needs are refused, and no output is left.
  EXPECT_EQ(mergeAudioWithVideo(dir / "video.mov", dir / "video.mov", dir / "none.mov"), "no audiotrack found");
  EXPECT_EQ(mergeAudioWithVideo(dir / "audio.wav", dir / "audio.wav", dir / "none.mov"), "no videotrack found");
  EXPECT_FALSE(std::filesystem::exists(dir / "none.mov"));
  EXPECT_TRUE(std::filesystem::exists(dir / "audio.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir / "video.mov"));
}

}  // namespace
}  // namespace tolvane
