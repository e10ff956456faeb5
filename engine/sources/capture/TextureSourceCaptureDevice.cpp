/*
 * Implements a camera texture source that serializes all device, size, mask, preview and recording
 * control on one owned serial queue, while frames arrive on the stream's own queue and are
 * consumed by the render queue. Each frame from the stream goes to onFrame, which feeds it to the
 * current recorder, the segmentation runner and the preview window, and leaves it in ready_ for
 * bindTextureForTime to upload into a two-slot texture pair. Shared state between these queues is
 * handed over under frameMutex_, statusMutex_ and atomics. Recorders are created when a stream
 * opens and report back through queued calls. A finished recording may be merged with a host-made
 * audio file. The destructor runs cleanup, then sets closing_ so later queued work is dropped
 * before the queue itself is destroyed.
 */
#include "engine/sources/capture/TextureSourceCaptureDevice.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "engine/platform/FileMove.h"
#include "engine/platform/Log.h"
#include "engine/platform/SerialQueue.h"
#include "engine/protocol/MessageWords.h"
#include "engine/sources/capture/CapturePreviewWindow.h"

namespace tolvane {
namespace {

// useCoreML switches the source's codec subtype between these two, depending on whether a
// segmentation runner is active.
constexpr FourCC kCodecCamera = fourCC("xRCT");
constexpr FourCC kCodecCameraWithMask = fourCC("rCML");
// Control work waiting at most; more is dropped with a log line (a flood of requests).
constexpr size_t kControlQueueCapacity = 1024;

// The current local time in the recordings' name format "yyyy-MM-dd-HH-mm-ss".
std::string recordingDate() {
  // localtime_r fills the caller's tm rather than shared static storage, so concurrent calls do
  // not clash. The formatted text is 19 characters, which fits the 32-byte buffer with its
  // terminator.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local);
  return text;
}

// Removes a name claimed by claimUniqueFile that never received content.
void releaseClaim(const std::filesystem::path& file) {
  // The error_code overloads never throw. Only a zero-length regular file is removed, so a claim
  // that received any bytes is kept. If file_size fails, it yields the all-ones value rather than
  // 0, so the file also stays.
  std::error_code ec;
  if (!file.empty() && std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) == 0)
    std::filesystem::remove(file, ec);
}

}  // namespace

// An empty modelFactory falls back to loadSegmentationModelFromSettings, and an empty
// previewFactory falls back to makePreviewWindow, which may return null. Every later window_ use
// checks for that.
TextureSourceCaptureDevice::TextureSourceCaptureDevice(const std::string& address, GLContext*,
                                                       std::shared_ptr<CaptureProvider> provider,
                                                       ModelFactory modelFactory,
                                                       const PreviewWindowFactory& previewFactory)
    : provider_(std::move(provider)),
      modelFactory_(modelFactory ? std::move(modelFactory) : ModelFactory(&loadSegmentationModelFromSettings)),
      window_(previewFactory ? previewFactory() : makePreviewWindow()),
      controlQueue_(std::make_unique<SerialQueue>("Capture Control Queue", kControlQueueCapacity)) {
  // The source draws nothing until startCapture opens a stream. The 640x360 sizes are placeholders
  // until onFrame measures the first real frame.
  setIsReadyToDraw(false);
  setCodecSubType(kCodecCamera);
  setSubType(TextureSourceSubType::kCaptureDevice);
  setFlipVertical(true);
  setNeedsAspectFit(true);
  setUsesNormalizedCoords(true);
  setImageSize({640, 360});
  setTextureSize({640, 360});

  // The window starts closed; the track handler shows it when its preview setting asks for it.
  if (window_) {
    window_->setTitle("tVideoIn");
    window_->setShown(false);
  }

  // The requested size is stored before any queued work runs, so a requestResolution queued right
  // after construction compares against it.
  const CaptureAddress parsed = parseCaptureAddress(address);
  requestedWidth_ = parsed.requestedWidth;
  requestedHeight_ = parsed.requestedHeight;
  // The set-up and the first choice run before anyone can be the delegate (the track handler sets
  // itself afterwards and asks for updateDelegate), so they report nothing.
  queue([this, parsed] {
    // useCoreML only queues its own block, so the model loads after this block finishes, behind
    // the first device choice.
    if (parsed.coreMLMode != 0) useCoreML(parsed.coreMLMode);
    allVDevices_ = provider_ ? provider_->devices() : std::vector<CaptureDeviceInfo>{};
    if (!parsed.deviceName.empty() || !parsed.deviceId.empty() || !parsed.deviceModel.empty()) {
      chooseDevice(parsed.deviceName, parsed.deviceId, parsed.deviceModel, false);
    }
  });
  // The listener queues devicesChanged instead of running it, so hot-plug handling is ordered with
  // the other control work. The token is kept so the listener can be removed once.
  if (provider_) listenerToken_ = provider_->addDevicesChangedListener([this] { queue([this] { devicesChanged(); }); });
}

