/*
 * Publishes and receives RGBA video frames through a PipeWire daemon. Every PipeWire call is made
 * on, or under the lock of, one thread loop whose lock also guards Impl's shared state. connect()
 * starts the loop, listens to the registry and waits two sync rounds, so existing video sources
 * are already listed when it returns. Registry callbacks record ports, client app names and video
 * source nodes; a node is announced once its properties arrive, and its removal retires it and
 * tells receivers. A publisher stages frames from any thread and the loop pushes them through a
 * wake event, while a receiver links its input stream to the chosen server's output port once both
 * ports are known.
 */
#include "engine/sharing/PipeWireSharing.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

// Largest width or height accepted from callers and from negotiated formats.
constexpr int32_t kMaxSide = 16384;
// Preferred buffer count in the Buffers param; the offered range is 2 to 8.
constexpr uint32_t kBufferCount = 4;

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives an empty string for a missing dictionary or key, so callers test for emptiness rather than
// null.
std::string lookup(const spa_dict* dict, const char* key) {
  if (!dict) return {};
  const char* value = spa_dict_lookup(dict, key);
  return value ? value : "";
}

// Offers exactly one RGBA size with a 0/1 framerate. A receiver can only accept that size, so
// onWake rebuilds this pod whenever the sent size changes.
const spa_pod* buildFixedFormat(spa_pod_builder* b, int32_t width, int32_t height) {
  spa_rectangle size{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  spa_fraction rate{0, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_RGBA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate)));
}

// Receiver side: any RGBA size from 1x1 up to kMaxSide on each side, defaulting to 640x360, and a
// framerate range up to 1000/1, so the server's fixed offer decides.
const spa_pod* buildAnyFormat(spa_pod_builder* b) {
  spa_rectangle def{640, 360};
  spa_rectangle min{1, 1};
  spa_rectangle max{kMaxSide, kMaxSide};
  spa_fraction rateDef{0, 1};
  spa_fraction rateMin{0, 1};
  spa_fraction rateMax{1000, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_RGBA), SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rateDef, &rateMin, &rateMax)));
}

