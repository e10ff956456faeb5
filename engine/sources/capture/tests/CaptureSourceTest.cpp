// The capture device source with virtual (lavfi) cameras: the device choice and the reports of
// connecting, unplugging and replugging; presets; the mask's failure path and modes; recordings
// through the source checked with ffprobe (unique names, a restart finishing the recording, the
// merge with an audio file); the newest frame in the texture.

#include <gtest/gtest.h>

#include <fstream>

#include "engine/protocol/MessageWords.h"
#include "engine/sources/capture/SegmentationModelOpenCV.h"
#include "engine/sources/capture/TextureSourceCaptureDevice.h"
#include "engine/sources/capture/tests/CaptureTestSupport.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::RecordingDelegate;
using namespace std::chrono_literals;

using Statuses = std::vector<RecordingDelegate::Status>;

// A model factory that never yields a model, so sources built with it run with the mask
// unavailable.
std::unique_ptr<SegmentationModel> noModel() { return nullptr; }

// Owns one source built on a virtual-camera provider that can be shared, plus a delegate that
// collects its reports. The source is declared after the delegate, so it is destroyed before the
// delegate it reports to.
struct Fixture {
  std::shared_ptr<LavfiCaptureProvider> provider = std::make_shared<LavfiCaptureProvider>();
  RecordingDelegate delegate;
  std::unique_ptr<TextureSourceCaptureDevice> source;

  // Tests read the delegate right after make without waiting, so the first reports must land
  // within updateDelegate and the drain that follows.
  void make(const std::string& address, TextureSourceCaptureDevice::ModelFactory models = &noModel) {
    source = std::make_unique<TextureSourceCaptureDevice>(address, nullptr, provider, std::move(models));
    source->setDelegate(&delegate);  // as the track handler does
    source->updateDelegate();
    source->drain();
  }
  // The delegate is detached before cleanup, so reports made during shutdown never reach it. A
  // source the test has already reset is skipped.
  ~Fixture() {
    if (source) {
      source->setDelegate(nullptr);
      source->cleanup();
    }
  }
  // The target counts from the moment of the call, so only later frames count: with 40 frames
  // received, a count of 3 waits for 43.
  bool framesArrive(uint64_t count) {
    uint64_t target = source->framesReceived() + count;
    return testing::waitUntil([&] { return source->framesReceived() >= target; }, 60s);
  }
  // Most recording tests wait for recorderArmed before starting a take and again after each take.
  bool armed() { return testing::waitUntil([&] { return source->recorderArmed(); }, 60s); }
  // Record statuses come two per take, a start and a finish, so callers index them as take * 2 and
  // take * 2 + 1. On timeout it returns ("(none)", -1), so the comparison fails readably instead
  // of reading past the end.
  RecordingDelegate::Status waitForRecordStatus(size_t index) {
    EXPECT_TRUE(delegate.waitFor([&](const RecordingDelegate& d) { return d.records().size() > index; }));
    auto records = delegate.records();
    return records.size() > index ? records[index] : RecordingDelegate::Status{"(none)", -1};
  }
};

// The list that a lone Cam A in use should produce, checked after connecting and again after
// replugging.
const std::vector<std::string> kCamAList = {"start", "Cam%20A  model-a  id=a", "end", "select 0"};

