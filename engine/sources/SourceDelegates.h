#pragma once
// The two live sources a track can show besides its clips: a capture device (mode 2) and a
// frame-sharing ("Syphon") input (mode 3). The sources report to a delegate and are driven through
// a control interface; the track handler (engine/playback) is the delegate of each (it turns their
// reports into "/source" replies) and drives them. Kept here, below both, so that the sources
// (engine/sources, engine/sharing) never include the handler's folder. Until a kind exists, the
// Scene makes a placeholder for its address and the handler answers as for a missing device or
// server.
//
// Threads: the delegate operations may be called from any thread (the sources' frame and
// notification threads, the main thread, the Handler Queue); the handler only formats replies
// there and stores the chosen server's description under a lock. The control operations are
// called on the Handler Queue.

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

// The capture source's reports (`CaptureDeviceDelegate`).
class CaptureDeviceDelegate {
 public:
  virtual ~CaptureDeviceDelegate() = default;
  // status: 0 not connected, 1 connected, 2 no permission.
  virtual void statusMessage(const std::string& text, int32_t status) = 0;
  virtual void actualDims(int32_t width, int32_t height) = 0;
  virtual void deviceList(const std::vector<std::string>& devices) = 0;
  // status: 1 a recording started, 0 it ended, was refused or failed.
  virtual void recordStatus(int32_t status, const std::string& message) = 0;
};

// One server of the frame-sharing directory.
struct SyphonServerDescription {
  std::string appName;
  std::string name;
  std::string uuid;
};

// The frame-sharing input's reports (`TextureSourceSyphonInputDelegate`).
class TextureSourceSyphonInputDelegate {
 public:
  virtual ~TextureSourceSyphonInputDelegate() = default;
  virtual void serverUpdated(const SyphonServerDescription& server, bool thisClient) = 0;
  virtual void connectionStatus(bool connected) = 0;
  virtual void serverRetired(const SyphonServerDescription& server, bool thisClient) = 0;
  virtual void serverAnnounced(const SyphonServerDescription& server, bool thisClient) = 0;
  virtual void syphonInfo(const std::string& name, const std::string& app, const std::string& uuid, bool connected) = 0;
};

// The servers other programs publish, in the directory's order. Any thread.
class SyphonDirectory {
 public:
  virtual ~SyphonDirectory() = default;
  virtual std::vector<SyphonServerDescription> servers() const = 0;
};

// What the handler asks of its capture source.
class CaptureSourceControl {
 public:
  virtual ~CaptureSourceControl() = default;
  // The delegate is held weakly by the source; updateDelegate reports size, devices and status.
  virtual void setDelegate(CaptureDeviceDelegate* delegate) = 0;
  virtual void updateDelegate() = 0;
  virtual void cleanup() = 0;
  virtual void requestResolution(int32_t width, int32_t height) = 0;
  virtual void useCoreML(int32_t mode) = 0;
  virtual void setCaptureDevice(const std::string& name, const std::string& id, const std::string& model) = 0;
  virtual void startRecording(const std::string& path) = 0;
  virtual void stopRecording() = 0;
  virtual void setCodec(int32_t codec) = 0;
  virtual void finishedRecordingAudio() = 0;
  // The preview window's settings: any thread; the source carries them to the main loop.
  virtual void setTrackName(const std::string& name) = 0;
  virtual void setWindowFloating(bool floating) = 0;
  virtual void showPreviewWindow(bool show) = 0;
};

// What the handler asks of its frame-sharing input (or of a clip slot's, when a clip's source
// turns out to be one).
class SyphonInputControl {
 public:
  virtual ~SyphonInputControl() = default;
  virtual void setDelegate(TextureSourceSyphonInputDelegate* delegate) = 0;
  // Reports the chosen server through syphonInfo().
  virtual void updateDelegate() = 0;
};

}  // namespace tolvane
