#include "engine/sources/MovieDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/platform/SerialQueue.h"
#include "engine/sources/PictureConverter.h"

namespace tolvane {
namespace {

// Packets a decoder may need beyond the sample's own before its picture comes out (B-frame
// reordering); frame threads add one each.
constexpr int64_t kReorderSlack = 32;

// ---- Where packet bytes come from ----------------------------------------------------------

class SampleReader {
 public:
  virtual ~SampleReader() = default;
  virtual bool read(int64_t pos, int32_t size, uint8_t* out) = 0;
};

// Reads the index's own file (the descriptor the load checked) at each sample's position.
class FileSampleReader final : public SampleReader {
 public:
  explicit FileSampleReader(std::shared_ptr<const MediaFile> file) : file_(std::move(file)) {}
  bool read(int64_t pos, int32_t size, uint8_t* out) override {
    return size >= 0 && file_->readExactlyAt(pos, out, static_cast<size_t>(size));
  }

 private:
  std::shared_ptr<const MediaFile> file_;
};

class MemorySampleReader final : public SampleReader {
 public:
  explicit MemorySampleReader(MovieBytes bytes) : bytes_(std::move(bytes)) {}
  bool read(int64_t pos, int32_t size, uint8_t* out) override {
    if (pos < 0 || size < 0 || static_cast<uint64_t>(pos) + static_cast<uint64_t>(size) > bytes_->size()) return false;
    std::memcpy(out, bytes_->data() + pos, static_cast<size_t>(size));
    return true;
  }

 private:
  MovieBytes bytes_;
};

// ---- Packet feeds: packets in decode order from a chosen packet on --------------------------

class PacketFeed {
 public:
  virtual ~PacketFeed() = default;
  // The next next() delivers packet k.
  virtual bool seek(uint32_t k) = 0;
  // Fills pkt with the next packet; its index, or -1 at the end, -2 on a read error.
  virtual int64_t next(AVPacket* pkt) = 0;
};

class DirectFeed final : public PacketFeed {
 public:
  DirectFeed(const MovieIndex& index, std::unique_ptr<SampleReader> reader) : index_(index), reader_(std::move(reader)) {}
  bool seek(uint32_t k) override {
    next_ = k;
    return true;
  }
  int64_t next(AVPacket* pkt) override {
    if (next_ >= index_.packets.size()) return -1;
    const IndexedPacket& p = index_.packets[next_];
    if (av_new_packet(pkt, p.size) < 0) return -2;
    if (!reader_->read(p.pos, p.size, pkt->data)) {
      av_packet_unref(pkt);
      return -2;
    }
    pkt->pts = p.pts == IndexedPacket::kNoTime ? AV_NOPTS_VALUE : p.pts;
    pkt->dts = p.dts == IndexedPacket::kNoTime ? AV_NOPTS_VALUE : p.dts;
    pkt->flags = (p.keyframe ? AV_PKT_FLAG_KEY : 0) | (p.discard ? AV_PKT_FLAG_DISCARD : 0);
    pkt->stream_index = index_.streamIndex;
    return next_++;
  }

 private:
  const MovieIndex& index_;
  std::unique_ptr<SampleReader> reader_;
  uint32_t next_ = 0;
};

// Reads through the demuxer, for containers whose samples are not stored whole at (pos, size).
class DemuxFeed final : public PacketFeed {
 public:
  static std::unique_ptr<DemuxFeed> open(const MovieIndex& index, MovieBytes bytes) {
    std::unique_ptr<DemuxFeed> feed(new DemuxFeed(index, std::move(bytes)));
    if (!feed->reopen()) return nullptr;
    return feed;
  }
  ~DemuxFeed() override { close(); }

