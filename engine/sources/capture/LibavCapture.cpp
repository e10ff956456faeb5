/*
 * Opens cameras through libavdevice and turns their pictures into RGBA frames for the capture
 * sources. Each provider finds the device, either a plugged virtual camera's lavfi graph or a V4L2
 * node from the watched list. It then hands a format name, URL and options to
 * LibavCaptureStream::open, which opens input and decoder on the caller's thread and runs a read
 * loop on its own serial queue. The loop reads, decodes, converts with swscale and calls the
 * source's callback. The stop flag and a virtual camera's shared unplug flag both feed
 * libavformat's interrupt callback, which breaks off a blocked read.
 */
#include "engine/sources/capture/LibavCapture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/sources/capture/LibavText.h"
#include "engine/platform/SerialQueue.h"
#include "engine/platform/V4L2Devices.h"

namespace tolvane {
namespace {

constexpr const char* kFrameQueueName = "com.Tolvane.captureQueue";

// avdevice_register_all runs at most once per process, however many streams open at the same time.
void registerDevices() {
  static std::once_flag once;
  std::call_once(once, [] { avdevice_register_all(); });
}

// One open device: libavformat input + decoder + RGBA conversion, read on its own thread.
class LibavCaptureStream final : public CaptureStream {
 public:
  // Opens the input on the calling thread (so the caller learns at once whether it opened).
  static std::unique_ptr<LibavCaptureStream> open(const char* formatName, const std::string& url,
                                                  AVDictionary* options, CaptureProvider::FrameCallback onFrame,
                                                  std::shared_ptr<std::atomic<bool>> unplugged) {
    registerDevices();
    auto stream = std::unique_ptr<LibavCaptureStream>(new LibavCaptureStream(std::move(onFrame), std::move(unplugged)));
    const AVInputFormat* format = av_find_input_format(formatName);
    if (!format) {
      LogFormat("capture: no %s input in this FFmpeg", formatName);
      av_dict_free(&options);
      return nullptr;
    }
    stream->input_ = avformat_alloc_context();
    // The interrupt callback is set before opening, so a stop or an unplug can abort even a
    // blocked open; opaque is the stream object, which outlives its input.
    stream->input_->interrupt_callback.callback = &LibavCaptureStream::interrupted;
    stream->input_->interrupt_callback.opaque = stream.get();
    int r = avformat_open_input(&stream->input_, url.c_str(), format, &options);
    // The dictionary is freed whether or not the open worked. On failure libavformat frees the
    // context and nulls input_, so the discarded stream's destructor has nothing to close.
    av_dict_free(&options);
    if (r < 0) {
      LogFormat("capture: cannot open %s: %s", url.c_str(), avErrorText(r).c_str());
      return nullptr;
    }
    if (!stream->openDecoder()) return nullptr;
    // The read loop is the frame queue's one long work item; it ends when the stream stops.
    stream->frameQueue_ = std::make_unique<SerialQueue>(kFrameQueueName, 1);
    stream->frameQueue_->async([s = stream.get()] { s->run(); });
    return stream;
  }

  ~LibavCaptureStream() override {
    // Order matters: stop_ makes interrupted() return 1, so a blocked read fails and run() leaves
    // its loop. Only after the queue has joined that loop are the decoder, input and scaler that
    // the loop uses freed.
    stop_ = true;
    frameQueue_.reset();  // joins after the read loop has returned
    avcodec_free_context(&decoder_);
    avformat_close_input(&input_);
    sws_freeContext(scaler_);
  }

  uint64_t framesDelivered() const override { return delivered_.load(); }

 private:
  LibavCaptureStream(CaptureProvider::FrameCallback onFrame, std::shared_ptr<std::atomic<bool>> unplugged)
      : onFrame_(std::move(onFrame)), unplugged_(std::move(unplugged)) {}

  // Returning 1 makes libavformat abort the pending operation. Virtual camera streams stop when
  // unplug() sets the shared flag; V4L2 streams have no flag and stop only through stop_.
  static int interrupted(void* opaque) {
    auto* self = static_cast<LibavCaptureStream*>(opaque);
    return self->stop_.load() || (self->unplugged_ && self->unplugged_->load()) ? 1 : 0;
  }