// Dimensions come from frames, so the test waits for them instead of reading them after drain.
// After the unplug, the list keeps the lost device with an empty model and id, and the status code
// is 0. Counting frames before the replug shows that capture itself resumes, not just the reports.
TEST(CaptureSourceTest, ConnectsUnplugsAndReplugs) {
  Fixture f;
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  f.make("CAMERA:///Cam%20A");
  EXPECT_EQ(f.delegate.statuses(), (Statuses{{"Succesfully connected to  Cam A", 1}}));
  ASSERT_FALSE(f.delegate.lists().empty());
  EXPECT_EQ(f.delegate.lists().back(), kCamAList);
  ASSERT_TRUE(f.delegate.waitFor([](const RecordingDelegate& d) {
    return !d.dims().empty() && d.dims().back() == std::pair<int, int>{160, 120};
  }));
  EXPECT_TRUE(f.source->isReadyToDraw());

  ASSERT_TRUE(f.provider->unplug("a"));
  f.source->drain();
  EXPECT_EQ(f.delegate.statuses().back(), (RecordingDelegate::Status{"Selected Capture Device no longer available: Cam A", 0}));
  EXPECT_EQ(f.delegate.lists().back(),
            (std::vector<std::string>{"start", "Cam%20A%20%20(not%20available)    id=", "end", "select 0"}));
  const uint64_t before = f.source->framesReceived();

  f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  f.source->drain();
  EXPECT_EQ(f.delegate.statuses().back(), (RecordingDelegate::Status{"Succesfully connected to  Cam A", 1}));
  EXPECT_EQ(f.delegate.lists().back(), kCamAList);
  EXPECT_TRUE(testing::waitUntil([&] { return f.source->framesReceived() > before; }, 60s)) << "frames again";
}

// The second fixture's provider is swapped before make, so both sources hear the same plug and
// unplug events. The second asks for "none" and so follows whatever camera exists.
TEST(CaptureSourceTest, EverySourceOfAProviderHearsOfDevices) {
  Fixture first, second;
  second.provider = first.provider;
  first.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  first.make("CAMERA:///Cam%20A");
  second.make("CAMERA:///none");
  first.source->cleanup();  // one source going away leaves the other listening
  first.provider->unplug("a");
  second.source->drain();
  EXPECT_EQ(second.delegate.statuses().back().code, 0);
  first.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  second.source->drain();
  EXPECT_EQ(second.delegate.statuses().back(), (RecordingDelegate::Status{"Succesfully connected to  none", 1}));
}

// With no camera, "none" fails: the source reports 0 x 0 and lists "none" as not available. The
// first camera plugged in is then taken, and the not-available entry leaves the list.
TEST(CaptureSourceTest, WithoutAnyCameraWaitsForOne) {
  Fixture f;
  f.make("CAMERA:///none");
  // The choice of "none" failed: the source waits for it (the list names it as not available).
  ASSERT_GE(f.delegate.lists().size(), 1u);
  EXPECT_EQ(f.delegate.lists().front(),
            (std::vector<std::string>{"start", "none%20%20(not%20available)    id=", "end", "select 0"}));
  EXPECT_EQ(f.delegate.statuses(), (Statuses{{"Could not find selected device", 0}}));
  EXPECT_EQ(f.delegate.dims(), (std::vector<std::pair<int, int>>{{0, 0}}));
  // "none" takes the first camera that comes.
  f.provider->plug(testing::testCamera("Cam B", "b", "model-b"));
  f.source->drain();
  EXPECT_EQ(f.delegate.statuses().back(), (RecordingDelegate::Status{"Succesfully connected to  none", 1}));
  EXPECT_EQ(f.delegate.lists().back(), (std::vector<std::string>{"start", "Cam%20B  model-b  id=b", "end", "select 0"}));
}

// The id b beats the name Cam A, so the second device is in use. In setCaptureDevice the id
// argument "id=" carries no value, so the decoded model "model-a" picks the first device. Calling
// updateDelegate again reports the connection again with code 1.
TEST(CaptureSourceTest, ChoosesByIdAndReportsTheDeviceInUse) {
  Fixture f;
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  f.provider->plug(testing::testCamera("Cam B", "b", "model-b"));
  f.make("CAMERA:///Cam%20A;id=b");
  EXPECT_EQ(f.delegate.lists().back().back(), "select 1");
  f.source->setCaptureDevice("Nobody", "id=", "model%2Da");  // by model, decoded
  f.source->drain();
  EXPECT_EQ(f.delegate.statuses().back(), (RecordingDelegate::Status{"Succesfully connected to  Nobody", 1}));
  EXPECT_EQ(f.delegate.lists().back().back(), "select 0");
  f.source->updateDelegate();
  f.source->drain();
  EXPECT_EQ(f.delegate.statuses().back().code, 1);
}