// The buffers and the header meta both sides announce once the format is fixed.
void updateBufferParams(pw_stream* stream, int32_t width, int32_t height) {
  // The stride is 4 bytes per pixel and one block holds the whole image: 1920x1080 gives a stride
  // of 7680 and a size of 8294400. The Header meta is what carries pts and seq from publisher to
  // receiver.
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  const int32_t stride = width * 4;
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(kBufferCount, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(stride * height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(stream, params, 2);
}

// Accepts only raw RGBA video with both sides in 1..kMaxSide; anything else, including a null
// param, gives nullopt.
std::optional<spa_video_info_raw> parseRgbaFormat(const spa_pod* param) {
  uint32_t mediaType = 0;
  uint32_t mediaSubtype = 0;
  if (!param || spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return std::nullopt;
  if (mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return std::nullopt;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return std::nullopt;
  if (info.format != SPA_VIDEO_FORMAT_RGBA || info.size.width == 0 || info.size.height == 0 ||
      info.size.width > static_cast<uint32_t>(kMaxSide) || info.size.height > static_cast<uint32_t>(kMaxSide))
    return std::nullopt;
  return info;
}

}  // namespace

class PipeWirePublisher;
class PipeWireReceiver;

// State shared through shared_ptr by the backend and by every publisher and receiver, so it
// outlives all of them. Unless a field says otherwise, it is touched only on the loop thread or
// with the loop lock held.
struct PipeWireSharing::Impl {
  // A bound node whose registry class was Video/Source or not given. It turns announced on its
  // first properties that say Video/Source, and only announced nodes enter order or get retire
  // events.
  struct Node {
    uint32_t id = 0;
    // Stays SPA_ID_INVALID when the global has no client id, and then the clientApps lookup finds
    // nothing.
    uint32_t clientId = SPA_ID_INVALID;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    Impl* impl = nullptr;
    bool announced = false;
    bool videoSource = false;
    SharedServerInfo info;
  };
  struct Port {
    uint32_t nodeId = 0;
    bool output = false;
  };

  std::string appName;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  // Sequence of the last pw_core_sync; onCoreDone ends the wait only for a done event that carries
  // it.
  int pendingSync = -1;
  bool synced = false;

  // Loop lock.
  std::map<uint32_t, std::unique_ptr<Node>> nodes;  // by global id
  std::map<uint32_t, Port> ports;                   // by global id
  std::map<uint32_t, std::string> clientApps;       // by global id
  std::vector<uint64_t> order;                      // announced servers' keys in order of appearance
  std::vector<std::pair<int, Observer>> observers;
  int nextToken = 1;
  // Receivers that started successfully; nodeRemoved and tryLinks walk this list, and each
  // receiver removes itself in its destructor.
  std::vector<PipeWireReceiver*> receivers;
  // Set on a broken pipe to the daemon; once it is set, roundtrip reports failure and the log line
  // is not repeated.
  bool disconnectLogged = false;

  ~Impl();
  void lock() const { pw_thread_loop_lock(loop); }
  void unlock() const { pw_thread_loop_unlock(loop); }
  void notify(DirectoryEvent event, const SharedServerInfo& info) {
    // A copy: an observer may add or remove observers.
    const auto list = observers;
    for (const auto& [token, observer] : list) {
      const bool stillThere = std::any_of(observers.begin(), observers.end(),
                                          [token = token](const auto& o) { return o.first == token; });
      if (stillThere) observer(event, info);
    }
  }
  // A linear search by key, because callers hold SharedServerInfo keys; it can also find nodes
  // that are not announced yet.
  Node* nodeByKey(uint64_t key) {
    for (auto& [id, node] : nodes)
      if (node->info.key == key) return node.get();
    return nullptr;
  }
  void nodeInfoChanged(Node& node, const spa_dict* props);
  void nodeRemoved(uint32_t id);
  void tryLinks();
  bool roundtrip();
};

// ---- publisher ------------------------------------------------------------------------------

class PipeWirePublisher final : public SharedFramePublisher {
 public:
  PipeWirePublisher(std::shared_ptr<PipeWireSharing::Impl> impl, std::string name, std::string uuid)
      : impl_(std::move(impl)), name_(std::move(name)), uuid_(std::move(uuid)) {}
  // Destroys the wake source and the stream under the loop lock, so the loop thread cannot be
  // inside onWake or onProcess for this object while they go.
  ~PipeWirePublisher() override {
    impl_->lock();
    if (wake_) pw_loop_destroy_source(pw_thread_loop_get_loop(impl_->loop), wake_);
    if (stream_) pw_stream_destroy(stream_);
    impl_->unlock();
  }

  // Creates an output stream named from the uuid and tags it with the name, app and uuid keys that
  // nodeInfoChanged reads. It connects as driver, offering 640x360 until a frame or setFrameSize
  // gives the real size.
  bool start() {
    impl_->lock();
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source",
                                             PW_KEY_MEDIA_CLASS, "Video/Source", nullptr);
    pw_properties_set(props, PW_KEY_NODE_NAME, ("tolvane." + uuid_).c_str());
    pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, name_.c_str());
    pw_properties_set(props, PipeWireSharing::kNameKey, name_.c_str());
    pw_properties_set(props, PipeWireSharing::kAppKey, impl_->appName.c_str());
    pw_properties_set(props, PipeWireSharing::kUuidKey, uuid_.c_str());
    stream_ = pw_stream_new(impl_->core, name_.c_str(), props);
    bool ok = stream_ != nullptr;
    if (ok) {
      // One static events table serves every publisher; this is passed as the callback data.
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &PipeWirePublisher::onStateChanged;
        e.param_changed = &PipeWirePublisher::onParamChanged;
        e.process = &PipeWirePublisher::onProcess;
        return e;
      }();
      pw_stream_add_listener(stream_, &listener_, &events, this);
      // Lets other threads wake the loop: sendFrame and setFrameSize signal it, and onWake then
      // runs on the loop thread.
      wake_ = pw_loop_add_event(pw_thread_loop_get_loop(impl_->loop), &PipeWirePublisher::onWake, this);
      uint8_t storage[512];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
      const spa_pod* params[1] = {buildFixedFormat(&b, announcedWidth_, announcedHeight_)};
      // As driver, the stream processes only when onWake triggers it; MAP_BUFFERS makes d.data
      // point at the buffer memory.
      const int res = pw_stream_connect(
          stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
      // On failure the stream is still kept, and the destructor destroys it when publish() drops
      // the publisher.
      if (res < 0) {
        LogFormat("Frame sharing: the server \"%s\" could not be announced (%s)", name_.c_str(), spa_strerror(res));
        ok = false;
      }
    }
    impl_->unlock();
    // No round trip to the daemon here: servers are made on the render queue, which must not
    // wait for it. The directory announces the server a moment later.
    return ok;
  }

  std::string name() const override {
    std::lock_guard lock(mutex_);
    return name_;
  }
  std::string uuid() const override { return uuid_; }

  void setName(const std::string& name) override {
    {
      // name_ is updated under mutex_ first, and the daemon properties are updated afterwards
      // under the loop lock, so the two locks are never held at once.
      std::lock_guard lock(mutex_);
      if (name == name_) return;
      name_ = name;
    }
    impl_->lock();
    spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_NODE_DESCRIPTION, name.c_str()),
                             SPA_DICT_ITEM_INIT(PipeWireSharing::kNameKey, name.c_str())};
    spa_dict dict = SPA_DICT_INIT(items, 2);
    pw_stream_update_properties(stream_, &dict);
    impl_->unlock();
  }

  // True only while the last state callback reported STREAMING.
  bool hasReceivers() const override { return streaming_.load(); }

  // The wanted size is always recorded, but pixels are copied only while streaming. The wake is
  // signalled either way, so a new size still gets announced before anyone watches.
  bool sendFrame(const uint8_t* rgba, int32_t width, int32_t height, bool bottomUp) override {
    if (!rgba || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    const bool receivers = streaming_.load();
    {
      std::lock_guard lock(mutex_);
      const size_t rowBytes = static_cast<size_t>(width) * 4;
      wantedWidth_ = width;
      wantedHeight_ = height;
      if (receivers) {
        staged_.resize(rowBytes * static_cast<size_t>(height));
        for (int32_t row = 0; row < height; ++row) {
          // Flips bottom-up input so that staged_ always holds the top row first.
          const int32_t from = bottomUp ? height - 1 - row : row;
          std::memcpy(staged_.data() + rowBytes * static_cast<size_t>(row),
                      rgba + rowBytes * static_cast<size_t>(from), rowBytes);
        }
        stagedWidth_ = width;
        stagedHeight_ = height;
        stagedNs_ = steadyNowNs();
        ++stagedSequence_;
      }
    }
    // Signalled without the loop lock. onWake then re-offers the size if it changed and triggers
    // processing.
    pw_loop_signal_event(pw_thread_loop_get_loop(impl_->loop), wake_);
    return receivers;
  }

  // Lets the caller announce a size before any frame exists; the loop is woken only when the size
  // differs from the last wanted one.
  void setFrameSize(int32_t width, int32_t height) override {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return;
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      changed = width != wantedWidth_ || height != wantedHeight_;
      wantedWidth_ = width;
      wantedHeight_ = height;
    }
    if (changed) pw_loop_signal_event(pw_thread_loop_get_loop(impl_->loop), wake_);
  }

 private:
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PipeWirePublisher*>(data);
    // Written on the loop thread and read by sending threads, hence atomic.
    self->streaming_.store(state == PW_STREAM_STATE_STREAMING);
  }

  // Runs on the loop thread once a format is agreed. The accepted size becomes
  // formatWidth_/formatHeight_, which staged frames must match in onProcess, and the buffers are
  // sized to it.
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWirePublisher*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    auto info = parseRgbaFormat(param);
    if (!info) return;
    self->formatWidth_ = static_cast<int32_t>(info->size.width);
    self->formatHeight_ = static_cast<int32_t>(info->size.height);
    updateBufferParams(self->stream_, self->formatWidth_, self->formatHeight_);
  }

  // Loop thread: a new frame or a new size.
  static void onWake(void* data, uint64_t) {
    auto* self = static_cast<PipeWirePublisher*>(data);
    int32_t width = 0;
    int32_t height = 0;
    {
      std::lock_guard lock(self->mutex_);
      width = self->wantedWidth_;
      height = self->wantedHeight_;
    }
    // A new fixed format is offered only when the wanted size differs from the last offer. A first
    // 1920x1080 frame, for example, replaces the 640x360 offer, and its pixels wait in onProcess
    // until onParamChanged sets the new format.
    if (width > 0 && height > 0 && (width != self->announcedWidth_ || height != self->announcedHeight_)) {
      self->announcedWidth_ = width;
      self->announcedHeight_ = height;
      uint8_t storage[512];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
      const spa_pod* params[1] = {buildFixedFormat(&b, width, height)};
      pw_stream_update_params(self->stream_, params, 1);
    }
    // Processing is triggered here only while this stream drives its graph; otherwise the graph's
    // own cycle calls onProcess.
    if (pw_stream_is_driving(self->stream_)) pw_stream_trigger_process(self->stream_);
  }

  // Fills one buffer with the staged frame. If the staged frame does not match the agreed format,
  // the buffer is still queued, with chunk size 0, which receivers skip as too small.
  static void onProcess(void* data) {
    auto* self = static_cast<PipeWirePublisher*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (!buffer) return;
    spa_buffer* buf = buffer->buffer;
    spa_data& d = buf->datas[0];
    d.chunk->offset = 0;
    d.chunk->size = 0;
    d.chunk->stride = self->formatWidth_ * 4;
    {
      std::lock_guard lock(self->mutex_);
      const size_t bytes = static_cast<size_t>(self->formatWidth_) * 4 * static_cast<size_t>(self->formatHeight_);
      // A frame of another size than the one negotiated waits for the new format.
      if (d.data && self->stagedWidth_ == self->formatWidth_ && self->stagedHeight_ == self->formatHeight_ &&
          self->staged_.size() == bytes && d.maxsize >= bytes) {
        std::memcpy(d.data, self->staged_.data(), bytes);
        d.chunk->size = static_cast<uint32_t>(bytes);
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
          // pts is the steady-clock time taken in sendFrame, and seq is the staged count;
          // receivers expose them as sentNs and sentSequence.
          header->pts = self->stagedNs_;
          header->flags = 0;
          header->seq = self->stagedSequence_;
          header->dts_offset = 0;
        }
      }
    }
    pw_stream_queue_buffer(self->stream_, buffer);
  }

  std::shared_ptr<PipeWireSharing::Impl> impl_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  spa_source* wake_ = nullptr;
  std::atomic<bool> streaming_{false};
  // Loop thread.
  int32_t announcedWidth_ = 640;
  // Together with announcedWidth_, the size last offered; it starts at 640x360, the same as
  // buildAnyFormat's default.
  int32_t announcedHeight_ = 360;
  // Size from the agreed format; it stays 0 until onParamChanged, so no pixels go out before then.
  int32_t formatWidth_ = 0;
  int32_t formatHeight_ = 0;
  // mutex_.
  mutable std::mutex mutex_;
  std::string name_;
  const std::string uuid_;
  // Last size given to sendFrame or setFrameSize; onWake compares it with the announced size.
  int32_t wantedWidth_ = 0;
  int32_t wantedHeight_ = 0;
  std::vector<uint8_t> staged_;
  int32_t stagedWidth_ = 0;
  int32_t stagedHeight_ = 0;
  int64_t stagedNs_ = 0;
  // Counts staged frames and travels to receivers as the header seq.
  uint64_t stagedSequence_ = 0;
};