  bool seek(uint32_t k) override {
    pending_.reset();
    if (k >= index_.packets.size()) {
      current_ = k;
      return true;
    }
    const IndexedPacket& target = index_.packets[k];
    int64_t ts = target.dts != IndexedPacket::kNoTime ? target.dts : target.pts;
    if (k > 0 && ts != IndexedPacket::kNoTime &&
        av_seek_frame(format_.get(), index_.streamIndex, ts, AVSEEK_FLAG_BACKWARD) >= 0) {
      PacketPtr pkt(av_packet_alloc());
      if (readVideo(pkt.get()) >= 0) {
        int64_t at = locate(pkt.get(), k);
        if (at >= 0 && at <= k) {
          current_ = static_cast<uint32_t>(at);
          pending_ = std::move(pkt);
          return skipTo(k);
        }
      }
    }
    // The demuxer landed after the packet or cannot seek: start over from the top.
    if (!reopen()) return false;
    current_ = 0;
    return skipTo(k);
  }

  int64_t next(AVPacket* pkt) override {
    if (pending_) {
      av_packet_move_ref(pkt, pending_.get());
      pending_.reset();
    } else {
      int rc = readVideo(pkt);
      if (rc == AVERROR_EOF) return -1;
      if (rc < 0) return -2;
    }
    if (current_ < index_.packets.size()) {
      pkt->flags |= index_.packets[current_].discard ? AV_PKT_FLAG_DISCARD : 0;
    }
    return current_++;
  }

 private:
  DemuxFeed(const MovieIndex& index, MovieBytes bytes) : index_(index), bytes_(std::move(bytes)) {}

  bool skipTo(uint32_t k) {
    PacketPtr pkt(av_packet_alloc());
    while (current_ < k) {
      int64_t at = next(pkt.get());
      av_packet_unref(pkt.get());
      if (at < 0) return false;
    }
    return true;
  }

  // The index of the packet just read, searched backwards from k; -1 when it is not there.
  int64_t locate(const AVPacket* pkt, uint32_t k) const {
    const int64_t lowest = k > 4096 ? k - 4096 : 0;
    for (int64_t i = k; i >= lowest; --i) {
      const IndexedPacket& p = index_.packets[static_cast<size_t>(i)];
      int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : (pkt->dts != AV_NOPTS_VALUE ? pkt->dts : IndexedPacket::kNoTime);
      if (p.size == pkt->size && p.pts == pts) return i;
    }
    return -1;
  }

  int readVideo(AVPacket* pkt) {
    for (;;) {
      int rc = av_read_frame(format_.get(), pkt);
      if (rc < 0) return rc;
      if (pkt->stream_index == index_.streamIndex) return 0;
      av_packet_unref(pkt);
    }
  }

  bool reopen() {
    close();
    std::string error;
    format_ = bytes_ ? openMovieFormat(bytes_, index_.path, &error) : openMovieFormat(index_.file, &error);
    if (!format_ || index_.streamIndex >= static_cast<int>(format_->nb_streams)) {
      LogFormat("movie decoder: cannot open %s: %s", index_.path.c_str(), error.c_str());
      close();
      return false;
    }
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (static_cast<int>(i) != index_.streamIndex) format_->streams[i]->discard = AVDISCARD_ALL;
    return true;
  }

  void close() {
    format_.reset();
    pending_.reset();
  }

  const MovieIndex& index_;
  MovieBytes bytes_;
  FormatPtr format_;  // over the index's file or the bytes, owns its reading context
  PacketPtr pending_;
  uint32_t current_ = 0;
};

int allCoresButOne() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1); }

}  // namespace

// ---- The decoder ---------------------------------------------------------------------------

class MovieDecoder::Impl {
 public:
  Impl(const MovieIndex& index, const MovieDecoderOptions& options, std::string label)
      : index_(index),
        options_(options),
        label_(std::move(label)),
        converter_(options.convertThreads, options.pixelFormat),
        // At most one decode ahead runs, and one more waits when a request let the running one go.
        aheadQueue_(options.mode == DecodeMode::kSingleSample
                        ? std::make_unique<SerialQueue>("DecodeAheadQueue-" + label_, 2)
                        : nullptr) {}

  bool openCodec() {
    codec_ = openContext(label_.c_str());
    if (!codec_) return false;
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    return packet_ && frame_;
  }