TextureSourceCaptureDevice::~TextureSourceCaptureDevice() {
  // Order matters here. cleanup stops capture and waits for finishing recordings. closing_ then
  // makes queue() drop new work. The queue is destroyed before the window and runner it uses, and
  // the dealloc notification comes last.
  cleanup();
  // From here on, reports of the recorders are dropped: the delegate is gone and the recordings
  // that were running have reached their files (cleanup waited for them).
  std::vector<std::shared_ptr<Recorder>> recorders;
  (void)controlQueue_->sync([&] {
    // Setting closing_ inside the queue means any work queued behind this block is dropped by
    // queue().
    closing_ = true;
    recorders = std::move(retiring_);
    if (recorder_) recorders.push_back(std::exchange(recorder_, nullptr));
    std::lock_guard lock(frameMutex_);
    recorderForFrames_.reset();
    runnerForFrames_.reset();
  });
  recorders.clear();  // joins their writing queues
  controlQueue_.reset();
  window_.reset();
  runner_.reset();
  postDeallocNotification();
}

std::string TextureSourceCaptureDevice::description() const {
  return stringFormat("<TextureSourceCaptureDevice: %p>", static_cast<const void*>(this));
}

// Work is dropped after closing begins, and also when async refuses it because
// kControlQueueCapacity entries are already waiting. Only the full-queue case is logged.
void TextureSourceCaptureDevice::queue(std::function<void()> work) {
  if (closing_.load()) return;
  if (!controlQueue_->async(std::move(work))) logLine("capture: the control queue is full, a request was dropped");
}

void TextureSourceCaptureDevice::drain() { controlQueue_->drain(); }

std::string TextureSourceCaptureDevice::status() const {
  std::lock_guard lock(statusMutex_);
  return status_;
}

std::string TextureSourceCaptureDevice::windowTitle() const {
  std::lock_guard lock(statusMutex_);
  return title_;
}

// delegateMutex_ stays held for the whole call, so setDelegate blocks until a running call ends.
// Because std::mutex is not recursive, a callback must not call setDelegate or withDelegate
// itself.
void TextureSourceCaptureDevice::withDelegate(const std::function<void(CaptureDeviceDelegate&)>& call) {
  std::lock_guard lock(delegateMutex_);
  if (delegate_) call(*delegate_);
}

// ---- control operations ----

void TextureSourceCaptureDevice::setDelegate(CaptureDeviceDelegate* delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = delegate;
}

void TextureSourceCaptureDevice::updateDelegate() {
  // size_ packs width into the high 32 bits and height into the low 32. For example, 1280x720
  // unpacks as 1280 from size >> 32 and 720 from the mask. Before the first frame it is 0, which
  // reports 0x0.
  queue([this] {
    const uint64_t size = size_.load();
    withDelegate([&](CaptureDeviceDelegate& d) {
      d.actualDims(static_cast<int32_t>(size >> 32), static_cast<int32_t>(size & 0xFFFFFFFFu));
    });
    reportDeviceList();
    reportStatus();
  });
}