// Low (-3) picks the smallest size offered, 64 x 48. Each later request must add one dims report,
// even a repeat of the current request. Medium lands on 320 x 240, because its 76,800 pixels are
// nearest to 307,200 among the sizes offered.
TEST(CaptureSourceTest, PresetsChooseAmongTheOfferedSizes) {
  Fixture f;
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a", {{320, 240}, {160, 120}, {64, 48}}));
  f.make("CAMERA:///Cam%20A;width=-3");  // low
  ASSERT_TRUE(f.framesArrive(1));
  f.source->drain();  // the first frame's size step has run
  ASSERT_FALSE(f.delegate.dims().empty());
  EXPECT_EQ(f.delegate.dims().back(), (std::pair<int, int>{64, 48}));
  struct Case {
    int32_t width, height;
    std::pair<int, int> expected;
  } cases[] = {
      {-1, 0, {320, 240}},   // high
      {-1, 0, {320, 240}},   // the same request again measures the next frame again
      {-2, 0, {320, 240}},   // medium: nearest 640 x 480 of what is offered
      {160, 120, {160, 120}},
  };
  for (const Case& c : cases) {
    const size_t before = f.delegate.dims().size();
    f.source->requestResolution(c.width, c.height);
    ASSERT_TRUE(f.delegate.waitFor([&](const RecordingDelegate& d) { return d.dims().size() > before; }));
    EXPECT_EQ(f.delegate.dims().back(), c.expected) << c.width;
  }
  // imageSize follows the last explicit request, 160 x 120.
  EXPECT_EQ(f.source->imageSize(), (SizeD{160, 120}));
}

// The address asks for coreMLmode=1, but a factory that gives no model leaves the mask off: the
// codec subtype stays "xRCT" and the mode's parameter stays 0.
TEST(CaptureSourceTest, WithoutAModelTheMaskStaysOff) {
  Fixture f;
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  f.make("CAMERA:///Cam%20A;coreMLmode=1");
  EXPECT_FALSE(f.source->coreMLAvailable());
  EXPECT_EQ(f.source->codecSubType(), fourCC("xRCT"));
  EXPECT_EQ(f.source->getCoreMLParamValueForCurrentMode(), 0.0);
  f.source->useCoreML(2);
  f.source->drain();
  EXPECT_EQ(f.source->codecSubType(), fourCC("xRCT")) << "each request tries again, and fails again";
  EXPECT_EQ(f.source->getCoreMLParamValueForCurrentMode(), 0.0);
}

// The factory builds a one-layer identity network with OpenCV's dnn module and wraps it. Counting
// the calls shows the model is built once and reused as modes switch. Modes 1 and 2 both give
// "rCML", with parameters 0 and 1; mode 0 goes back to "xRCT".
TEST(CaptureSourceTest, MaskModesSwitchTheProgramAndItsParameter) {
  Fixture f;
  int loads = 0;
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  f.make("CAMERA:///Cam%20A", [&loads]() -> std::unique_ptr<SegmentationModel> {
    ++loads;
    cv::dnn::LayerParams params;
    params.name = "identity";
    params.type = "Identity";
    cv::dnn::Net net;
    net.addLayerToPrev(params.name, params.type, params);
    return makeSegmentationModel(std::move(net), 8);
  });
  struct Case {
    int32_t mode;
    FourCC code;
    double param;
  } cases[] = {{1, fourCC("rCML"), 0.0}, {2, fourCC("rCML"), 1.0}, {0, fourCC("xRCT"), 0.0}, {2, fourCC("rCML"), 1.0}};
  for (const Case& c : cases) {
    f.source->useCoreML(c.mode);
    f.source->drain();
    EXPECT_EQ(f.source->codecSubType(), c.code) << c.mode;
    EXPECT_EQ(f.source->getCoreMLParamValueForCurrentMode(), c.param) << c.mode;
  }
  EXPECT_EQ(loads, 1) << "the model loads once";
  EXPECT_TRUE(f.source->coreMLAvailable());
}