  // A codec context for the track; nullptr on failure, logged with the label when one is given.
  CodecContextPtr openContext(const char* logLabel) const {
    const AVCodecParameters* par = index_.codecParameters();
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
      if (logLabel) LogFormat("%s: no decoder for codec %s", logLabel, avcodec_get_name(par->codec_id));
      return nullptr;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), par) < 0) return nullptr;
    context->pkt_timebase = AVRational{index_.timeBaseNum, index_.timeBaseDen};
    // Slice threads, like the conversion's, leave a core to the render queue (see prepare()).
    context->thread_count = options_.threads > 0 || options_.mode == DecodeMode::kContinuous ? options_.threads
                                                                                             : allCoresButOne();
    context->thread_type = options_.mode == DecodeMode::kContinuous ? (FF_THREAD_FRAME | FF_THREAD_SLICE) : FF_THREAD_SLICE;
    int rc = avcodec_open2(context.get(), codec, nullptr);
    if (rc < 0) {
      if (logLabel)
        LogFormat("%s: cannot open the %s decoder: %s", logLabel, codec->name, ffmpegErrorText(rc).c_str());
      return nullptr;
    }
    return context;
  }

  bool setSource(MovieBytes bytes) {
    feed_.reset();
    if (index_.directReadable) {
      std::unique_ptr<SampleReader> reader;
      if (bytes)
        reader = std::make_unique<MemorySampleReader>(std::move(bytes));
      else if (index_.file)
        reader = std::make_unique<FileSampleReader>(index_.file);
      if (reader) feed_ = std::make_unique<DirectFeed>(index_, std::move(reader));
    } else {
      feed_ = DemuxFeed::open(index_, std::move(bytes));
    }
    started_ = false;
    dropAhead();
    return feed_ != nullptr;
  }

  std::shared_ptr<Picture> decode(uint32_t sampleIndex, int64_t timeLimitMs, bool planarPictures) {
    if (!feed_ || sampleIndex >= index_.samples.size()) return nullptr;
    timeLimitMs_ = timeLimitMs;
    planarPictures_ = planarPictures;
    std::shared_ptr<Picture> picture = options_.mode == DecodeMode::kSingleSample ? decodeSingle(sampleIndex)
                                                                                   : decodeContinuous(sampleIndex);
    if (picture) {
      picture->pts = index_.timeFromTicks(index_.samples[sampleIndex].pts);
      ++stats_.pictures;
    } else {
      ++stats_.failures;
    }
    return picture;
  }

  Stats stats_;

 private:
  enum class Outcome { kPicture, kMissed, kFailed };

  // ---- Single-sample decoding ahead: when a request is for the sample after the previous
  // request's, the next sample's packet is read and decoded on the decode-ahead queue, by a codec
  // context of its own, while the request converts its own picture; the request returns as soon as
  // its picture is converted. The next request, when it is for that sample, waits for that decode
  // (its own picture's) and takes it; any other request never waits for it: it decodes on the
  // main context and lets the decode ahead go (cancelled when it has not started).

  struct AheadDecode {
    uint32_t sample = 0;
    FramePtr frame;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool ok = false;
  };

  // One packet in, its picture out into frame; 0 or the error.
  static int decodePacket(AVCodecContext* codec, AVPacket* packet, AVFrame* frame) {
    int rc = avcodec_send_packet(codec, packet);
    av_packet_unref(packet);
    if (rc < 0) {
      avcodec_flush_buffers(codec);
      return rc;
    }
    rc = avcodec_receive_frame(codec, frame);
    if (rc == AVERROR(EAGAIN)) {
      // A decoder that holds its picture back is drained, so one packet still gives one picture.
      avcodec_send_packet(codec, nullptr);
      rc = avcodec_receive_frame(codec, frame);
      avcodec_flush_buffers(codec);
    }
    return rc;
  }

  // The picture decoded ahead for this sample, moved into frame_; true then. Waits only for a
  // decode of this very sample; any other decode ahead is let go.
  bool takeAhead(uint32_t sampleIndex) {
    std::shared_ptr<AheadDecode> job = std::move(ahead_);
    std::shared_ptr<WorkItem> item = std::move(aheadItem_);
    if (!job) return false;
    if (job->sample != sampleIndex) {
      item->cancel();
      return false;
    }
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done; });
    if (!job->ok) return false;  // this request decodes again and says what went wrong
    av_frame_move_ref(frame_.get(), job->frame.get());
    return true;
  }

  void dropAhead() {
    if (aheadItem_) aheadItem_->cancel();
    aheadItem_.reset();
    ahead_.reset();
  }

  // Reads sample sampleIndex's packet and queues its decode on the decode-ahead queue. Nothing
  // is logged on failure: the request for that sample, if it comes, decodes it itself.
  void startAhead(uint32_t sampleIndex) {
    if (!aheadQueue_) return;
    if (!aheadCodec_) {
      aheadCodec_ = openContext(nullptr);
      if (!aheadCodec_) {
        aheadQueue_.reset();  // no second context: no decoding ahead
        return;
      }
    }
    const IndexedSample& sample = index_.samples[sampleIndex];
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame || !feed_->seek(sample.packet) || feed_->next(packet.get()) != sample.packet) return;
    auto job = std::make_shared<AheadDecode>();
    job->sample = sampleIndex;
    job->frame = std::move(frame);
    std::shared_ptr<AVPacket> held(packet.release(), [](AVPacket* p) { av_packet_free(&p); });
    AVCodecContext* codec = aheadCodec_.get();  // used by the decode-ahead queue only from now on
    auto item = std::make_shared<WorkItem>([job, held, codec] {
      const bool ok = decodePacket(codec, held.get(), job->frame.get()) == 0;
      std::lock_guard lock(job->mutex);
      job->ok = ok;
      job->done = true;
      job->finished.notify_all();
    });
    if (!aheadQueue_->async(item)) return;
    ++stats_.packetsSent;
    ahead_ = std::move(job);
    aheadItem_ = std::move(item);
  }

  std::shared_ptr<Picture> decodeSingle(uint32_t sampleIndex) {
    const bool sequential = sampleIndex == nextSingle_;
    nextSingle_ = sampleIndex + 1;
    if (!takeAhead(sampleIndex) && !decodeSingleRaw(sampleIndex)) {
      nextSingle_ = UINT32_MAX;
      return nullptr;
    }
    if (sequential && sampleIndex + 1 < index_.samples.size()) startAhead(sampleIndex + 1);
    return takePicture();
  }

  // One packet in, its picture out into frame_.
  bool decodeSingleRaw(uint32_t sampleIndex) {
    const IndexedSample& sample = index_.samples[sampleIndex];
    if (!feed_->seek(sample.packet)) return fail(sampleIndex, "cannot read");
    int64_t at = feed_->next(packet_.get());
    if (at != sample.packet) {
      av_packet_unref(packet_.get());
      return fail(sampleIndex, "cannot read");
    }
    ++stats_.packetsSent;
    const int rc = decodePacket(codec_.get(), packet_.get(), frame_.get());
    if (rc < 0) return fail(sampleIndex, rc == AVERROR(EAGAIN) ? "no picture" : ffmpegErrorText(rc).c_str());
    return true;
  }

  // The frame threads go on decoding the pictures after this one while it is converted here, so
  // the conversion runs on the calling thread (handing it to the conversion queue measured slower).
  std::shared_ptr<Picture> decodeContinuous(uint32_t sampleIndex) {
    if (!decodeContinuousRaw(sampleIndex)) return nullptr;
    return takePicture();
  }

  // The picture of the frame in frame_, which is let go: the frame itself in a planar picture
  // when planar pictures are asked for and its format allows, converted on this thread otherwise.
  std::shared_ptr<Picture> takePicture() {
    std::shared_ptr<Picture> picture = planarPictures_ ? wrapPlanarFrame(frame_.get()) : nullptr;
    if (!picture) picture = converter_.convert(frame_.get());
    av_frame_unref(frame_.get());
    return picture;
  }

  // Decodes the sample into frame_.
  bool decodeContinuousRaw(uint32_t sampleIndex) {
    const IndexedSample& sample = index_.samples[sampleIndex];
    const uint32_t keyframe = index_.keyframeBefore(sampleIndex);
    const bool canContinue = started_ && !needsFlush_ && lastOutPts_ < sample.pts && nextPacket_ >= keyframe &&
                             static_cast<int64_t>(nextPacket_) <= static_cast<int64_t>(sample.packet) + slack();
    if (!canContinue && !restart(keyframe)) return fail(sampleIndex, "cannot read");
    const uint64_t deadlineNs = clock::systemNowNs() + static_cast<uint64_t>(std::max<int64_t>(timeLimitMs_, 0)) * 1'000'000;
    uint32_t from = keyframe;
    bool fresh = !canContinue;
    for (int attempt = 0; attempt < 3; ++attempt) {
      Outcome outcome = run(sample, deadlineNs);
      if (outcome == Outcome::kPicture) return true;
      if (outcome == Outcome::kFailed) return false;
      // Missed: the picture went by. After a continued decode the decoder was elsewhere: start
      // at the sample's keyframe. After a fresh start the sample depends on an earlier group of
      // pictures: start one keyframe earlier.
      if (fresh) {
        if (from == 0) break;
        from = earlierKeyframe(from);
      }
      if (!restart(from)) break;
      fresh = true;
    }
    return fail(sampleIndex, "the decoder never showed it");
  }

  // Feeds packets until the sample's picture comes out; it is left in frame_.
  Outcome run(const IndexedSample& sample, uint64_t deadlineNs) {
    const int64_t budget = static_cast<int64_t>(sample.packet) - static_cast<int64_t>(nextPacket_) + 1 + slack();
    int64_t sent = 0;
    for (;;) {
      int rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc == 0) {
        const int64_t pts = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) {
          av_frame_unref(frame_.get());
          continue;
        }
        lastOutPts_ = pts;
        if (pts == sample.pts) return Outcome::kPicture;
        av_frame_unref(frame_.get());
        if (pts > sample.pts) return Outcome::kMissed;
        continue;
      }
      if (rc == AVERROR_EOF) {
        needsFlush_ = true;
        return Outcome::kMissed;
      }
      if (rc != AVERROR(EAGAIN)) {
        LogFormat("%s: decoding failed: %s", label_.c_str(), ffmpegErrorText(rc).c_str());
        needsFlush_ = true;
        return Outcome::kFailed;
      }
      if (clock::systemNowNs() > deadlineNs) {
        LogFormat("%s: decoder stalled for %lld ms, frame at %lld skipped", label_.c_str(),
                  static_cast<long long>(timeLimitMs_), static_cast<long long>(sample.pts));
        needsFlush_ = true;
        return Outcome::kFailed;
      }
      if (sent >= budget) {
        LogFormat("%s: no picture for frame at %lld after %lld packets, skipped", label_.c_str(),
                  static_cast<long long>(sample.pts), static_cast<long long>(sent));
        needsFlush_ = true;
        return Outcome::kFailed;
      }
      if (drainSent_) {
        needsFlush_ = true;
        return Outcome::kMissed;
      }
      int64_t at = feed_->next(packet_.get());
      if (at == -2) {
        LogFormat("%s: cannot read packet %u", label_.c_str(), nextPacket_);
        needsFlush_ = true;
        return Outcome::kFailed;
      }
      if (at == -1) {
        avcodec_send_packet(codec_.get(), nullptr);  // end of file: take what the decoder holds
        drainSent_ = true;
        continue;
      }
      nextPacket_ = static_cast<uint32_t>(at) + 1;
      ++sent;
      ++stats_.packetsSent;
      rc = avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      // A damaged packet is skipped; the pictures that depend on it may then never come, which the
      // budget bounds.
      if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) {
        LogFormat("%s: decoder refused packet %u: %s", label_.c_str(), nextPacket_ - 1, ffmpegErrorText(rc).c_str());
        needsFlush_ = true;
        return Outcome::kFailed;
      }
    }
  }

  bool restart(uint32_t keyframe) {
    ++stats_.restarts;
    avcodec_flush_buffers(codec_.get());
    needsFlush_ = false;
    drainSent_ = false;
    started_ = true;
    lastOutPts_ = INT64_MIN;
    nextPacket_ = keyframe;
    return feed_->seek(keyframe);
  }

  uint32_t earlierKeyframe(uint32_t packet) const {
    for (uint32_t p = packet; p-- > 0;)
      if (index_.packets[p].keyframe) return p;
    return 0;
  }

  int64_t slack() const { return kReorderSlack + 2 * std::max(1, codec_->thread_count); }

  bool fail(uint32_t sampleIndex, const char* why) {
    LogFormat("%s: cannot decode frame %u: %s", label_.c_str(), sampleIndex, why);
    return false;
  }

  const MovieIndex& index_;
  MovieDecoderOptions options_;
  std::string label_;
  CodecContextPtr codec_;
  PacketPtr packet_;
  FramePtr frame_;
  std::unique_ptr<PacketFeed> feed_;
  PictureConverter converter_;
  // kSingleSample only: the decode-ahead queue's own codec context (made at the first decode
  // ahead), the queue, declared after what its items use so that it stops first, and the decode
  // ahead queued last with its work item.
  CodecContextPtr aheadCodec_;
  std::unique_ptr<SerialQueue> aheadQueue_;
  std::shared_ptr<AheadDecode> ahead_;
  std::shared_ptr<WorkItem> aheadItem_;
  uint32_t nextSingle_ = UINT32_MAX;  // the sample after the last single-sample request
  int64_t timeLimitMs_ = 0;  // of the running request
  bool planarPictures_ = false;  // of the running request
  bool started_ = false;
  bool needsFlush_ = false;
  bool drainSent_ = false;
  int64_t lastOutPts_ = INT64_MIN;
  uint32_t nextPacket_ = 0;
};