void TextureSourceCaptureDevice::cleanup() {
  // exchange(0) lets only the first of an explicit cleanup and the destructor's cleanup remove the
  // listener.
  if (const int token = listenerToken_.exchange(0); provider_ && token != 0) provider_->removeDevicesChangedListener(token);
  std::vector<std::shared_ptr<Recorder>> finishing;
  // stopCapture may move a recording recorder into retiring_. Copying retiring_ afterwards
  // includes that recorder in the set to wait for.
  bool ran = controlQueue_->sync([&] {
    stopCapture();  // a running recording is finished, not dropped
    finishing = retiring_;
    previewShown_ = false;
    if (window_) window_->setShown(false);
  });
  // When sync reports that the block did not run, nothing was copied, so there is nothing to wait
  // for.
  if (!ran) return;
  // Let the recordings that were running reach their files before the source goes.
  for (const auto& recorder : finishing) recorder->drain();
  // Waiting on the control queue after the recorders lets their queued reports, such as a
  // recording finishing, run before cleanup returns.
  controlQueue_->drain();
}

void TextureSourceCaptureDevice::setCaptureDevice(const std::string& name, const std::string& id,
                                                  const std::string& model) {
  queue([this, name, id, model] { chooseDevice(name, id, model); });
}

void TextureSourceCaptureDevice::requestResolution(int32_t width, int32_t height) {
  queue([this, width, height] {
    // For an unchanged size, only the next frame is re-measured, so sizeStep reports its
    // dimensions again without restarting the stream.
    if (width == requestedWidth_ && height == requestedHeight_) {
      checkResolution_ = true;
      return;
    }
    requestedWidth_ = width;
    requestedHeight_ = height;
    // Only a running stream is restarted. checkResolution_ is set between stop and start, so the
    // new stream's first frame is measured.
    const bool running = stream_ != nullptr;
    if (running) stopCapture();
    checkResolution_ = true;
    if (running) startCapture();
  });
}

void TextureSourceCaptureDevice::useCoreML(int32_t mode) {
  queue([this, mode] {
    // The model is built once, on the first non-zero mode. If the factory returns null, runner_
    // stays null and availability is false. The mode then falls back to 0 with the plain camera
    // codec, and a later non-zero mode tries again.
    if (mode != 0 && !runner_) {
      std::unique_ptr<SegmentationModel> model = modelFactory_ ? modelFactory_() : nullptr;
      if (model) runner_ = std::make_shared<SegmentationRunner>(std::move(model));
      segmentationAvailable_ = runner_ != nullptr;
    }
    const bool on = mode != 0 && runner_;
    segmentationMode_ = on ? mode : 0;
    maskMode_ = segmentationMode_;
    setCodecSubType(on ? kCodecCameraWithMask : kCodecCamera);
    std::lock_guard lock(frameMutex_);
    // The runner the frames see is swapped under frameMutex_, so onFrame and bindTextureForTime
    // each pick up either the old or the new runner whole. Mode 0 keeps runner_ for later reuse.
    runnerForFrames_ = on ? runner_ : nullptr;
  });
}

double TextureSourceCaptureDevice::getCoreMLParamValueForCurrentMode() const {
  return maskMode_.load() == 2 ? 1.0 : 0.0;
}

void TextureSourceCaptureDevice::setTrackName(const std::string& name) {
  queue([this, name] {
    trackName_ = name;
    const uint64_t size = size_.load();
    std::string device = inputDevice_ ? inputDevice_->name : std::string();
    // Before the first frame, size_ is 0, so the title is built with 0x0.
    setTitle(previewWindowTitle(trackName_, device, static_cast<int>(size >> 32), static_cast<int>(size & 0xFFFFFFFFu)));
  });
}

// title_ is stored under statusMutex_ so windowTitle() can read it from any thread. The window
// itself is updated outside the lock.
void TextureSourceCaptureDevice::setTitle(const std::string& title) {
  {
    std::lock_guard lock(statusMutex_);
    title_ = title;
  }
  if (window_) window_->setTitle(title);
}

void TextureSourceCaptureDevice::setWindowFloating(bool floating) {
  queue([this, floating] {
    floating_ = floating;
    if (window_) window_->setFloating(floating);
  });
}