// ---- recording ----

std::filesystem::path decodedPath(const std::string& message) { return percentDecode(message); }

// Codec 2 records H.264, as the probe's "h264,avc1" prefix shows. Two quick takes must still get
// different names. Each finish status carries the percent-encoded path inside the folder. Every
// frame of each movie must be a key frame, so the flags may contain no '0'.
TEST(CaptureSourceTest, RecordsIntoAFolderWithUniqueNames) {
  testing::TempDir dir;
  Fixture f;
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  f.make("CAMERA:///Cam%20A");
  f.source->setCodec(2);
  ASSERT_TRUE(f.armed());
  std::vector<std::filesystem::path> movies;
  for (int take = 0; take < 2; ++take) {
    f.source->startRecording(dir.path().string());
    EXPECT_EQ(f.waitForRecordStatus(take * 2), (RecordingDelegate::Status{"", 1}));
    ASSERT_TRUE(f.framesArrive(3));
    f.source->stopRecording();
    RecordingDelegate::Status done = f.waitForRecordStatus(take * 2 + 1);
    EXPECT_EQ(done.code, 0);
    movies.push_back(decodedPath(done.text));
    EXPECT_EQ(movies.back().parent_path(), dir.path());
    ASSERT_TRUE(f.armed());  // armed again
  }
  EXPECT_NE(movies[0], movies[1]) << "two recordings never share a name, even within one second";
  for (const auto& movie : movies) {
    const std::string probe = testing::probeVideo(movie);
    EXPECT_TRUE(probe.starts_with("h264,avc1,160,120,")) << probe;
    const std::string keys = testing::keyFrameFlags(movie);
    EXPECT_FALSE(keys.empty());
    EXPECT_EQ(keys.find('0'), std::string::npos) << keys;
  }
}

// An empty argument and a missing .wav file are refused with the same message. A folder starts a
// recording. A second start during that recording is refused without ending it, so the later stop
// still yields the movie. Without setCodec the movie is Hap ("hap,Hap1").
TEST(CaptureSourceTest, RefusesRequestsItCannotServe) {
  testing::TempDir dir;
  Fixture f;
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  f.make("CAMERA:///Cam%20A");
  ASSERT_TRUE(f.armed());
  f.source->startRecording("");
  EXPECT_EQ(f.waitForRecordStatus(0), (RecordingDelegate::Status{"error audio file cannot be found", 0}));
  f.source->startRecording((dir / "missing.wav").string());
  EXPECT_EQ(f.waitForRecordStatus(1), (RecordingDelegate::Status{"error audio file cannot be found", 0}));
  f.source->startRecording(dir.path().string());
  EXPECT_EQ(f.waitForRecordStatus(2), (RecordingDelegate::Status{"", 1}));
  f.source->startRecording(dir.path().string());
  EXPECT_EQ(f.waitForRecordStatus(3), (RecordingDelegate::Status{"error Recording is still recording", 0}));
  f.source->stopRecording();
  RecordingDelegate::Status done = f.waitForRecordStatus(4);
  EXPECT_EQ(done.code, 0);
  EXPECT_TRUE(testing::probeVideo(decodedPath(done.text)).starts_with("hap,Hap1,160,120,")) << "Hap by default";
}