// ---- receiver -------------------------------------------------------------------------------

class PipeWireReceiver final : public SharedFrameReceiver {
 public:
  PipeWireReceiver(std::shared_ptr<PipeWireSharing::Impl> impl, uint64_t serverKey)
      : impl_(std::move(impl)), serverKey_(serverKey) {}
  // Unregisters first, under the loop lock, so nodeRemoved and tryLinks can no longer reach this
  // receiver, and then drops the link and the stream.
  ~PipeWireReceiver() override {
    impl_->lock();
    auto& list = impl_->receivers;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (link_) pw_proxy_destroy(link_);
    if (stream_) pw_stream_destroy(stream_);
    impl_->unlock();
  }

  // Loop lock held.
  bool start() {
    // Called by receive() with the loop lock held. The stream connects without the autoconnect
    // flag, so its only connection to the server is the link tryLink creates.
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, "tolvane.receiver",
                                             nullptr);
    stream_ = pw_stream_new(impl_->core, "tolvane receiver", props);
    if (!stream_) return false;
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireReceiver::onStateChanged;
      e.param_changed = &PipeWireReceiver::onParamChanged;
      e.process = &PipeWireReceiver::onProcess;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[1] = {buildAnyFormat(&b)};
    const int res = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
    if (res < 0) {
      LogFormat("Frame sharing: a receiver could not connect (%s)", spa_strerror(res));
      return false;
    }
    // Registered only after a successful connect; on failure receive() drops the receiver, and its
    // destructor finds nothing to remove.
    impl_->receivers.push_back(this);
    // Valid from here until the server goes away: the link follows as soon as both ports exist.
    valid_.store(true);
    return true;
  }

  bool isValid() const override { return valid_.load(); }

  // Copies under mutex_ because onProcess writes frame_ on the loop thread. sequence counts frames
  // received here, while sentSequence is the server's count.
  bool newFrame(uint64_t after, SharedFrame& out) const override {
    std::lock_guard lock(mutex_);
    if (frame_.sequence <= after || frame_.rgba.empty()) return false;
    out.width = frame_.width;
    out.height = frame_.height;
    out.sequence = frame_.sequence;
    out.sentSequence = frame_.sentSequence;
    out.sentNs = frame_.sentNs;
    out.receivedNs = frame_.receivedNs;
    out.rgba.assign(frame_.rgba.begin(), frame_.rgba.end());
    return true;
  }

  // Loop lock held: links to the server once both ports exist.
  void tryLink() {
    // Called from state changes, new ports and newly announced nodes. It returns quietly until the
    // own node id, the server node and an output and input port are all known, and it never
    // retries after a failed create.
    if (link_ || linkFailed_ || !stream_) return;
    const uint32_t ownNode = pw_stream_get_node_id(stream_);
    auto* server = impl_->nodeByKey(serverKey_);
    if (ownNode == SPA_ID_INVALID || !server) return;
    uint32_t outPort = SPA_ID_INVALID;
    uint32_t inPort = SPA_ID_INVALID;
    for (const auto& [id, port] : impl_->ports) {
      // Takes the first matching port of each side in global id order.
      if (port.nodeId == server->id && port.output && outPort == SPA_ID_INVALID) outPort = id;
      if (port.nodeId == ownNode && !port.output && inPort == SPA_ID_INVALID) inPort = id;
    }
    if (outPort == SPA_ID_INVALID || inPort == SPA_ID_INVALID) return;
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", server->id);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", ownNode);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
    // Without lingering, the link does not outlive this client.
    pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
    link_ = static_cast<pw_proxy*>(pw_core_create_object(impl_->core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                         PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (!link_) {
      linkFailed_ = true;
      LogFormat("Frame sharing: no link to the server \"%s\" could be made", server->info.name.c_str());
      return;
    }
    valid_.store(true);
  }

  // Loop lock held: the server went away.
  void serverGone(uint64_t key) {
    // nodeRemoved calls this on every receiver; only the receiver of that key drops its link and
    // turns invalid.
    if (key != serverKey_) return;
    valid_.store(false);
    if (link_) {
      pw_proxy_destroy(link_);
      link_ = nullptr;
    }
  }

 private:
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireReceiver*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      LogFormat("Frame sharing: a receiver failed (%s)", error ? error : "no reason given");
      self->valid_.store(false);
      return;
    }
    // Linking is retried on these states as well as on registry events, since either may come
    // last.
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) self->tryLink();
  }

  // A rejected format leaves width_ and height_ unchanged and skips updateBufferParams.
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireReceiver*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    auto info = parseRgbaFormat(param);
    if (!info) {
      logLine("Frame sharing: a server offered a format other than RGBA; its frames are dropped");
      return;
    }
    self->width_ = static_cast<int32_t>(info->size.width);
    self->height_ = static_cast<int32_t>(info->size.height);
    updateBufferParams(self->stream_, self->width_, self->height_);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<PipeWireReceiver*>(data);
    pw_buffer* newest = nullptr;
    // Only the newest buffer counts; older ones go straight back.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
      if (newest) pw_stream_queue_buffer(self->stream_, newest);
      newest = b;
    }
    if (!newest) return;
    spa_buffer* buf = newest->buffer;
    const spa_data& d = buf->datas[0];
    const int32_t width = self->width_;
    const int32_t height = self->height_;
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    // A zero stride in the chunk falls back to tightly packed rows.
    const size_t stride = d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : rowBytes;
    const size_t offset = d.chunk->offset;
    // Every row but the last needs a full stride, and the last needs only rowBytes: width 4,
    // height 2 and stride 32 need 32 + 16 = 48 bytes.
    const size_t needed = stride * static_cast<size_t>(height > 0 ? height - 1 : 0) + rowBytes;
    // A buffer that is unmapped, too short, or that arrives before any format was set goes back
    // without touching frame_.
    if (d.data && width > 0 && height > 0 && stride >= rowBytes && d.chunk->size >= needed &&
        offset + needed <= d.maxsize) {
      const auto* header =
          static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
      std::lock_guard lock(self->mutex_);
      self->frame_.width = width;
      self->frame_.height = height;
      self->frame_.rgba.resize(rowBytes * static_cast<size_t>(height));
      const auto* src = static_cast<const uint8_t*>(d.data) + offset;
      for (int32_t row = 0; row < height; ++row)
        std::memcpy(self->frame_.rgba.data() + rowBytes * static_cast<size_t>(row),
                    src + stride * static_cast<size_t>(row), rowBytes);
      // Without the header meta, the sent time and sequence read 0.
      self->frame_.sentNs = header ? header->pts : 0;
      self->frame_.sentSequence = header ? header->seq : 0;
      self->frame_.receivedNs = steadyNowNs();
      // Counts frames received here; newFrame compares it with the caller's last value.
      ++self->frame_.sequence;
    }
    pw_stream_queue_buffer(self->stream_, newest);
  }

  std::shared_ptr<PipeWireSharing::Impl> impl_;
  const uint64_t serverKey_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  pw_proxy* link_ = nullptr;
  // Set once link creation fails; tryLink never tries again after that.
  bool linkFailed_ = false;
  // Read from any thread; written by start, tryLink, serverGone and the error state.
  std::atomic<bool> valid_{false};
  // Loop thread.
  int32_t width_ = 0;
  int32_t height_ = 0;
  mutable std::mutex mutex_;
  SharedFrame frame_;
};