void TextureSourceCaptureDevice::showPreviewWindow(bool show) {
  queue([this, show] {
    previewShown_ = show;
    if (window_) window_->setShown(show);
  });
}

// ---- device choice ----

void TextureSourceCaptureDevice::chooseDevice(const std::string& name, const std::string& id,
                                              const std::string& model, bool report) {
  // The running stream is stopped first, so choosing the same device again restarts it. The id
  // loses a leading "id=" prefix: "id=usb-3" becomes "usb-3". The device list is refreshed before
  // the search.
  stopCapture();
  inputDevice_.reset();
  deviceName_ = percentDecode(name);
  deviceId_ = id.starts_with("id=") ? id.substr(3) : id;
  deviceModel_ = percentDecode(model);
  if (provider_) allVDevices_ = provider_->devices();
  // A negative result means no listed device matched.
  const int found = findCaptureDevice(allVDevices_, deviceName_, deviceId_, deviceModel_);
  bool ok = false;
  if (found >= 0) {
    inputDevice_ = allVDevices_[static_cast<size_t>(found)];
    checkResolution_ = true;
    ok = startCapture();
    // A device that is listed but cannot be opened is forgotten and reported exactly like a
    // missing one. waitingForDevice_ then lets devicesChanged retry when a new device appears.
    if (!ok) {
      LogFormat("input is nil: %s", inputDevice_->uniqueId.c_str());
      inputDevice_.reset();
    }
  }
  {
    std::lock_guard lock(statusMutex_);
    if (ok) {
      waitingForDevice_ = false;
      succes_ = static_cast<int32_t>(CaptureStatus::kConnected);
      status_ = stringFormat(kStatusConnectedFormat, deviceName_.c_str());
    } else {
      waitingForDevice_ = true;
      succes_ = static_cast<int32_t>(CaptureStatus::kNotConnected);
      status_ = kStatusNotFound;
    }
  }
  // Only the constructor passes false, because no delegate can be set yet.
  if (!report) return;
  reportStatus();
  reportDeviceList();
}

bool TextureSourceCaptureDevice::startCapture() {
  // A stream needs both a provider and a chosen device. A call while a stream is already open
  // succeeds without reopening it.
  if (!provider_ || !inputDevice_) {
    LogFormat("session wontstart %d, %d", inputDevice_ ? 1 : 0, stream_ ? 1 : 0);
    return false;
  }
  if (stream_) return true;
  // sizeForRequest picks among the sizes the device offers, using the requested width and height
  // (initially -1 and 0).
  const CaptureSize size = sizeForRequest(requestedWidth_, requestedHeight_, provider_->offeredSizes(inputDevice_->uniqueId));
  stream_ = provider_->open(inputDevice_->uniqueId, size, [this](const CaptureFrameRef& frame) { onFrame(frame); });
  if (!stream_) return false;
  // Drawing is enabled, and a recorder armed, only once a stream actually opened.
  setIsReadyToDraw(true);
  armRecording(true);
  return true;
}

void TextureSourceCaptureDevice::stopCapture() {
  stream_.reset();  // joins the frame queue's read loop
  // The stream ends before the recorder is disarmed, so the last frames still reach the recorder
  // that may be finishing a recording.
  armRecording(false);
}

void TextureSourceCaptureDevice::devicesChanged() {
  // Devices are matched by uniqueId between the previous and the new list.
  std::vector<CaptureDeviceInfo> before = std::move(allVDevices_);
  allVDevices_ = provider_ ? provider_->devices() : std::vector<CaptureDeviceInfo>{};
  auto present = [](const std::vector<CaptureDeviceInfo>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const CaptureDeviceInfo& d) { return d.uniqueId == id; });
  };
  if (inputDevice_ && !present(allVDevices_, inputDevice_->uniqueId)) {
    // The device in use went away.
    waitingForDevice_ = true;
    stopCapture();
    inputDevice_.reset();
    {
      std::lock_guard lock(statusMutex_);
      succes_ = static_cast<int32_t>(CaptureStatus::kNotConnected);
      status_ = stringFormat(kStatusGoneFormat, deviceName_.c_str());
    }
    reportStatus();
  }
  reportDeviceList();
  const bool someoneArrived = std::any_of(allVDevices_.begin(), allVDevices_.end(),
                                          [&](const CaptureDeviceInfo& d) { return !present(before, d.uniqueId); });
  // Any device that was not in the previous list triggers a retry while waiting, even a different
  // device. If it does not match, the choice fails again and waiting continues.
  if (waitingForDevice_ && someoneArrived) chooseDevice(deviceName_, deviceId_, deviceModel_);
}