  bool openDecoder() {
    int r = avformat_find_stream_info(input_, nullptr);
    if (r < 0) {
      LogFormat("capture: no stream information: %s", avErrorText(r).c_str());
      return false;
    }
    videoStream_ = av_find_best_stream(input_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoStream_ < 0) {
      logLine("capture: the device has no video stream");
      return false;
    }
    AVStream* stream = input_->streams[videoStream_];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
      LogFormat("capture: no decoder for %s", avcodec_get_name(stream->codecpar->codec_id));
      return false;
    }
    decoder_ = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder_, stream->codecpar);
    // Decoding is limited to one thread, so each picture is decoded on the stream's own thread.
    decoder_->thread_count = 1;
    if ((r = avcodec_open2(decoder_, codec, nullptr)) < 0) {
      LogFormat("capture: cannot open the decoder: %s", avErrorText(r).c_str());
      return false;
    }
    return true;
  }

  void run() {
    // The log level is process-wide in libavutil, so every stream that starts lowers it to errors
    // for all FFmpeg use in the process.
    av_log_set_level(AV_LOG_ERROR);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (!stop_.load()) {
      int r = av_read_frame(input_, packet);
      // EAGAIN means no packet yet rather than an end, so the loop reads again.
      if (r == AVERROR(EAGAIN)) continue;
      // Any other failure ends the loop. A failure caused by stop_ is expected and logs nothing,
      // while an unplugged virtual camera logs one line.
      if (r < 0) {
        if (!stop_.load()) LogFormat("capture: the device stopped delivering: %s", avErrorText(r).c_str());
        break;
      }
      // The read time is stamped once per packet, so every picture decoded from the same packet
      // carries the same readNs.
      readNs_ = clock::nowNs();
      // Packets of other streams, and packets the decoder rejects, are dropped. One packet may
      // yield zero or several pictures, and all of them are drained before the next read.
      if (packet->stream_index == videoStream_ && avcodec_send_packet(decoder_, packet) >= 0) {
        while (avcodec_receive_frame(decoder_, frame) >= 0) {
          deliver(frame, input_->streams[videoStream_]->time_base);
          av_frame_unref(frame);
        }
      }
      av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
  }

  void deliver(const AVFrame* frame, AVRational timeBase) {
    // Source and target sizes are equal, so this only converts the pixel format and point sampling
    // is enough. The cached context is reused while size and format stay the same and is rebuilt
    // when they change.
    scaler_ = sws_getCachedContext(scaler_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
    if (!scaler_) return;
    auto out = std::make_shared<CaptureFrame>();
    out->width = frame->width;
    out->height = frame->height;
    // Rows are packed with no padding: a 640 x 480 picture takes 640 * 480 * 4 = 1,228,800 bytes
    // with a stride of 2560.
    out->rgba.resize(static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height) * 4);
    uint8_t* planes[4] = {out->rgba.data(), nullptr, nullptr, nullptr};
    int strides[4] = {frame->width * 4, 0, 0, 0};
    sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, planes, strides);
    int64_t pts = frame->best_effort_timestamp;
    // Timestamps are rescaled to microseconds; a picture without one gets the previous time plus
    // one.
    int64_t us = pts == AV_NOPTS_VALUE ? lastPtsUs_ + 1 : av_rescale_q(pts, timeBase, AVRational{1, 1000000});
    // After the first frame, times only go up: if the last time was 33,333 and this one rescales
    // to 33,333 or less, it becomes 33,334. The first frame keeps the time it has.
    if (us <= lastPtsUs_ && delivered_.load() > 0) us = lastPtsUs_ + 1;
    out->ptsUs = lastPtsUs_ = us;
    out->readNs = readNs_;
    // The counter rises before the callback, so framesDelivered() already includes a frame that is
    // being handed over.
    ++delivered_;
    onFrame_(out);
  }

  CaptureProvider::FrameCallback onFrame_;
  // Null for V4L2 streams; for a virtual camera it is the flag shared with the provider.
  std::shared_ptr<std::atomic<bool>> unplugged_;
  AVFormatContext* input_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  SwsContext* scaler_ = nullptr;
  int videoStream_ = -1;
  int64_t lastPtsUs_ = 0;
  uint64_t readNs_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> delivered_{0};
  std::unique_ptr<SerialQueue> frameQueue_;
};

std::vector<CaptureSize> toCaptureSizes(const std::vector<V4L2Size>& sizes) {
  std::vector<CaptureSize> out;
  for (const V4L2Size& s : sizes) out.push_back({s.width, s.height});
  return out;
}

// The process-wide default provider, read and replaced only under gDefaultMutex.
std::mutex gDefaultMutex;
std::shared_ptr<CaptureProvider> gDefault;

}  // namespace