// ---- directory ------------------------------------------------------------------------------

namespace {

// Only an info change that includes properties reaches nodeInfoChanged.
void onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<PipeWireSharing::Impl::Node*>(data);
  if (info && (info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) node->impl->nodeInfoChanged(*node, info->props);
}

const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = &onNodeInfo;
  return e;
}();

// Registry callback on the loop thread. Ports are recorded with their node and direction and may
// complete a pending link. Clients are recorded by app name for nodes that lack the app key, and
// nodes are bound so their full properties arrive through onNodeInfo.
void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* impl = static_cast<PipeWireSharing::Impl*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    const std::string nodeId = lookup(props, PW_KEY_NODE_ID);
    if (nodeId.empty()) return;
    impl->ports[id] = {static_cast<uint32_t>(std::strtoul(nodeId.c_str(), nullptr, 10)),
                       lookup(props, PW_KEY_PORT_DIRECTION) == "out"};
    impl->tryLinks();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    impl->clientApps[id] = lookup(props, PW_KEY_APP_NAME);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const std::string mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
    // A node whose registry props give no media class is still bound, and nodeInfoChanged decides
    // from its full properties.
    if (!mediaClass.empty() && mediaClass != "Video/Source") return;
    auto node = std::make_unique<PipeWireSharing::Impl::Node>();
    node->id = id;
    node->impl = impl;
    // Without a serial the key falls back to 2^40 plus the global id: id 57 gives 1099511627833.
    node->info.key = std::strtoull(lookup(props, PW_KEY_OBJECT_SERIAL).c_str(), nullptr, 10);
    if (node->info.key == 0) node->info.key = (uint64_t{1} << 40) + id;
    const std::string client = lookup(props, PW_KEY_CLIENT_ID);
    if (!client.empty()) node->clientId = static_cast<uint32_t>(std::strtoul(client.c_str(), nullptr, 10));
    node->proxy = static_cast<pw_proxy*>(pw_registry_bind(impl->registry, id, type, PW_VERSION_NODE, 0));
    // If binding fails, the node is dropped and never announced.
    if (!node->proxy) return;
    pw_proxy_add_object_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
    impl->nodes[id] = std::move(node);
  }
}