std::vector<std::string> TextureSourceCaptureDevice::deviceList() const {
  // inUse is the index of the current device in the list, or -1 when there is none or it is no
  // longer listed.
  int inUse = -1;
  if (inputDevice_) {
    for (size_t i = 0; i < allVDevices_.size(); ++i)
      if (allVDevices_[i].uniqueId == inputDevice_->uniqueId) inUse = static_cast<int>(i);
  }
  return formatDeviceList(allVDevices_, inUse, waitingForDevice_, deviceName_, deviceModel_, deviceId_);
}

void TextureSourceCaptureDevice::reportDeviceList() {
  std::vector<std::string> list = deviceList();
  withDelegate([&](CaptureDeviceDelegate& d) { d.deviceList(list); });
}

void TextureSourceCaptureDevice::reportStatus() {
  std::string text = status();
  // The text and the code are read separately, the text under statusMutex_ and the code
  // atomically.
  int32_t code = succes_.load();
  withDelegate([&](CaptureDeviceDelegate& d) { d.statusMessage(text, code); });
}

void TextureSourceCaptureDevice::sizeStep(int width, int height) {
  withDelegate([&](CaptureDeviceDelegate& d) { d.actualDims(width, height); });
  setTitle(previewWindowTitle(trackName_, inputDevice_ ? inputDevice_->name : std::string(), width, height));
  // The product is computed in 64 bits, so large sizes do not overflow int. For example, 1280x720
  // gives 1280 * 720 * 8 = 7,372,800.
  postGPUAllocNotification(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 8);
}

// ---- frames ----

void TextureSourceCaptureDevice::onFrame(const CaptureFrameRef& frame) {
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<SegmentationRunner> runner;
  {
    std::lock_guard lock(frameMutex_);
    // The recorder and runner are copied under the lock and used after it. The frame queue
    // therefore never holds frameMutex_ during their work, and the copies stay alive even if the
    // control queue swaps them meanwhile.
    recorder = recorderForFrames_;
    runner = runnerForFrames_;
  }
  if (recorder) recorder->recordCaptureOutput(frame);
  // exchange(false) measures only the first frame after the flag is raised, which happens
  // initially, on a device choice and on requestResolution.
  if (checkResolution_.exchange(false)) {
    size_ = (static_cast<uint64_t>(frame->width) << 32) | static_cast<uint32_t>(frame->height);
    setImageSize({static_cast<double>(frame->width), static_cast<double>(frame->height)});
    setTextureSize({static_cast<double>(frame->width), static_cast<double>(frame->height)});
    setAspect(static_cast<double>(frame->width) / static_cast<double>(frame->height));
    const int width = frame->width, height = frame->height;
    // Delegate and title updates go to the control queue, so the frame queue never waits for it.
    queue([this, width, height] { sizeStep(width, height); });
  }
  if (runner) runner->submit(frame);
  {
    std::lock_guard lock(frameMutex_);
    // An unread older frame is simply replaced, so the render queue always gets the newest one.
    ready_ = frame;
  }
  if (window_ && previewShown_.load()) window_->showFrame(frame);
  ++framesReceived_;  // counted once the frame is handed on (its size step, if any, is queued)
}

