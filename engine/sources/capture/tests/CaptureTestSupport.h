#pragma once
// Helpers of the capture tests: a delegate that records every report, synthetic frames, and
// ffprobe/ffmpeg runs that read the movies the recorder writes.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "engine/sources/SourceDelegates.h"
#include "engine/sources/capture/CaptureProvider.h"
#include "engine/sources/capture/LibavCapture.h"

namespace tolvane::testing {

// Every report of a capture source, in order; waits are for events, bounded only as a last
// resort against a hang.
class RecordingDelegate final : public CaptureDeviceDelegate {
 public:
  struct Status {
    std::string text;
    int32_t code;
    friend bool operator==(const Status&, const Status&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Status& s) { return out << s.code << " \"" << s.text << "\""; }
  };
  void statusMessage(const std::string& text, int32_t status) override;
  void actualDims(int32_t width, int32_t height) override;
  void deviceList(const std::vector<std::string>& devices) override;
  void recordStatus(int32_t status, const std::string& message) override;

  std::vector<Status> statuses() const;
  std::vector<std::vector<std::string>> lists() const;
  std::vector<std::pair<int, int>> dims() const;
  std::vector<Status> records() const;
  // Waits until pred holds over the delegate's state (checked after every report).
  bool waitFor(const std::function<bool(const RecordingDelegate&)>& pred);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Status> statuses_;
  std::vector<std::vector<std::string>> lists_;
  std::vector<std::pair<int, int>> dims_;
  std::vector<Status> records_;
};

// A frame of a solid colour.
CaptureFrameRef solidFrame(int width, int height, int64_t ptsUs, uint8_t r, uint8_t g, uint8_t b);

// A virtual camera of the test provider: small, paced at 30 frames a second.
LavfiCaptureProvider::Camera testCamera(const std::string& name, const std::string& id, const std::string& model,
                                        std::vector<CaptureSize> sizes = {{160, 120}});

// Output of a command (stdout), empty when it cannot run.
std::string commandOutput(const std::string& command);
// ffprobe of the first video stream: "codec_name,codec_tag_string,width,height,nb_read_frames".
std::string probeVideo(const std::filesystem::path& movie);
// ffprobe: the key_frame flags of every video frame, one character each ("1111").
std::string keyFrameFlags(const std::filesystem::path& movie);
// ffprobe: the codec types of the streams, comma separated ("video,audio").
std::string streamTypes(const std::filesystem::path& movie);

}  // namespace tolvane::testing