// The same id is erased from ports, clientApps and nodes, whichever of them holds it.
void onGlobalRemove(void* data, uint32_t id) {
  auto* impl = static_cast<PipeWireSharing::Impl*>(data);
  impl->ports.erase(id);
  impl->clientApps.erase(id);
  impl->nodeRemoved(id);
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = &onGlobal;
  e.global_remove = &onGlobalRemove;
  return e;
}();

// Only the answer to the latest sync ends roundtrip's wait.
void onCoreDone(void* data, uint32_t id, int seq) {
  auto* impl = static_cast<PipeWireSharing::Impl*>(data);
  if (id == PW_ID_CORE && seq == impl->pendingSync) {
    impl->synced = true;
    pw_thread_loop_signal(impl->loop, false);
  }
}

// A broken pipe on the core ends any roundtrip wait; disconnectLogged both limits the log to one
// line and makes roundtrip fail.
void onCoreError(void* data, uint32_t id, int, int res, const char*) {
  auto* impl = static_cast<PipeWireSharing::Impl*>(data);
  if (id == PW_ID_CORE && res == -EPIPE) {
    if (!impl->disconnectLogged) logLine("Frame sharing: the PipeWire daemon went away; sharing stops");
    impl->disconnectLogged = true;
    impl->synced = true;
    pw_thread_loop_signal(impl->loop, false);
  }
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = &onCoreDone;
  e.error = &onCoreError;
  return e;
}();

}  // namespace

