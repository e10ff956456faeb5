#pragma once
// TextureSourceCaptureDevice: the texture source of a camera (player 7, subType 9, codec 'xRCT',
// or 'rCML' while the segmentation mask is on). The Scene makes it for a "CAMERA:///…" address;
// the track handler in capture mode becomes its delegate and drives it (CaptureSourceControl).
//
// Around the picture it keeps the device list (from a CaptureProvider, with hot-plug), the
// device choice (by id, name or model), the requested size or preset, the status texts, the
// segmentation mask and the movie recorder (Recorder.h), whose recordings it can merge with an
// audio file recorded by the host.
//
// Threads:
// - Control queue "Capture Control Queue" (serial, owned): every change of the device choice, the
//   size, the mask and the recordings, and every delegate call. The control operations called on
//   the Handler Queue only queue their work there and return (cleanup() waits for it); the
//   provider's devices-changed listener, the recorders' reports and the size step of a new
//   configuration queue their work there too. drain() waits for what is queued (tests). A
//   recording request that comes before the recorder's first frame waits there for that frame
//   (kFirstFrameWait at most, then it fails as "error Recording could not start").
// - Frame queue "com.Tolvane.captureQueue" (the stream's): hands each frame to the recorder, the
//   mask and the render queue, and measures the first frame of each configuration. It never
//   waits for the control queue.
// - Render queue: bindTextureForTime() uploads the newest frame into the back texture slot, swaps
//   and binds the front slot (and the mask on the next unit).
// The frame hand-over to the render queue is triple-buffered under a small lock: the frame the
// stream is filling, the newest finished frame waiting, and the frame the render queue uploads;
// the render queue always takes the newest and never waits for the stream.
//
// The delegate is held weakly: setDelegate(nullptr) returns only when no delegate call is running
// and none follows.
//
// Camera permission has no Linux counterpart beyond the device node's access rights: a device
// that cannot be opened fails the choice like a missing one.
//
// The preview window (PreviewWindowPort) starts hidden, titled "tVideoIn"; the control queue
// gives it its title, shown/hidden and floating state, and the frame queue hands it every frame
// while it is shown (it never waits for the window).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/GLContext.h"
#include "engine/render/Drawables.h"
#include "engine/render/GLObjects.h"
#include "engine/sources/SourceDelegates.h"
#include "engine/sources/TextureSourcePlayers.h"
#include "engine/sources/capture/CaptureProvider.h"
#include "engine/sources/capture/PreviewWindowPort.h"
#include "engine/sources/capture/Recorder.h"
#include "engine/sources/capture/SegmentationMask.h"