bool TextureSourceCaptureDevice::bindTextureForTime(const MediaTime& time, GLenum textureUnit) {
  CaptureFrameRef frame;
  std::shared_ptr<SegmentationRunner> runner;
  {
    std::lock_guard lock(frameMutex_);
    // Taking the frame with exchange means each frame is uploaded at most once. Without a new
    // frame, the previous front slot is bound again.
    frame = std::exchange(ready_, nullptr);
    runner = runnerForFrames_;
  }
  if (frame) {
    // Slots start with front 1 and back 0. The first upload goes into slot 0, and the swap makes
    // it the front. Until then, front slot 1 has no texture, so 0 is bound and false is returned.
    TextureSlot& slot = slots_[backBuffer_];
    glActiveTexture(textureUnit);
    if (!slot.texture) slot.texture = GLTexture::generate();
    if (slot.texture) {
      glBindTexture(GL_TEXTURE_RECTANGLE, slot.texture.name());
      // These settings treat the frame's RGBA rows as tightly packed, with no row padding.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      // Slot sizes start at 0, so the first upload to each slot allocates storage. Later uploads
      // only reallocate when the frame size changes.
      if (slot.width != frame->width || slot.height != frame->height) {
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, frame->width, frame->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     frame->rgba.data());
        slot.width = frame->width;
        slot.height = frame->height;
      } else {
        glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, frame->width, frame->height, GL_RGBA, GL_UNSIGNED_BYTE,
                        frame->rgba.data());
      }
      // The swap happens only after a successful upload, so the front slot always holds a finished
      // picture.
      std::swap(frontBuffer_, backBuffer_);
      ++framesUploaded_;
      lastUploadedReadNs_ = frame->readNs;
    }
  }
  glActiveTexture(textureUnit);
  const TextureSlot& front = slots_[frontBuffer_];
  bool bound = false;
  if (front.texture) {
    bindRectangleTextureForDrawing(front.texture.name());
    bound = true;
  } else {
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  }
  // The mask binds on the next unit. When takeNewest returns null, the mask keeps its previous
  // map. The active unit is restored to textureUnit afterwards.
  if (maskMode_.load() != 0 && runner) {
    if (!mask_) mask_ = std::make_shared<TextureSourceCoreML>();
    if (std::shared_ptr<const LabelMap> map = runner->takeNewest()) mask_->uploadAndSwap(*map);
    mask_->bindTextureForTime(time, textureUnit + 1);
    glActiveTexture(textureUnit);
  }
  return bound;
}

// ---- recording ----

void TextureSourceCaptureDevice::armRecording(bool arm) {
  // armed_ makes repeated calls with the same value do nothing. Arming always builds a fresh
  // recorder with the current codec_.
  if (armed_ == arm) return;
  std::shared_ptr<Recorder> previous;
  if (arm) {
    recorder_ = std::make_shared<Recorder>(static_cast<RecorderDelegate*>(this));
    recorder_->setCodec(codec_);
    recorder_->armRecorder();
  } else if (recorder_) {
    previous = std::exchange(recorder_, nullptr);
    // A recorder that is not recording is released at the end of this call. One that is recording
    // stays alive in retiring_ until dropFinishedRecorders finds it idle.
    if (recording_) {
      // A restart during a recording finishes that recording; the new recorder arms meanwhile.
      previous->stopRecording();
      previous->abandonStart();
      retiring_.push_back(previous);
    }
  }
  armed_ = arm;
  {
    std::lock_guard lock(frameMutex_);
    // The frame queue's view follows recorder_ under frameMutex_, and becomes null after
    // disarming.
    recorderForFrames_ = recorder_;
  }
  previous.reset();  // joins its writing queue unless it is finishing (then retiring_ holds it)
}

void TextureSourceCaptureDevice::setCodec(int32_t codec) {
  queue([this, codec] {
    // While idle, the recorder is rebuilt so the codec applies at once. During a recording, the
    // codec is only stored and takes effect at the next arming.
    if (!recording_) {
      armRecording(false);
      codec_ = codec;
      armRecording(true);
    } else {
      codec_ = codec;
    }
  });
}

void TextureSourceCaptureDevice::startRecording(const std::string& path) {
  queue([this, path] {
    // Retired recorders that have finished are released first.
    dropFinishedRecorders();
    if (recording_) {
      withDelegate([](CaptureDeviceDelegate& d) { d.recordStatus(0, "error Recording is still recording"); });
      return;
    }
    // armed_ is cleared so armRecording does not return early. A missing or idle, unarmed recorder
    // is replaced by a fresh one.
    if (!recorder_ || (!recorder_->armed() && !recorder_->busyarming())) {
      armed_ = false;
      armRecording(true);
    }
    const std::filesystem::path target = percentDecode(path);
    std::error_code ec;
    audioFile_.clear();
    // A directory path records there with no audio merge. An existing file is taken as the audio
    // file, with the recording placed in its directory. An empty or missing path fails.
    if (!path.empty() && std::filesystem::is_directory(target, ec)) {
      directory_ = target;
    } else if (!path.empty() && std::filesystem::exists(target, ec)) {
      audioFile_ = target;
      directory_ = target.parent_path();
      if (!std::filesystem::is_directory(directory_, ec)) {
        recording_ = false;
        withDelegate([](CaptureDeviceDelegate& d) { d.recordStatus(0, "error Recording directory could not be found"); });
        return;
      }
    } else {
      recording_ = false;
      withDelegate([](CaptureDeviceDelegate& d) { d.recordStatus(0, "error audio file cannot be found"); });
      return;
    }
    // The recorder learns the picture size from its first frame, which may still be on its way (a
    // request right after a device choice or a restart): the request waits for it, a while.
    const auto deadline = std::chrono::steady_clock::now() + kFirstFrameWait;
    // The wait proceeds in 100 ms slices, up to kFirstFrameWait (5000 ms, about 50 slices), and
    // stops early when closing. The control queue is blocked meanwhile, so later requests wait
    // behind this one.
    while (!recorder_->armed() && !closing_.load() && std::chrono::steady_clock::now() < deadline)
      recorder_->waitUntilArmed(std::chrono::milliseconds(100));
    if (!recorder_->armed()) {
      // No frame came: say so instead of leaving the request unanswered.
      LogFormat("capture: recording request for %s, but the recorder saw no frame", path.c_str());
      withDelegate([](CaptureDeviceDelegate& d) { d.recordStatus(0, "error Recording could not start"); });
      return;
    }
    std::string why;
    // The file is named by the current local time with ".mov". On failure, why carries the reason
    // that is logged.
    std::optional<std::filesystem::path> file = claimUniqueFile(directory_, recordingDate(), ".mov", why);
    if (!file) {
      logLine(why);
      withDelegate([](CaptureDeviceDelegate& d) { d.recordStatus(0, "error Recording file could not be created"); });
      return;
    }
    // The readiness flags are reset so combineAV runs only after this recording's video and audio
    // have both finished.
    recording_ = true;
    audioRecordingReady_ = videoRecordingReady_ = false;
    recordingFile_ = *file;
    recorder_->startRecording(recordingFile_);
  });
}

void TextureSourceCaptureDevice::stopRecording() {
  queue([this] {
    // Only a recorder that is actually recording is told to stop.
    if (recorder_ && recorder_->recording()) recorder_->stopRecording();
  });
}

void TextureSourceCaptureDevice::finishedRecordingAudio() {
  queue([this] {
    // Audio and video can finish in either order, because recorderFinished also checks the audio
    // flag and combineAV runs on whichever comes second.
    if (audioFile_.empty()) {
      logLine("finished recording audio, but no audiofile set (?\?\?)");
      return;
    }
    audioRecordingReady_ = true;
    if (videoRecordingReady_) combineAV();
  });
}

void TextureSourceCaptureDevice::isRecording(Recorder& recorder, bool recording) {
  // The report is carried to the control queue with only the recorder's address, which the
  // handlers ignore.
  Recorder* sender = &recorder;
  queue([this, sender, recording] {
    if (recording) recorderStarted(sender);
    else recorderFinished(sender);
  });
}

void TextureSourceCaptureDevice::error(Recorder& recorder, const std::string& text) {
  Recorder* sender = &recorder;
  queue([this, sender, text] { recorderFailed(sender, text); });
}

void TextureSourceCaptureDevice::recorderStarted(Recorder*) {
  withDelegate([](CaptureDeviceDelegate& d) { d.recordStatus(1, ""); });
}

void TextureSourceCaptureDevice::recorderFinished(Recorder*) {
  videoRecordingReady_ = true;
  // With an audio file set, the result waits for the merge. Without one, the movie's path is
  // reported percent-encoded and a new recording can be armed.
  if (!audioFile_.empty()) {
    if (audioRecordingReady_) combineAV();
    return;
  }
  finishRecordingState(0, percentEncodeFragment(recordingFile_.string()));
  rearm();
}

void TextureSourceCaptureDevice::recorderFailed(Recorder*, const std::string& text) {
  // A claimed file that never received content is removed. Rearming is not triggered here.
  releaseClaim(recordingFile_);
  finishRecordingState(0, text);
}

void TextureSourceCaptureDevice::finishRecordingState(int32_t status, const std::string& message) {
  recording_ = false;
  withDelegate([&](CaptureDeviceDelegate& d) { d.recordStatus(status, message); });
}

void TextureSourceCaptureDevice::rearm() {
  // Nothing is rearmed while capture is stopped.
  if (armed_ && recorder_) recorder_->armRecorder();
}

void TextureSourceCaptureDevice::combineAV() {
  std::error_code ec;
  // The audio file must still be a regular file when both halves are ready.
  if (!audioRecordingReady_ || !videoRecordingReady_ || !std::filesystem::is_regular_file(audioFile_, ec)) {
    finishRecordingState(0, "error Audio file not readable");
    rearm();
    return;
  }
  std::string why;
  // The merged movie gets its own claimed name, suffixed "AV", next to the inputs. An empty
  // failure string from mergeAudioWithVideo means success.
  std::optional<std::filesystem::path> output = claimUniqueFile(directory_, recordingDate() + "AV", ".mov", why);
  std::string failure = output ? mergeAudioWithVideo(audioFile_, recordingFile_, *output) : why;
  // A missing-track failure reports the track text and does not rearm.
  if (failure == "no audiotrack found" || failure == "no videotrack found") {
    releaseClaim(*output);
    finishRecordingState(0, "error Could not combine audio and video, " + failure);
    return;
  }
  if (!failure.empty()) {
    // Both inputs stay: nothing was lost.
    LogFormat("export error: %s", failure.c_str());
    if (output) releaseClaim(*output);
    finishRecordingState(0, "error Could not combine audio and video");
    rearm();
    return;
  }
  // The merged movie was read back with both tracks: only now do the inputs go.
  std::filesystem::remove(recordingFile_, ec);
  std::filesystem::remove(audioFile_, ec);
  finishRecordingState(0, percentEncodeFragment(output->string()));
  rearm();
}

void TextureSourceCaptureDevice::dropFinishedRecorders() {
  // Releasing an idle retired recorder here joins its writing queue on the control queue.
  std::erase_if(retiring_, [](const std::shared_ptr<Recorder>& r) { return !r->busy(); });
}

uint64_t TextureSourceCaptureDevice::recorderFramesDropped() const {
  std::lock_guard lock(frameMutex_);
  return recorderForFrames_ ? recorderForFrames_->framesDropped() : 0;
}

bool TextureSourceCaptureDevice::recorderArmed() const {
  std::lock_guard lock(frameMutex_);
  // A busy recorder, for example one still writing, is not counted as ready for a start request.
  return recorderForFrames_ && recorderForFrames_->armed() && !recorderForFrames_->busy();
}

void TextureSourceCaptureDevice::drainRecorders() {
  std::vector<std::shared_ptr<Recorder>> all;
  // The list is copied on the control queue, and the drains run after the copy, outside the
  // control queue. If sync did not run the block, nothing is drained.
  if (!controlQueue_->sync([&] {
        all = retiring_;
        if (recorder_) all.push_back(recorder_);
      }))
    return;
  for (const auto& r : all) r->drain();
}

}  // namespace tolvane