// The name comes from the backend's name key, else the description, else the node name. The app
// comes from the app key, else the owning client's app name, and the uuid from the uuid key, else
// "pw-" plus the key. The first call announces the node and retries links, and later calls send an
// update only when name, app or uuid changed.
void PipeWireSharing::Impl::nodeInfoChanged(Node& node, const spa_dict* props) {
  const std::string mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
  // A node whose full properties are not Video/Source stays bound but is never announced.
  if (mediaClass != "Video/Source") return;
  SharedServerInfo info = node.info;
  info.name = lookup(props, kNameKey);
  if (info.name.empty()) info.name = lookup(props, PW_KEY_NODE_DESCRIPTION);
  if (info.name.empty()) info.name = lookup(props, PW_KEY_NODE_NAME);
  info.appName = lookup(props, kAppKey);
  if (info.appName.empty()) {
    auto client = clientApps.find(node.clientId);
    if (client != clientApps.end()) info.appName = client->second;
  }
  info.uuid = lookup(props, kUuidKey);
  if (info.uuid.empty()) info.uuid = stringFormat("pw-%llu", static_cast<unsigned long long>(node.info.key));
  if (!node.announced) {
    node.announced = true;
    node.info = info;
    order.push_back(info.key);
    notify(DirectoryEvent::kAnnounce, info);
    tryLinks();
    return;
  }
  if (info.name == node.info.name && info.appName == node.info.appName && info.uuid == node.info.uuid) return;
  node.info = info;
  notify(DirectoryEvent::kUpdate, info);
}