// ---- virtual cameras ----

int CaptureProvider::addDevicesChangedListener(std::function<void()> listener) {
  std::lock_guard lock(listenersMutex_);
  listeners_.emplace_back(nextToken_, std::move(listener));
  // Tokens start at 1 and rise by one per listener, so no token is handed out twice.
  return nextToken_++;
}

void CaptureProvider::removeDevicesChangedListener(int token) {
  std::lock_guard lock(listenersMutex_);
  std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
}

void CaptureProvider::notifyDevicesChanged() {
  std::lock_guard lock(listenersMutex_);
  // The mutex stays held while listeners run, so removeDevicesChangedListener waits for a running
  // listener to finish. A listener must not add or remove listeners itself, because that would
  // lock the same mutex again.
  for (const auto& entry : listeners_) entry.second();
}

LavfiCaptureProvider::~LavfiCaptureProvider() = default;

void LavfiCaptureProvider::plug(Camera camera) {
  {
    std::lock_guard lock(mutex_);
    // A camera with the same id is replaced, and the id gets a fresh unplug flag, so streams
    // opened after a replug do not see the earlier unplug.
    std::erase_if(cameras_, [&](const Camera& c) { return c.info.uniqueId == camera.info.uniqueId; });
    unplugged_[camera.info.uniqueId] = std::make_shared<std::atomic<bool>>(false);
    cameras_.push_back(std::move(camera));
  }
  // Listeners run after mutex_ is released, so they can call devices() or offeredSizes() without
  // deadlock.
  notifyDevicesChanged();
}

bool LavfiCaptureProvider::unplug(const std::string& uniqueId) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(cameras_.begin(), cameras_.end(),
                           [&](const Camera& c) { return c.info.uniqueId == uniqueId; });
    if (it == cameras_.end()) return false;
    cameras_.erase(it);
    // Setting the flag makes every open stream of this camera fail its next read. The flag stays
    // set until the camera is plugged again.
    if (auto flag = unplugged_[uniqueId]) flag->store(true);
  }
  notifyDevicesChanged();
  return true;
}

std::vector<CaptureDeviceInfo> LavfiCaptureProvider::devices() {
  std::lock_guard lock(mutex_);
  std::vector<CaptureDeviceInfo> list;
  for (const Camera& camera : cameras_) list.push_back(camera.info);
  return list;
}

std::vector<CaptureSize> LavfiCaptureProvider::offeredSizes(const std::string& uniqueId) {
  std::lock_guard lock(mutex_);
  for (const Camera& camera : cameras_)
    if (camera.info.uniqueId == uniqueId) return camera.sizes;
  return {};
}

std::unique_ptr<CaptureStream> LavfiCaptureProvider::open(const std::string& uniqueId, CaptureSize size,
                                                          FrameCallback onFrame) {
  std::string graph;
  std::shared_ptr<std::atomic<bool>> unplugged;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(cameras_.begin(), cameras_.end(),
                           [&](const Camera& c) { return c.info.uniqueId == uniqueId; });
    if (it == cameras_.end()) {
      LogFormat("capture: no virtual camera %s", uniqueId.c_str());
      return nullptr;
    }
    // A size outside 1 to 16384 on either side is refused before it reaches the graph.
    if (size.width < 1 || size.height < 1 || size.width > 16384 || size.height > 16384) {
      LogFormat("capture: %d x %d is not a size a camera can deliver", size.width, size.height);
      return nullptr;
    }
    // With the default Camera, 640 x 480 gives "testsrc2=size=640x480:rate=30,realtime".
    graph = stringFormat(it->sourceFormat.c_str(), size.width, size.height, it->rate);
    if (it->realtime) graph += ",realtime";
    // The stream keeps this id's current flag, so a later unplug of the camera reaches it.
    unplugged = unplugged_[uniqueId];
  }
  return LibavCaptureStream::open("lavfi", graph, nullptr, std::move(onFrame), std::move(unplugged));
}

// ---- V4L2 cameras ----

struct V4L2CaptureProvider::Impl {
  std::mutex mutex;
  std::vector<V4L2Device> devices;
  std::function<void()> changed;  // the provider's notifyDevicesChanged
  std::mutex stopMutex;
  std::condition_variable stopWake;
  bool stopping = false;
  std::thread watcher;

  // The node is the path without its first five characters, so "/dev/video2" contributes "video2".
  static std::string idOf(const V4L2Device& d) { return d.busInfo + ":" + d.path.substr(5); }

