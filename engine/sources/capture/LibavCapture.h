#pragma once
// The two capture providers over FFmpeg's libavdevice (see CaptureProvider.h).
//
// Both read frames with libavformat on the stream's thread, decode them when the device sends a
// compressed format (MJPEG), and convert them to RGBA with libswscale. A read that fails ends the
// stream with one log line (a camera that was unplugged); the provider's device list then says
// whether the device is gone.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/sources/capture/CaptureProvider.h"

namespace tolvane {

// Virtual cameras: each one a lavfi graph "testsrc2=size=WxH:rate=R,realtime" (or a graph of the
// caller's), plugged in and unplugged by the caller. Unplugging ends the device's open streams.
class LavfiCaptureProvider final : public CaptureProvider {
 public:
  struct Camera {
    CaptureDeviceInfo info;
    std::vector<CaptureSize> sizes{{1280, 720}, {640, 480}, {320, 240}};
    int rate = 30;
    // Source filter with "%d" for width, height and rate; the pacing filter is appended.
    std::string sourceFormat = "testsrc2=size=%dx%d:rate=%d";
    bool realtime = true;  // pace frames at the rate (a camera); false delivers as fast as possible
  };

  LavfiCaptureProvider() = default;
  ~LavfiCaptureProvider() override;

  // Adds the camera (replacing one with the same id) and tells the listener.
  void plug(Camera camera);
  // Removes the camera, ends its streams and tells the listener; false when it was not plugged.
  bool unplug(const std::string& uniqueId);

  std::vector<CaptureDeviceInfo> devices() override;
  std::vector<CaptureSize> offeredSizes(const std::string& uniqueId) override;
  std::unique_ptr<CaptureStream> open(const std::string& uniqueId, CaptureSize size, FrameCallback onFrame) override;

 private:
  std::mutex mutex_;
  std::vector<Camera> cameras_;
  // The unplug generation of each id; a stream ends when its id's generation moves on.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> unplugged_;
};

// The machine's V4L2 cameras. A watch thread ("Capture Device Watch") reads the device list once a
// second and tells the listener when it changed. Ids are "<bus info>:<node>", models the driver.
class V4L2CaptureProvider final : public CaptureProvider {
 public:
  V4L2CaptureProvider();
  ~V4L2CaptureProvider() override;

  std::vector<CaptureDeviceInfo> devices() override;
  std::vector<CaptureSize> offeredSizes(const std::string& uniqueId) override;
  std::unique_ptr<CaptureStream> open(const std::string& uniqueId, CaptureSize size, FrameCallback onFrame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane
