#pragma once
// Where camera pictures come from. A provider lists the devices it can open, says which frame
// sizes each offers, tells a listener when devices come or go, and opens one device as a stream
// whose frames arrive on the stream's own thread.
//
// Two providers exist (LibavCapture.h): the machine's V4L2 cameras through libavdevice's
// "video4linux2" input, and virtual cameras through libavdevice's "lavfi" input (a test picture
// paced in real time), which tests plug in and unplug at will.
//
// Threads: every operation may be called from any thread. The devices-changed listeners run on
// the provider's watch thread (V4L2) or on the thread that plugs or unplugs (virtual cameras);
// they must not block. After removeDevicesChangedListener() returns, that listener is not running
// and never runs again. One provider serves every capture source of the process. Frames run on the stream's thread, "com.Tolvane.captureQueue", one at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "engine/sources/capture/CaptureAddress.h"

namespace tolvane {

// One camera picture: 8-bit RGBA, rows tightly packed (width x 4 bytes). Shared read-only
// between the texture hand-over, the mask and the recorder once it is made.
struct CaptureFrame {
  int width = 0;
  int height = 0;
  int64_t ptsUs = 0;  // capture time in microseconds; increases from frame to frame
  uint64_t readNs = 0;  // engine clock (clock::nowNs) when the stream read the frame
  std::vector<uint8_t> rgba;
};
using CaptureFrameRef = std::shared_ptr<const CaptureFrame>;

// A running stream. Destroying it stops the stream and joins its thread; after that no frame is
// delivered. Never destroy it from its own frame callback.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Frames delivered so far.
  virtual uint64_t framesDelivered() const = 0;
};

class CaptureProvider {
 public:
  using FrameCallback = std::function<void(const CaptureFrameRef& frame)>;

  virtual ~CaptureProvider() = default;
  // The devices present now, in discovery order.
  virtual std::vector<CaptureDeviceInfo> devices() = 0;
  // The frame sizes the device offers (empty when unknown or the device is missing).
  virtual std::vector<CaptureSize> offeredSizes(const std::string& uniqueId) = 0;
  // Opens the device at that size (the stream converts to RGBA at the size it gets). Nothing,
  // with one log line, when the device is missing or cannot be opened.
  virtual std::unique_ptr<CaptureStream> open(const std::string& uniqueId, CaptureSize size, FrameCallback onFrame) = 0;
  // Adds a listener told of devices coming and going; returns its token.
  int addDevicesChangedListener(std::function<void()> listener);
  void removeDevicesChangedListener(int token);

 protected:
  // Runs every listener (the providers call it when their list changed).
  void notifyDevicesChanged();

 private:
  std::mutex listenersMutex_;  // held while listeners run
  int nextToken_ = 1;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
};

// The provider new capture sources use: the one given to setDefaultCaptureProvider(), else the
// virtual cameras when the environment variable TOLVANE_CAPTURE_PROVIDER is "lavfi" (one camera,
// "Test Camera"), else the V4L2 cameras.
std::shared_ptr<CaptureProvider> defaultCaptureProvider();
void setDefaultCaptureProvider(std::shared_ptr<CaptureProvider> provider);

}  // namespace tolvane