  std::vector<CaptureDeviceInfo> infos() {
    std::lock_guard lock(mutex);
    std::vector<CaptureDeviceInfo> list;
    for (const V4L2Device& d : devices) list.push_back({d.card, idOf(d), d.driver});
    return list;
  }

  // Rereads the nodes; true when the list of ids changed.
  bool refresh() {
    // The nodes are listed before the mutex is taken, so readers are not held up by the listing.
    // Only the order and set of ids count as a change, not other device fields.
    std::vector<V4L2Device> fresh = listV4L2Devices();
    std::lock_guard lock(mutex);
    auto ids = [](const std::vector<V4L2Device>& list) {
      std::vector<std::string> out;
      for (const V4L2Device& d : list) out.push_back(idOf(d));
      return out;
    };
    bool changed = ids(fresh) != ids(devices);
    devices = std::move(fresh);
    return changed;
  }

  void watch() {
    std::unique_lock lock(stopMutex);
    // The wait returns true only once stopping is set, so the loop rereads once a second until the
    // destructor wakes it. stopMutex is released during refresh and the listeners, so setting
    // stopping never waits behind them.
    while (!stopWake.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; })) {
      lock.unlock();
      if (refresh()) changed();
      lock.lock();
    }
  }
};

V4L2CaptureProvider::V4L2CaptureProvider() : impl_(std::make_unique<Impl>()) {
  // The first list is read before the watcher starts, so devices present at construction do not
  // count as a change. changed is also set before the thread exists that may call it.
  impl_->refresh();
  impl_->changed = [this] { notifyDevicesChanged(); };
  impl_->watcher = std::thread([impl = impl_.get()] { impl->watch(); });
}

V4L2CaptureProvider::~V4L2CaptureProvider() {
  {
    std::lock_guard lock(impl_->stopMutex);
    impl_->stopping = true;
  }
  impl_->stopWake.notify_all();
  // Joining waits for any refresh or listener call that is in progress.
  impl_->watcher.join();
}

std::vector<CaptureDeviceInfo> V4L2CaptureProvider::devices() { return impl_->infos(); }

std::vector<CaptureSize> V4L2CaptureProvider::offeredSizes(const std::string& uniqueId) {
  std::lock_guard lock(impl_->mutex);
  for (const V4L2Device& d : impl_->devices)
    if (Impl::idOf(d) == uniqueId) return toCaptureSizes(d.sizes);
  return {};
}

std::unique_ptr<CaptureStream> V4L2CaptureProvider::open(const std::string& uniqueId, CaptureSize size,
                                                         FrameCallback onFrame) {
  std::string path;
  {
    std::lock_guard lock(impl_->mutex);
    for (const V4L2Device& d : impl_->devices)
      if (Impl::idOf(d) == uniqueId) path = d.path;
  }
  if (path.empty()) {
    LogFormat("capture: no camera %s", uniqueId.c_str());
    return nullptr;
  }
  AVDictionary* options = nullptr;
  // A zero size leaves the choice to the device; otherwise the driver is asked for, for example,
  // "1280x720".
  if (size.width > 0 && size.height > 0)
    av_dict_set(&options, "video_size", stringFormat("%dx%d", size.width, size.height).c_str(), 0);
  return LibavCaptureStream::open("video4linux2", path, options, std::move(onFrame), nullptr);
}

// ---- the default ----

std::shared_ptr<CaptureProvider> defaultCaptureProvider() {
  std::lock_guard lock(gDefaultMutex);
  // The default is made on first use only; later calls return the stored provider, including one
  // given to setDefaultCaptureProvider.
  if (!gDefault) {
    const char* choice = std::getenv("TOLVANE_CAPTURE_PROVIDER");
    if (choice && std::string_view(choice) == "lavfi") {
      auto virtualCameras = std::make_shared<LavfiCaptureProvider>();
      LavfiCaptureProvider::Camera camera;
      camera.info = {"Test Camera", "lavfi:testsrc2", "testsrc2"};
      virtualCameras->plug(camera);
      gDefault = virtualCameras;
    } else {
      gDefault = std::make_shared<V4L2CaptureProvider>();
    }
  }
  return gDefault;
}

void setDefaultCaptureProvider(std::shared_ptr<CaptureProvider> provider) {
  std::lock_guard lock(gDefaultMutex);
  gDefault = std::move(provider);
}

}  // namespace tolvane