std::unique_ptr<MovieDecoder> MovieDecoder::open(std::shared_ptr<const MovieIndex> index,
                                                 const MovieDecoderOptions& options, std::string label) {
  if (!index) return nullptr;
  auto impl = std::make_unique<Impl>(*index, options, std::move(label));
  if (!impl->openCodec() || !impl->setSource(nullptr)) return nullptr;
  return std::unique_ptr<MovieDecoder>(
      new MovieDecoder(std::move(index), std::move(impl), options.timeLimit, options.planarPictures));
}

MovieDecoder::MovieDecoder(std::shared_ptr<const MovieIndex> index, std::unique_ptr<Impl> impl,
                           std::chrono::milliseconds timeLimit, bool planarPictures)
    : index_(std::move(index)), impl_(std::move(impl)), timeLimitMs_(timeLimit.count()), planarPictures_(planarPictures) {}

void MovieDecoder::setTimeLimit(std::chrono::milliseconds limit) { timeLimitMs_.store(limit.count()); }

void MovieDecoder::setPlanarPictures(bool planar) { planarPictures_.store(planar); }

MovieDecoder::~MovieDecoder() = default;

std::shared_ptr<Picture> MovieDecoder::decodeSample(uint32_t sampleIndex) {
  std::lock_guard decodeLock(decodeMutex_);
  MovieBytes bytes;
  bool switchSource = false;
  {
    std::lock_guard lock(bytesMutex_);
    if (bytesGeneration_ != appliedGeneration_) {
      switchSource = true;
      bytes = pendingBytes_;
      appliedGeneration_ = bytesGeneration_;
    }
  }
  if (switchSource && !impl_->setSource(std::move(bytes))) return nullptr;
  return impl_->decode(sampleIndex, timeLimitMs_.load(), planarPictures_.load());
}

void MovieDecoder::setMemoryBytes(MovieBytes bytes) {
  std::lock_guard lock(bytesMutex_);
  pendingBytes_ = std::move(bytes);
  ++bytesGeneration_;
}

bool MovieDecoder::readsFromMemory() const {
  std::lock_guard lock(bytesMutex_);
  return pendingBytes_ != nullptr;
}

MovieDecoder::Stats MovieDecoder::stats() const {
  std::lock_guard decodeLock(decodeMutex_);
  return impl_->stats_;
}

}  // namespace tolvane