namespace tolvane {

class SerialQueue;

class TextureSourceCaptureDevice final : public TextureSourcePlayers,
                                         public CaptureSourceControl,
                                         public MaskedTextureSource,
                                         private RecorderDelegate {
 public:
  using ModelFactory = std::function<std::unique_ptr<SegmentationModel>()>;
  // How long a recording request waits on the control queue for the recorder's first frame.
  static constexpr std::chrono::milliseconds kFirstFrameWait{5000};

  // Render queue (or any thread in tests). Parses the address, lists the devices and, when the
  // address names a device, chooses it (queued). modelFactory loads the segmentation model when
  // the mask is first asked for (default: the model the settings name). previewFactory makes the
  // preview window (default: the main loop's SDL window, none when no loop was named).
  TextureSourceCaptureDevice(const std::string& address, GLContext* parentContext,
                             std::shared_ptr<CaptureProvider> provider = defaultCaptureProvider(),
                             ModelFactory modelFactory = {}, const PreviewWindowFactory& previewFactory = {});
  ~TextureSourceCaptureDevice() override;

  // The player base's frame pinning has nothing to do for a camera.
  bool updateForTime(const MediaTime&) override { return true; }
  bool cacheFrameType(CacheFrameType, const MediaTime&) override { return true; }
  bool cacheFrameTypeSync(CacheFrameType, const MediaTime&, int32_t) override { return true; }
  bool assingNewDataToCachedFrame(const CachedFrame&, int32_t) override { return false; }
  bool deallocCachedFrameData(const CachedFrame&) override { return false; }
  bool replaceFile(const std::filesystem::path&) override { return true; }
  // Uploads the newest frame when there is one, binds the front slot on the unit and, with the
  // mask on, the mask on the next unit. False (0 bound) before the first frame.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  std::string description() const override;

  // CaptureSourceControl (Handler Queue; queued on the control queue).
  void setDelegate(CaptureDeviceDelegate* delegate) override;
  void updateDelegate() override;
  void cleanup() override;
  void requestResolution(int32_t width, int32_t height) override;
  void useCoreML(int32_t mode) override;
  void setCaptureDevice(const std::string& name, const std::string& id, const std::string& model) override;
  void startRecording(const std::string& path) override;
  void stopRecording() override;
  void setCodec(int32_t codec) override;
  void finishedRecordingAudio() override;
  void setTrackName(const std::string& name) override;
  void setWindowFloating(bool floating) override;
  void showPreviewWindow(bool show) override;

  // 1.0 in mask mode 2, else 0.0.
  double getCoreMLParamValueForCurrentMode() const override;
  bool coreMLAvailable() const { return segmentationAvailable_.load(); }

  // Observers (any thread): tests, benchmarks.
  void drain();                       // waits for the control queue (not from it)
  std::string status() const;
  int32_t succes() const { return succes_.load(); }
  std::string windowTitle() const;
  bool previewShown() const { return previewShown_.load(); }
  uint64_t framesReceived() const { return framesReceived_.load(); }
  uint64_t framesUploaded() const { return framesUploaded_.load(); }
  // The engine-clock time the last uploaded frame was read by the stream (latency benchmark).
  uint64_t lastUploadedReadNs() const { return lastUploadedReadNs_.load(); }
  // The current recorder's dropped-frame count (0 without one).
  uint64_t recorderFramesDropped() const;
  // The current recorder has seen its first frame and takes a start request.
  bool recorderArmed() const;
  // Waits until every recorder has run what was queued (tests; not from the control queue).
  void drainRecorders();

 private:
  struct TextureSlot {
    GLTexture texture;
    int width = 0;
    int height = 0;
  };

  // Control queue.
  void queue(std::function<void()> work);
  void chooseDevice(const std::string& name, const std::string& id, const std::string& model, bool report = true);
  bool startCapture();
  void stopCapture();
  void armRecording(bool arm);
  void devicesChanged();
  void reportDeviceList();
  void reportStatus();
  std::vector<std::string> deviceList() const;
  void sizeStep(int width, int height);
  void setTitle(const std::string& title);  // the stored title and the window's
  void recorderStarted(Recorder* recorder);
  void recorderFinished(Recorder* recorder);
  void recorderFailed(Recorder* recorder, const std::string& text);
  void combineAV();
  void rearm();
  void finishRecordingState(int32_t status, const std::string& message);
  void dropFinishedRecorders();
  void withDelegate(const std::function<void(CaptureDeviceDelegate&)>& call);

  // Frame queue.
  void onFrame(const CaptureFrameRef& frame);

  // RecorderDelegate (writing queues): queued on the control queue.
  void isRecording(Recorder& recorder, bool recording) override;
  void error(Recorder& recorder, const std::string& text) override;

  std::shared_ptr<CaptureProvider> provider_;
  std::atomic<int> listenerToken_{0};
  ModelFactory modelFactory_;

  // Control queue only.
  std::vector<CaptureDeviceInfo> allVDevices_;
  std::optional<CaptureDeviceInfo> inputDevice_;
  std::unique_ptr<CaptureStream> stream_;
  bool waitingForDevice_ = false;
  std::string deviceName_, deviceId_, deviceModel_;
  int32_t requestedWidth_ = -1, requestedHeight_ = 0;
  int32_t segmentationMode_ = 0;
  std::shared_ptr<SegmentationRunner> runner_;
  std::shared_ptr<Recorder> recorder_;
  std::vector<std::shared_ptr<Recorder>> retiring_;  // finishing a recording after a restart
  bool armed_ = false;
  bool recording_ = false;
  std::filesystem::path recordingFile_, directory_, audioFile_;
  int32_t codec_ = static_cast<int32_t>(RecorderCodec::kHap);
  bool audioRecordingReady_ = false, videoRecordingReady_ = false;
  std::string trackName_;
  bool floating_ = false;

  mutable std::mutex statusMutex_;  // status_, title_
  std::string status_ = kStatusNotInitialised;
  std::string title_ = "tVideoIn";
  std::atomic<int32_t> succes_{0};
  std::atomic<bool> previewShown_{false};
  std::atomic<bool> segmentationAvailable_{false};
  std::atomic<int32_t> maskMode_{0};  // read on the render queue
  std::atomic<uint64_t> size_{0};     // width << 32 | height of the current configuration

  std::mutex delegateMutex_;  // held during delegate calls
  CaptureDeviceDelegate* delegate_ = nullptr;

  // The frame hand-over (frame queue → render queue) and what the frame queue feeds.
  mutable std::mutex frameMutex_;
  CaptureFrameRef ready_;  // newest finished frame not yet taken
  std::shared_ptr<Recorder> recorderForFrames_;
  std::shared_ptr<SegmentationRunner> runnerForFrames_;  // null while the mask is off
  std::atomic<bool> checkResolution_{true};
  std::atomic<uint64_t> framesReceived_{0};

  // Render queue only.
  TextureSlot slots_[2];
  int frontBuffer_ = 1, backBuffer_ = 0;
  std::shared_ptr<TextureSourceCoreML> mask_;
  std::atomic<uint64_t> framesUploaded_{0};
  std::atomic<uint64_t> lastUploadedReadNs_{0};

  // Calls from the control queue (title, shown, floating) and the frame queue (frames); made
  // before the queues run and dropped after they end.
  std::unique_ptr<PreviewWindowPort> window_;

  std::atomic<bool> closing_{false};
  std::unique_ptr<SerialQueue> controlQueue_;
};

}  // namespace tolvane