// The proxy is unhooked and destroyed before anything else, and an unannounced node vanishes
// without an event. Receivers of its key drop their link before observers see kRetire.
void PipeWireSharing::Impl::nodeRemoved(uint32_t id) {
  auto it = nodes.find(id);
  if (it == nodes.end()) return;
  std::unique_ptr<Node> node = std::move(it->second);
  nodes.erase(it);
  spa_hook_remove(&node->listener);
  pw_proxy_destroy(node->proxy);
  if (!node->announced) return;
  order.erase(std::remove(order.begin(), order.end(), node->info.key), order.end());
  for (auto* receiver : receivers) receiver->serverGone(node->info.key);
  notify(DirectoryEvent::kRetire, node->info);
}

// Gives every started receiver a chance to link; each tryLink returns at once when it is already
// linked or still missing a piece.
void PipeWireSharing::Impl::tryLinks() {
  const auto list = receivers;
  for (auto* receiver : list) receiver->tryLink();
}

bool PipeWireSharing::Impl::roundtrip() {
  // Two rounds: the first brings the globals, the second the info of the nodes bound in the first.
  for (int round = 0; round < 2; ++round) {
    lock();
    synced = false;
    // Each sync carries the previous sequence; the wait releases the loop lock, so the loop thread
    // can deliver the callbacks.
    pendingSync = pw_core_sync(core, PW_ID_CORE, pendingSync);
    while (!synced) pw_thread_loop_wait(loop);
    const bool ok = !disconnectLogged;
    unlock();
    if (!ok) return false;
  }
  return true;
}