// Asking for another offered size restarts capture. That ends the running take as a finished
// recording at the old 160 x 120. After re-arming, the next take records at 64 x 48. Codec 1 gives
// "prores,apcn".
TEST(CaptureSourceTest, ARestartDuringARecordingFinishesIt) {
  testing::TempDir dir;
  Fixture f;
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a", {{160, 120}, {64, 48}}));
  f.make("CAMERA:///Cam%20A");
  f.source->setCodec(1);
  ASSERT_TRUE(f.armed());
  f.source->startRecording(dir.path().string());
  EXPECT_EQ(f.waitForRecordStatus(0), (RecordingDelegate::Status{"", 1}));
  ASSERT_TRUE(f.framesArrive(3));
  f.source->requestResolution(64, 48);  // restarts the capture
  RecordingDelegate::Status done = f.waitForRecordStatus(1);
  EXPECT_EQ(done.code, 0);
  const std::string probe = testing::probeVideo(decodedPath(done.text));
  EXPECT_TRUE(probe.starts_with("prores,apcn,160,120,")) << probe;
  // The new configuration records again.
  ASSERT_TRUE(f.armed());
  f.source->startRecording(dir.path().string());
  EXPECT_EQ(f.waitForRecordStatus(2), (RecordingDelegate::Status{"", 1}));
  f.source->stopRecording();
  done = f.waitForRecordStatus(3);
  EXPECT_TRUE(testing::probeVideo(decodedPath(done.text)).starts_with("prores,apcn,64,48,"));
}

// A recording asked for before the recorder has seen its first frame (right after the device
// choice) waits for that frame and starts, instead of failing. The camera's first frame comes
// 1.5 s after it opens (the frames before are paced and cut), so the request is always early.
TEST(CaptureSourceTest, ARecordingAskedForBeforeTheFirstFrameWaitsForIt) {
  testing::TempDir dir;
  Fixture f;
  LavfiCaptureProvider::Camera camera = testing::testCamera("Cam A", "a", "model-a");
  // The three %d take width, height and rate, in that order.
  camera.sourceFormat = "testsrc2=size=%dx%d:rate=%d,realtime,trim=start=1.5";
  f.provider->plug(camera);
  f.make("CAMERA:///Cam%20A");
  f.source->setCodec(1);
  // Unlike most recording tests, there is no wait for armed here, so the request comes before the
  // first frame.
  f.source->startRecording(dir.path().string());
  EXPECT_EQ(f.waitForRecordStatus(0), (RecordingDelegate::Status{"", 1}));
  ASSERT_TRUE(f.framesArrive(3));
  f.source->stopRecording();
  const RecordingDelegate::Status done = f.waitForRecordStatus(1);
  EXPECT_EQ(done.code, 0);
  EXPECT_TRUE(testing::probeVideo(decodedPath(done.text)).starts_with("prores,apcn,160,120,")) << done.text;
}

// Runs the merge in both orders of the two completions: the host's audio finishing first, and the
// video finishing first.
TEST(CaptureSourceTest, MergesTheRecordingWithTheHostsAudio) {
  for (bool audioFirst : {false, true}) {
    SCOPED_TRACE(audioFirst ? "audio done first" : "video done first");
    testing::TempDir dir;
    const std::filesystem::path wav = dir / "host.wav";
    // ffmpeg writes a 5 s sine tone as a 16-bit PCM WAV, the audio file the recording is merged
    // with.
    ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i sine=frequency=440:duration=5 -c:a pcm_s16le '" + wav.string() + "'"));
    Fixture f;
    f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
    f.make("CAMERA:///Cam%20A");
    f.source->setCodec(2);
    ASSERT_TRUE(f.armed());
    // Here the audio path is sent percent-encoded; the later test passes a plain path.
    f.source->startRecording(percentEncodeFragment(wav.string()));
    EXPECT_EQ(f.waitForRecordStatus(0), (RecordingDelegate::Status{"", 1}));
    ASSERT_TRUE(f.framesArrive(3));
    if (audioFirst) f.source->finishedRecordingAudio();
    f.source->stopRecording();
    // For video first, the recorders and then the source are drained, so the stop has finished
    // before the audio is declared done.
    if (!audioFirst) {
      f.source->drainRecorders();
      f.source->drain();
      f.source->finishedRecordingAudio();
    }
    RecordingDelegate::Status done = f.waitForRecordStatus(1);
    ASSERT_EQ(done.code, 0);
    const std::filesystem::path merged = decodedPath(done.text);
    // The merged movie's name ends in "AV.mov" and it holds one audio and one video stream. The
    // WAV is deleted, and the video-only movie is gone as well, leaving a single .mov.
    EXPECT_TRUE(merged.filename().string().ends_with("AV.mov")) << merged;
    EXPECT_EQ(testing::streamTypes(merged), "audio,video");
    EXPECT_FALSE(std::filesystem::exists(wav)) << "the audio file goes once the merge is verified";
    size_t movies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) movies += entry.path().extension() == ".mov";
    EXPECT_EQ(movies, 1u) << "only the merged movie remains";
  }
}

