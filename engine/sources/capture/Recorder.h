#pragma once
// Recorder: writes camera frames into a QuickTime movie (libavformat "mov") with Hap, ProRes 422
// (prores_ks, profile standard, 'apcn') or H.264 (libx264, every frame a key frame, average bit
// rate width x height x 50).
//
// It is armed ahead of time: arming names a temporary movie and makes the writer; the first frame
// after arming fixes the picture size and makes the encoder; a start request begins writing at
// the next frame; a stop finishes the movie and moves it to the destination. Hap needs sides that
// are multiples of 4 and the 4:2:x encoders even sides: the picture is padded (edge pixels
// repeated) to the next such size.
//
// Threads: every step that touches the writer, the encoder or the files runs on the recorder's
// serial queue "Movie Writing Queue", in the order queued. The public operations may be called
// from any thread; they only queue work and read flags. The frames waiting for the queue are
// bounded (kMaxQueuedFrames): a frame that finds the queue full is dropped and counted. The
// delegate is called on the writing queue; it must outlive the recorder and must never destroy
// the recorder from a delegate call. Destroying the recorder lets the running step finish, drops
// the waiting ones and deletes an unfinished temporary movie.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "engine/sources/capture/CaptureProvider.h"

namespace tolvane {

class Recorder;
class SerialQueue;

// `RecorderDelegate`: what the recorder reports (on its writing queue).
class RecorderDelegate {
 public:
  virtual ~RecorderDelegate() = default;
  // true: writing has begun; false: the finished movie is at its destination.
  virtual void isRecording(Recorder& recorder, bool recording) = 0;
  // A failure text ("error Assetwriter …", "could not finish writing videofile", "error Recording
  // could not be moved …").
  virtual void error(Recorder& recorder, const std::string& text) = 0;
};

class Recorder {
 public:
  static constexpr size_t kMaxQueuedFrames = 8;
  static constexpr const char* kQueueName = "Movie Writing Queue";

  explicit Recorder(RecorderDelegate* delegate);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // `RecorderCodec`; a number outside 0…2 stores the RGBA frames uncompressed. Taken at the next
  // first frame after arming. A new recorder holds 1.
  void setCodec(int32_t codec) { codec_.store(codec); }
  int32_t codec() const { return codec_.load(); }
  bool armed() const { return armed_.load(); }
  // Waits up to timeout for the first frame after arming (armed() true); false when it has not
  // come. Any thread but the writing queue.
  bool waitUntilArmed(std::chrono::milliseconds timeout);
  bool busyarming() const { return busyarming_.load(); }
  bool recording() const { return recording_.load(); }
  // A start or a stop is waiting or running (the recording's file is not in place yet).
  bool busy() const { return recordingWillBeStarted_.load() || recording_.load() || recordingWillBeStopped_.load(); }

  // Prepares a writer for a temporary movie. Nothing while armed.
  void armRecorder();
  // Feeds one frame (the frame queue); dropped without a writer, or when kMaxQueuedFrames wait.
  void recordCaptureOutput(const CaptureFrameRef& frame);
  // Starts writing at the next frame into a movie that goes to destination. Taken only when
  // armed and neither starting nor recording; otherwise it has no effect.
  void startRecording(const std::filesystem::path& destination);
  // Finishes the movie and moves it into place. Only while recording.
  void stopRecording();

  // For a restart of the capture: a start that has not begun writing yet is given up (its
  // claimed destination removed, error() "error Recording could not start"). Queued after a stop.
  void abandonStart();

  // Frames dropped because the queue was full, frames encoded, since creation.
  uint64_t framesDropped() const { return framesDropped_.load(); }
  uint64_t framesWritten() const { return framesWritten_.load(); }
  // Waits until everything queued so far has run (tests, benchmarks). Not from the writing queue.
  void drain();

 private:
  struct Writer;
  void createWriter();
  bool setupVideoInput(int width, int height);
  void writeFrame(const CaptureFrame& frame);
  void finish();
  void removeFile(const std::filesystem::path& file);

  RecorderDelegate* delegate_;
  std::atomic<int32_t> codec_{1};
  std::atomic<bool> armed_{false};
  std::mutex armedMutex_;  // with armedChanged_: armed_ became true
  std::condition_variable armedChanged_;
  std::atomic<bool> busyarming_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> recordingWillBeStarted_{false};
  std::atomic<bool> recordingWillBeStopped_{false};
  std::atomic<bool> shouldCreateWriterInput_{false};
  std::atomic<bool> hasWriter_{false};
  std::atomic<size_t> framesQueued_{0};
  std::atomic<uint64_t> framesDropped_{0};
  std::atomic<uint64_t> framesWritten_{0};
  // Writing queue only:
  std::unique_ptr<Writer> writer_;
  bool readyToRecordVideo_ = false;
  std::filesystem::path movieFile_;
  std::filesystem::path movieDestinationFile_;
  bool keepMovieFile_ = false;  // a finished movie that could not be moved stays for the user
  std::unique_ptr<SerialQueue> movieWritingQueue_;
};

// Puts the audio of audioFile and the video of videoFile into one new QuickTime movie at output
// without re-encoding, the video cut to the audio's duration. The output is read back: only a
// file that holds an audio and a video track counts. Returns "" on success, else the error text
// ("no audiotrack found", "no videotrack found", or what failed); a failed output is removed.
std::string mergeAudioWithVideo(const std::filesystem::path& audioFile, const std::filesystem::path& videoFile,
                                const std::filesystem::path& output);

}  // namespace tolvane