// Stops the loop thread first, so no callback runs while node proxies, the registry, the core and
// the context are torn down in that order.
PipeWireSharing::Impl::~Impl() {
  if (loop) pw_thread_loop_stop(loop);
  for (auto& [id, node] : nodes) {
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
  }
  nodes.clear();
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
  }
  if (context) pw_context_destroy(context);
  if (loop) pw_thread_loop_destroy(loop);
}

// PipeWire is initialised once per process. The loop, context, core and registry listener are set
// up before the loop thread starts, so the first globals reach the listener. Each failure returns
// nullptr, with a reason in whyNot when it is given, and Impl's destructor releases whatever was
// made.
std::shared_ptr<PipeWireSharing> PipeWireSharing::connect(const std::string& appName, std::string* whyNot) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
  auto impl = std::make_shared<Impl>();
  impl->appName = appName;
  impl->loop = pw_thread_loop_new("PipeWire sharing", nullptr);
  if (!impl->loop) {
    if (whyNot) *whyNot = "no PipeWire loop could be made";
    return nullptr;
  }
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (!impl->context) {
    if (whyNot) *whyNot = "no PipeWire context could be made";
    return nullptr;
  }
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, appName.c_str(), nullptr);
  impl->core = pw_context_connect(impl->context, props, 0);
  if (!impl->core) {
    if (whyNot) *whyNot = stringFormat("no PipeWire daemon answers (%s)", std::strerror(errno));
    return nullptr;
  }
  pw_core_add_listener(impl->core, &impl->coreListener, &kCoreEvents, impl.get());
  impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(impl->registry, &impl->registryListener, &kRegistryEvents, impl.get());
  if (pw_thread_loop_start(impl->loop) < 0) {
    if (whyNot) *whyNot = "the PipeWire thread could not start";
    return nullptr;
  }
  if (!impl->roundtrip()) {
    if (whyNot) *whyNot = "the PipeWire daemon hung up";
    return nullptr;
  }
  // Each publisher and receiver also holds the Impl, so it stays alive as long as any of them
  // exists.
  return std::shared_ptr<PipeWireSharing>(new PipeWireSharing(std::move(impl)));
}

PipeWireSharing::PipeWireSharing(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWireSharing::~PipeWireSharing() = default;

// Walks order rather than nodes, so servers come out in the order they appeared and not in global
// id order.
std::vector<SharedServerInfo> PipeWireSharing::servers() const {
  std::vector<SharedServerInfo> list;
  impl_->lock();
  for (uint64_t key : impl_->order)
    if (auto* node = impl_->nodeByKey(key)) list.push_back(node->info);
  impl_->unlock();
  return list;
}

int PipeWireSharing::addObserver(Observer observer) {
  impl_->lock();
  const int token = impl_->nextToken++;
  impl_->observers.emplace_back(token, std::move(observer));
  impl_->unlock();
  return token;
}

void PipeWireSharing::removeObserver(int token) {
  impl_->lock();
  auto& list = impl_->observers;
  list.erase(std::remove_if(list.begin(), list.end(), [token](const auto& o) { return o.first == token; }),
             list.end());
  impl_->unlock();
}

// No announce happens here: the directory reports this server once its node and properties come
// back from the daemon, and an empty uuid gets a fresh one.
std::unique_ptr<SharedFramePublisher> PipeWireSharing::publish(const std::string& name, const std::string& uuid) {
  auto publisher = std::make_unique<PipeWirePublisher>(impl_, name, uuid.empty() ? makeServerUuid() : uuid);
  if (!publisher->start()) return nullptr;
  return publisher;
}

// Only a node the directory knows can be received; the lock held here is the one start() requires.
std::unique_ptr<SharedFrameReceiver> PipeWireSharing::receive(const SharedServerInfo& server) {
  impl_->lock();
  std::unique_ptr<PipeWireReceiver> receiver;
  if (impl_->nodeByKey(server.key)) {
    receiver = std::make_unique<PipeWireReceiver>(impl_, server.key);
    if (!receiver->start()) receiver.reset();
  }
  impl_->unlock();
  return receiver;
}

std::string PipeWireSharing::appName() const { return impl_->appName; }

}  // namespace tolvane