// The WAV is removed after the video stops and before finishedRecordingAudio, so the merge has
// nothing to read and reports an error with code 0. Afterwards the source is armed again.
TEST(CaptureSourceTest, AnAudioFileGoneBeforeTheMergeIsReported) {
  testing::TempDir dir;
  const std::filesystem::path wav = dir / "host.wav";
  ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i sine=duration=1 -c:a pcm_s16le '" + wav.string() + "'"));
  Fixture f;
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  f.make("CAMERA:///Cam%20A");
  ASSERT_TRUE(f.armed());
  f.source->startRecording(wav.string());
  EXPECT_EQ(f.waitForRecordStatus(0), (RecordingDelegate::Status{"", 1}));
  f.source->stopRecording();
  f.source->drainRecorders();
  std::filesystem::remove(wav);
  f.source->finishedRecordingAudio();
  EXPECT_EQ(f.waitForRecordStatus(1), (RecordingDelegate::Status{"error Audio file not readable", 0}));
  // Armed again: the next request records.
  ASSERT_TRUE(f.armed());
  f.source->startRecording(dir.path().string());
  EXPECT_EQ(f.waitForRecordStatus(2), (RecordingDelegate::Status{"", 1}));
}

// ---- the texture ----

class CaptureTextureTest : public testing::GLTest {};

// A solid red camera makes the uploaded texture easy to check pixel by pixel.
TEST_F(CaptureTextureTest, BindsTheNewestFrame) {
  Fixture f;
  auto camera = testing::testCamera("Red", "red", "colour");
  camera.sourceFormat = "color=c=red:size=%dx%d:rate=%d";
  f.provider->plug(camera);
  f.make("CAMERA:///Red");
  ASSERT_TRUE(f.framesArrive(1));
  // Binding needs a received frame, which framesArrive has already ensured.
  ASSERT_TRUE(f.source->bindTextureForTime(MediaTime::zero(), GL_TEXTURE0));
  EXPECT_GE(f.source->framesUploaded(), 1u);
  GLint texture = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_RECTANGLE, &texture);
  ASSERT_NE(texture, 0);
  // 160 x 120 x 4 bytes holds one RGBA read of the whole rectangle texture at the size the other
  // tests report for this camera.
  std::vector<uint8_t> pixels(160 * 120 * 4);
  glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  // Red, through the virtual camera's YUV and back (a step or two of rounding).
  EXPECT_GE(pixels[0], 250);
  EXPECT_LE(pixels[1], 5);
  EXPECT_LE(pixels[2], 5);
  EXPECT_EQ(pixels[3], 255);
  // A bind without a new frame binds the same picture without uploading.
  const uint64_t uploaded = f.source->framesUploaded();
  f.source->bindTextureForTime(MediaTime::zero(), GL_TEXTURE0);
  // One extra upload is allowed, because a fresh frame may arrive between the two binds.
  EXPECT_LE(f.source->framesUploaded(), uploaded + 1);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  // The source is torn down while the GL test's context is still current. It is then reset, so the
  // fixture's destructor skips it.
  f.source->setDelegate(nullptr);
  f.source->cleanup();
  f.source.reset();  // textures die with a context current
}

}  // namespace
}  // namespace tolvane
