/*
 * Converts one media file, or a composition of timed pieces, into a QuickTime movie whose video is
 * either copied packet for packet or re-encoded to Hap or ProRes, and whose audio is re-encoded to
 * 16-bit stereo ALAC. start() builds a Job on the calling thread: it opens the output, builds one
 * Producer per output track with setUpAsset or setUpComposition, writes the header, then queues
 * run(). run() repeatedly asks the producer that lags furthest behind for packets, rescales and
 * writes them, and finish() removes the temporary file (if it is still there) and reports to the
 * delegate. Only one job is current; starting another marks the running one cancelled.
 */
#include "engine/comper/VideoConvertorHap.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "engine/comper/MediaProbe.h"
#include "engine/platform/Log.h"
#include "engine/sources/FFmpegFile.h"

namespace tolvane {
namespace {

// One second is 30000 ticks here, so a 1/600 s step is 50 ticks and one 29.97 fps frame
// (1001/30000 s) is 1001 ticks.
constexpr AVRational kCompTimeBase{1, 30000};  // holds the 1/600 s grid and 29.97 fps exactly
// Every audio track is resampled to this rate. Audio timestamps and piece bounds are counted in
// samples at this rate.
constexpr int kAudioRate = 44100;
// Tolerance for comparing times in seconds. A packet that starts within a microsecond of a piece's
// end counts as past it, so rounding cannot add a sliver frame.
constexpr double kEpsilonSec = 1e-6;

// Copy stores the source packets unchanged. Every other value picks the encoder, pixel format and
// options in openVideoEncoder.
enum class VideoOutput { Copy, Hap, HapAlpha, HapQ, ProRes422, ProRes4444 };

// Used only in log and error text. The trailing "?" covers a value outside the enumerators.
const char* outputName(VideoOutput v) {
  switch (v) {
    case VideoOutput::Copy: return "copy";
    case VideoOutput::Hap: return "Hap";
    case VideoOutput::HapAlpha: return "Hap Alpha";
    case VideoOutput::HapQ: return "Hap Q";
    case VideoOutput::ProRes422: return "ProRes 422";
    case VideoOutput::ProRes4444: return "ProRes 4444";
  }
  return "?";
}

bool isHapOutput(VideoOutput v) { return v == VideoOutput::Hap || v == VideoOutput::HapAlpha || v == VideoOutput::HapQ; }

// The two flags map to four encoders. For example, alpha=true with hap=false gives ProRes4444, and
// alpha=false with hap=true gives plain Hap.
VideoOutput outputForFlags(bool alpha, bool hap) {
  if (hap) return alpha ? VideoOutput::HapAlpha : VideoOutput::Hap;
  return alpha ? VideoOutput::ProRes4444 : VideoOutput::ProRes422;
}

// The Hap variant a copied track keeps, from its codec tag; nothing for variants our encoder cannot
// make a matching filler frame for.
std::optional<VideoOutput> hapVariantOfTag(uint32_t tag) {
  if (tag == MKTAG('H', 'a', 'p', '1')) return VideoOutput::Hap;
  if (tag == MKTAG('H', 'a', 'p', '5')) return VideoOutput::HapAlpha;
  if (tag == MKTAG('H', 'a', 'p', 'Y')) return VideoOutput::HapQ;
  return std::nullopt;
}

// Counts two more tags as alpha than hapVariantOfTag maps. A composition can therefore have
// anyAlpha set for clips that cannot be copied; they are then re-encoded as HapAlpha.
bool tagHasAlpha(uint32_t tag) {
  return tag == MKTAG('H', 'a', 'p', '5') || tag == MKTAG('H', 'a', 'p', 'M') || tag == MKTAG('H', 'a', 'p', 'A');
}

// Rounds to the nearest tick. For example, 1.5 s in kCompTimeBase is 1.5 * 30000 / 1 = 45000
// ticks.
int64_t secondsToTicks(double seconds, AVRational tb) { return std::llround(seconds * tb.den / tb.num); }
double ticksToSeconds(int64_t ticks, AVRational tb) { return static_cast<double>(ticks) * av_q2d(tb); }

// Closes the I/O only if one was opened, so a context dropped before avio_open2 (a set-up failure)
// is still freed.
struct OutputFree {
  void operator()(AVFormatContext* out) const {
    if (out->pb) avio_closep(&out->pb);
    avformat_free_context(out);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;
struct SwrFree {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
struct FifoFree {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFree>;

// One input stream: its demuxer, the stream, and (when decoding) its decoder.
struct Input {
  // Owns the demuxer. close() resets it after the decoder.
  FormatPtr format;
  AVStream* stream = nullptr;
  CodecContextPtr decoder;
  // Set once the end of the file is reached. feedDecoder then stops reading, and stepWhole uses it
  // to avoid reopening the file.
  bool eof = false;

  // Clears eof as well, so a caller that must remember the end sets eof again after close, as
  // stepWhole does.
  void close() {
    decoder.reset();
    format.reset();
    stream = nullptr;
    eof = false;
  }
};

// Opens `path` and takes stream `index`, or the first stream of `type` when index is -1.
bool openInput(const std::string& path, AVMediaType type, int index, bool decode, Input& in, std::string& error) {
  // Drops whatever an earlier file left in the same Input, so a reused Input starts clean even if
  // this open fails half way.
  in.close();
  in.format = openFileFormat(path, nullptr, &error);
  if (!in.format) return false;
  if (avformat_find_stream_info(in.format.get(), nullptr) < 0) {
    error = "cannot read the stream info of " + path;
    return false;
  }
  for (unsigned i = 0; i < in.format->nb_streams; ++i) {
    AVStream* st = in.format->streams[i];
    // With an index, any stream at that position matches whatever its type. Otherwise the first
    // stream of the type wins, skipping cover pictures stored as attached streams.
    const bool match = index >= 0 ? static_cast<int>(i) == index
                                   : st->codecpar->codec_type == type && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    if (match) {
      in.stream = st;
      break;
    }
  }
  if (!in.stream) {
    error = "no such track in " + path;
    return false;
  }
  // Only the chosen stream's packets are wanted; the demuxer skips the others cheaply.
  for (unsigned i = 0; i < in.format->nb_streams; ++i)
    if (in.format->streams[i] != in.stream) in.format->streams[i]->discard = AVDISCARD_ALL;
  if (decode) {
    const AVCodec* codec = avcodec_find_decoder(in.stream->codecpar->codec_id);
    if (!codec) {
      error = "no decoder for a track of " + path;
      return false;
    }
    in.decoder.reset(avcodec_alloc_context3(codec));
    if (!in.decoder || avcodec_parameters_to_context(in.decoder.get(), in.stream->codecpar) < 0) {
      error = "cannot set up the decoder for " + path;
      return false;
    }
    // Zero lets the library pick the number of decoding threads.
    in.decoder->thread_count = 0;
    // Tells the decoder which time base packet timestamps use, so decoded frame timestamps come
    // back in the stream's ticks for streamSeconds.
    in.decoder->pkt_timebase = in.stream->time_base;
    if (int rc = avcodec_open2(in.decoder.get(), codec, nullptr); rc < 0) {
      error = "cannot open the decoder for " + path + ": " + ffmpegErrorText(rc);
      return false;
    }
  }
  return true;
}

void seekTo(Input& in, double seconds) {
  // Pieces that start at the source's beginning are read without seeking.
  if (seconds <= kEpsilonSec) return;
  // The target is relative to the stream's start, so the stream's start_time is added back.
  // AVSEEK_FLAG_BACKWARD lands on a key point at or before it; the producers then trim anything
  // earlier by timestamp.
  const int64_t ts = secondsToTicks(seconds, in.stream->time_base) +
                     (in.stream->start_time != AV_NOPTS_VALUE ? in.stream->start_time : 0);
  av_seek_frame(in.format.get(), in.stream->index, ts, AVSEEK_FLAG_BACKWARD);
}

// Where a packet or frame of `in` starts, in seconds from the stream's start.
double streamSeconds(const Input& in, int64_t ts) {
  // Example: start_time 1000, ts 4000 and a 1/1000 time base give (4000 - 1000) / 1000 = 3.0 s.
  const int64_t start = in.stream->start_time != AV_NOPTS_VALUE ? in.stream->start_time : 0;
  return ticksToSeconds(ts - start, in.stream->time_base);
}

// Gives the encoder one frame (null: the end) and appends every packet it has ready.
bool encodeInto(AVCodecContext* encoder, const AVFrame* frame, std::vector<PacketPtr>& out, std::string& error) {
  // A null frame starts draining. AVERROR_EOF on a null frame means draining had already begun and
  // is not an error, so flushing twice is harmless.
  int rc = avcodec_send_frame(encoder, frame);
  if (rc < 0 && !(frame == nullptr && rc == AVERROR_EOF)) {
    error = "encoding failed: " + ffmpegErrorText(rc);
    return false;
  }
  // Collects packets until the encoder wants more input (EAGAIN) or is fully drained (EOF). Each
  // packet gets its own allocation because ownership moves into out.
  for (;;) {
    PacketPtr pkt(av_packet_alloc());
    rc = avcodec_receive_packet(encoder, pkt.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) {
      error = "encoding failed: " + ffmpegErrorText(rc);
      return false;
    }
    out.push_back(std::move(pkt));
  }
}

// Opens the file of one piece for decoding. A whole-stream conversion (wholeIndex >= 0) that
// cannot open its input fails (error set); a composition piece that cannot is logged and passed
// over (false, error empty).
bool openPiece(Input& in, const std::string& file, AVMediaType type, int wholeIndex, const char* consequence,
               std::string& error) {
  std::string openError;
  if (openInput(file, type, wholeIndex, true, in, openError)) return true;
  // Releases whatever a half-finished open left behind before the piece is reported or skipped.
  in.close();
  if (wholeIndex >= 0) {
    error = openError;
  } else {
    LogFormat("comp: %s; %s", openError.c_str(), consequence);
  }
  return false;
}

// kFed is also returned once the file has ended and nothing new was sent. Callers still go on to
// collect the frames the decoder holds until it reports AVERROR_EOF.
enum class Feed { kFed, kOtherStream, kFailed };

// Reads the next packet of `in` and gives it to its decoder; at the end of the file the decoder is
// told to flush (once). A packet of another stream is passed over.
Feed feedDecoder(Input& in, const std::string& file, std::string& error) {
  // After the flush, no more reads happen; the caller only drains frames.
  if (in.eof) return Feed::kFed;
  PacketPtr pkt(av_packet_alloc());
  int rc = av_read_frame(in.format.get(), pkt.get());
  if (rc == AVERROR_EOF) {
    in.eof = true;
    // A null packet puts the decoder into draining mode, so its last buffered frames come out.
    rc = avcodec_send_packet(in.decoder.get(), nullptr);
  } else if (rc < 0) {
    error = "read failed in " + file + ": " + ffmpegErrorText(rc);
    return Feed::kFailed;
  } else if (pkt->stream_index == in.stream->index) {
    rc = avcodec_send_packet(in.decoder.get(), pkt.get());
  } else {
    return Feed::kOtherStream;
  }
  // AVERROR_EOF here means the decoder was already draining, which is tolerated.
  if (rc < 0 && rc != AVERROR_EOF) {
    error = "decoding failed in " + file + ": " + ffmpegErrorText(rc);
    return Feed::kFailed;
  }
  return Feed::kFed;
}

// ---- producers: each makes the packets of one output track --------------------------------

class Producer {
 public:
  virtual ~Producer() = default;
  // Appends the next packets (timestamps in timeBase) to out. False once the track has ended;
  // a failure also sets error.
  virtual bool step(std::vector<PacketPtr>& out, std::string& error) = 0;

  // The time base of the timestamps that step() writes. run() rescales each packet from this to
  // the output stream's own time base.
  AVRational timeBase = kCompTimeBase;
  // Set during set-up. run() takes the packet's stream index and target time base from it.
  AVStream* stream = nullptr;  // the output track
  // run() compares this value across producers to choose which track steps next.
  double lastSec = 0;          // end of the last packet handed out
  // Set by run() once step() returns false. A finished producer is never stepped again.
  bool done = false;
};

// Copies stored packets: a whole stream of a file (asset), or pieces of files laid out on the
// output timeline (copied Hap compositions, whose fillers are one black Hap frame stretched).
class CopyProducer : public Producer {
 public:
  // Each entry is either a filler or a range of a file placed at positionSec. A composition copy
  // walks them in order, opening each file only when its turn comes.
  std::vector<MediaSegment> segments;  // composition pieces; empty when copying a whole stream
  std::string wholeFile;
  int wholeIndex = -1;
  int64_t wholeOffset = 0;  // subtracted from a whole stream's timestamps (its file's start)
  // If null, fillers produce nothing, and the picture before a gap stays on screen until the next
  // piece.
  PacketPtr filler;         // one black frame in the track's format, or null

  bool step(std::vector<PacketPtr>& out, std::string& error) override {
    // A whole-stream copy ignores segments entirely.
    if (!wholeFile.empty()) return stepWhole(out, error);
    while (seg_ < segments.size()) {
      const MediaSegment& s = segments[seg_];
      if (s.filler) {
        ++seg_;
        // The filler's segment is consumed even without a filler packet, so the loop moves on to
        // the next piece.
        if (!filler) continue;
        // Each filler needs its own packet because the writer takes its timestamps and data.
        PacketPtr p(av_packet_clone(filler.get()));
        if (!p) {
          error = "out of memory";
          return false;
        }
        // Example: a filler at 2.0 s lasting 0.5 s gets pts 60000 and duration 75000 - 60000 =
        // 15000 ticks. The one-tick minimum keeps a sub-tick filler valid.
        p->pts = p->dts = secondsToTicks(s.positionSec, timeBase);
        p->duration = std::max<int64_t>(1, secondsToTicks(s.positionSec + s.durationSec, timeBase) - p->pts);
        out.push_back(std::move(p));
        return true;
      }
      if (!in_.format) {
        std::string openError;
        // A file that cannot be opened leaves its piece empty; the walk carries on with the next
        // one.
        if (!openInput(s.file, AVMEDIA_TYPE_VIDEO, -1, false, in_, openError)) {
          LogFormat("comp: %s; its piece stays empty", openError.c_str());
          in_.close();
          ++seg_;
          continue;
        }
        seekTo(in_, s.sourceStartSec);
      }
      PacketPtr pkt(av_packet_alloc());
      const int rc = av_read_frame(in_.format.get(), pkt.get());
      // The file ending before the piece's out-point ends the piece. The next step opens the
      // following segment.
      if (rc == AVERROR_EOF) {
        in_.close();
        ++seg_;
        return true;
      }
      if (rc < 0) {
        error = "read failed in " + s.file + ": " + ffmpegErrorText(rc);
        return false;
      }
      // Packets of other streams yield a step with no output; run() simply asks again.
      if (pkt->stream_index != in_.stream->index) return true;
      const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      // A packet with neither pts nor dts cannot be placed on the timeline and is dropped.
      if (ts == AV_NOPTS_VALUE) return true;
      double at = streamSeconds(in_, ts) - s.sourceStartSec;
      double length = pkt->duration > 0 ? ticksToSeconds(pkt->duration, in_.stream->time_base) : 0;
      // The first packet at or past the piece's length ends the piece, and the rest of the file is
      // never read.
      if (at >= s.durationSec - kEpsilonSec) {
        in_.close();
        ++seg_;
        return true;
      }
      // Drops packets that end before the in-point, which a backward seek delivers. A zero-length
      // packet is kept and clamped to 0 below.
      if (at + length <= kEpsilonSec && length > 0) return true;  // before the in-point
      // A packet straddling the in-point is moved to the piece start and shortened by the part cut
      // off.
      if (at < 0) {
        length += at;
        at = 0;
      }
      // Example: positionSec 10 and a packet 0.02 s before the in-point lasting 0.04 s give at 0
      // and end 0.02. That yields pts 300000 and duration 600. The epsilon gives zero-length
      // packets at least one tick.
      const double end = std::min(at + std::max(length, kEpsilonSec), s.durationSec);
      pkt->pts = pkt->dts = secondsToTicks(s.positionSec + at, timeBase);
      pkt->duration = std::max<int64_t>(1, secondsToTicks(s.positionSec + end, timeBase) - pkt->pts);
      // A placeholder; run() overwrites it with the output stream's index.
      pkt->stream_index = 0;
      // The byte position belongs to the source file and means nothing in the output.
      pkt->pos = -1;
      out.push_back(std::move(pkt));
      return true;
    }
    return false;
  }

 private:
  bool stepWhole(std::vector<PacketPtr>& out, std::string& error) {
    // Opens on the first call only. After the end, eof stays set (close then eof = true), so the
    // file is not reopened.
    if (!in_.format && !in_.eof) {
      // A failure here sets error, which makes run() abandon the job.
      if (!openInput(wholeFile, AVMEDIA_TYPE_UNKNOWN, wholeIndex, false, in_, error)) return false;
    }
    if (in_.eof) return false;
    PacketPtr pkt(av_packet_alloc());
    const int rc = av_read_frame(in_.format.get(), pkt.get());
    if (rc == AVERROR_EOF) {
      in_.close();
      in_.eof = true;
      return false;
    }
    if (rc < 0) {
      error = "read failed in " + wholeFile + ": " + ffmpegErrorText(rc);
      return false;
    }
    // Other streams are already discarded at open, so this only catches stray packets.
    if (pkt->stream_index != wholeIndex) return true;
    // Shifts by the file's start in this stream's ticks, so the file's earliest content lands at
    // zero in the output.
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= wholeOffset;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= wholeOffset;
    pkt->pos = -1;
    out.push_back(std::move(pkt));
    return true;
  }

  size_t seg_ = 0;
  Input in_;
};

// How decoded pictures become encoder frames: scaled to the content size, placed top-left in a
// frame of the padded size whose borders are black.
struct PictureFormat {
  AVPixelFormat pixelFormat = AV_PIX_FMT_RGBA;
  int contentWidth = 0, contentHeight = 0;
  int width = 0, height = 0;  // padded
};

// Decodes pieces of files (or a whole stream) and encodes them; fillers are black frames.
class VideoEncodeProducer : public Producer {
 public:
  std::vector<MediaSegment> segments;
  // Selects a stream by index for a whole-file conversion. At -1, each piece uses its file's first
  // video stream.
  int wholeIndex = -1;  // with one whole-file segment: that file's stream
  CodecContextPtr encoder;
  PictureFormat picture;

  // Handles at most one decoded packet's worth of frames per call, so run() can interleave other
  // tracks in between.
  bool step(std::vector<PacketPtr>& out, std::string& error) override {
    // After the last segment, the encoder is drained exactly once. The call returns false both on
    // success and on failure; on failure, error tells them apart.
    if (seg_ >= segments.size()) {
      if (flushed_) return false;
      flushed_ = true;
      if (!encode(nullptr, 0, out, error)) return false;
      return false;
    }
    const MediaSegment& s = segments[seg_];
    // A filler becomes one black picture held for the whole filler duration.
    if (s.filler) {
      ++seg_;
      FramePtr black = blankFrame(error);
      if (!black) return false;
      return encodeAt(black.get(), s.positionSec, s.durationSec, out, error);
    }
    if (!in_.format) {
      // A composition piece that cannot open is skipped and its time stays empty. A whole-stream
      // failure sets error and stops the job.
      if (!openPiece(in_, s.file, AVMEDIA_TYPE_VIDEO, wholeIndex, "its piece stays empty", error)) {
        if (!error.empty()) return false;
        ++seg_;
        return true;
      }
      seekTo(in_, s.sourceStartSec);
      // Used as a frame's length when the decoder gives none. It falls back to 0.04 s (25 fps)
      // when the stream has no average rate.
      frameRateSec_ = in_.stream->avg_frame_rate.num > 0 ? av_q2d(av_inv_q(in_.stream->avg_frame_rate)) : 0.04;
    }
    switch (feedDecoder(in_, s.file, error)) {
      case Feed::kFailed: return false;
      case Feed::kOtherStream: return true;
      case Feed::kFed: break;
    }
    int rc = 0;
    bool segmentDone = false;
    FramePtr frame(av_frame_alloc());
    // Drains every frame the decoder has ready. EAGAIN means it needs the next packet on a later
    // step.
    while (!segmentDone) {
      rc = avcodec_receive_frame(in_.decoder.get(), frame.get());
      if (rc == AVERROR(EAGAIN)) break;
      if (rc == AVERROR_EOF) {
        segmentDone = true;
        break;
      }
      if (rc < 0) {
        error = "decoding failed in " + s.file + ": " + ffmpegErrorText(rc);
        return false;
      }
      // best_effort_timestamp is preferred because it stays usable when pts is missing or out of
      // order. Frames with neither are dropped.
      const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      if (ts != AV_NOPTS_VALUE) {
        double at = streamSeconds(in_, ts) - s.sourceStartSec;
        double length = frame->pkt_duration > 0 ? ticksToSeconds(frame->pkt_duration, in_.stream->time_base) : frameRateSec_;
        // A negative durationSec marks a whole stream with no out-point.
        const bool bounded = s.durationSec >= 0;
        if (bounded && at >= s.durationSec - kEpsilonSec) {
          segmentDone = true;
        } else if (at + length > kEpsilonSec) {
          if (at < 0) {
            length += at;
            at = 0;
          }
          if (bounded) length = std::min(length, s.durationSec - at);
          FramePtr converted = convert(frame.get(), error);
          if (!converted) return false;
          if (!encodeAt(converted.get(), s.positionSec + at, length, out, error)) return false;
        }
      }
      // Clears the frame so the same AVFrame can receive the next decoded picture.
      av_frame_unref(frame.get());
    }
    // The piece ends either at the decoder's end or at the first frame past the out-point.
    if (segmentDone) {
      in_.close();
      ++seg_;
    }
    return true;
  }

 private:
  // Returns a new full padded-size frame each call. convert uses it as the canvas so the padding
  // stays black.
  FramePtr blankFrame(std::string& error) {
    FramePtr f(av_frame_alloc());
    f->format = picture.pixelFormat;
    f->width = picture.width;
    f->height = picture.height;
    if (av_frame_get_buffer(f.get(), 0) < 0) {
      error = "out of memory";
      return nullptr;
    }
    ptrdiff_t lines[4];
    for (int i = 0; i < 4; ++i) lines[i] = f->linesize[i];
    av_image_fill_black(f->data, lines, picture.pixelFormat, AVCOL_RANGE_MPEG, picture.width, picture.height);
    return f;
  }

  FramePtr convert(const AVFrame* src, std::string& error) {
    // With padding, the scaler writes only the top-left content area, so the canvas must already
    // be black. Without padding, the scaler fills the whole frame and a plain buffer suffices.
    const bool padded = picture.width != picture.contentWidth || picture.height != picture.contentHeight;
    FramePtr dst;
    if (padded) {
      dst = blankFrame(error);
      if (!dst) return nullptr;
    } else {
      dst.reset(av_frame_alloc());
      dst->format = picture.pixelFormat;
      dst->width = picture.width;
      dst->height = picture.height;
      if (av_frame_get_buffer(dst.get(), 0) < 0) {
        error = "out of memory";
        return nullptr;
      }
    }
    // Reuses the scaler while the source size and format stay the same. It is rebuilt when a piece
    // of another size or pixel format arrives, since every piece is scaled to the one content
    // size.
    sws_ = sws_getCachedContext(sws_, src->width, src->height, static_cast<AVPixelFormat>(src->format),
                                picture.contentWidth, picture.contentHeight, picture.pixelFormat, SWS_BICUBIC, nullptr,
                                nullptr, nullptr);
    if (!sws_) {
      error = "cannot convert the pictures";
      return nullptr;
    }
    sws_scale(sws_, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
    return dst;
  }

  // Encodes one picture that shows from `atSec` for `lengthSec` of the output.
  bool encodeAt(AVFrame* frame, double atSec, double lengthSec, std::vector<PacketPtr>& out, std::string& error) {
    const int64_t pts = secondsToTicks(atSec, timeBase);
    const int64_t end = secondsToTicks(atSec + lengthSec, timeBase);
    // Keeps pts strictly increasing: two frames that round to the same tick, or overlap an earlier
    // one, lose the later one. A frame that would last zero ticks is skipped as well.
    if (pts <= lastPts_ || end <= pts) return true;  // no room on the timeline (rounding, overlap)
    lastPts_ = pts;
    frame->pts = pts;
    // The encoder's packets come out later, possibly several steps on. Their durations are held
    // here by pts until encode() finds the matching packet.
    durations_[pts] = end - pts;
    return encode(frame, pts, out, error);
  }

  // Packets whose pts has no entry in durations_ keep whatever duration the encoder gave them.
  bool encode(AVFrame* frame, int64_t, std::vector<PacketPtr>& out, std::string& error) {
    const size_t first = out.size();
    if (!encodeInto(encoder.get(), frame, out, error)) return false;
    for (size_t i = first; i < out.size(); ++i) {
      if (auto it = durations_.find(out[i]->pts); it != durations_.end()) {
        out[i]->duration = it->second;
        durations_.erase(it);
      }
    }
    return true;
  }

 public:
  // sws_freeContext accepts null, so a producer that never converted anything is fine.
  ~VideoEncodeProducer() override { sws_freeContext(sws_); }

 private:
  size_t seg_ = 0;
  Input in_;
  SwsContext* sws_ = nullptr;
  // Maps frame pts to the output duration of that frame, for each frame sent but not yet returned
  // as a packet.
  std::map<int64_t, int64_t> durations_;
  // Starts below any real pts, so the first frame is always accepted.
  int64_t lastPts_ = std::numeric_limits<int64_t>::min();
  double frameRateSec_ = 0.04;
  bool flushed_ = false;
};

// Decodes pieces of audio (or a whole stream), resamples them to 44.1 kHz stereo and encodes ALAC.
// Time without audio (gaps, fillers, short clips) is silence.
class AudioProducer : public Producer {
 public:
  // Segments are laid out in order on the output timeline; any time between or after them is
  // filled with silence.
  std::vector<MediaSegment> segments;  // durationSec < 0: to the end of the stream
  int wholeIndex = -1;
  CodecContextPtr encoder;
  // Holds resampled samples until a full encoder frame is available. queued_ counts everything
  // ever written to it.
  FifoPtr fifo;

  bool step(std::vector<PacketPtr>& out, std::string& error) override {
    // At the end, the last partial frame is encoded too (drainFifo(true)), then the encoder is
    // drained.
    if (seg_ >= segments.size()) {
      if (flushed_) return false;
      flushed_ = true;
      if (!drainFifo(true, out, error)) return false;
      encodeFrame(nullptr, out, error);
      return false;
    }
    const MediaSegment& s = segments[seg_];
    // Piece bounds in output samples. Example: positionSec 1.5 and durationSec 2.0 give segStart
    // 66150 and segEnd 154350.
    const int64_t segStart = std::max<int64_t>(0, std::llround(s.positionSec * kAudioRate));
    const int64_t segEnd = s.durationSec < 0 ? std::numeric_limits<int64_t>::max()
                                             : std::llround((s.positionSec + s.durationSec) * kAudioRate);
    // Silence covers any gap between what is queued and this piece's start.
    if (queued_ < segStart && !pushSilence(segStart - queued_, out, error)) return false;
    if (s.filler) {
      ++seg_;
      // A filler only adds silence up to its end. If audio already reaches past it, nothing is
      // added.
      return segEnd <= queued_ || pushSilence(segEnd - queued_, out, error);
    }
    if (!in_.format) {
      if (!openPiece(in_, s.file, AVMEDIA_TYPE_AUDIO, wholeIndex, "its audio stays silent", error)) {
        if (!error.empty()) return false;
        // A composition piece that cannot open stays silent: endSegment pads it to segEnd.
        return endSegment(segEnd, out, error);
      }
      seekTo(in_, s.sourceStartSec);
      // Each piece gets a fresh resampler and cursor, because its file can differ in rate, layout
      // and sample format.
      swr_.reset();
      cursorSet_ = false;
    }
    switch (feedDecoder(in_, s.file, error)) {
      case Feed::kFailed: return false;
      case Feed::kOtherStream: return true;
      case Feed::kFed: break;
    }
    int rc = 0;
    FramePtr frame(av_frame_alloc());
    for (;;) {
      rc = avcodec_receive_frame(in_.decoder.get(), frame.get());
      // The decoder needs another packet. Any full frames waiting are encoded before returning for
      // the next step.
      if (rc == AVERROR(EAGAIN)) return drainFifo(false, out, error);
      if (rc == AVERROR_EOF) {
        // take(nullptr) collects the resampler's buffered tail before the piece is closed.
        if (!take(nullptr, s, segStart, segEnd, out, error)) return false;
        in_.close();
        return endSegment(segEnd, out, error);
      }
      if (rc < 0) {
        error = "decoding failed in " + s.file + ": " + ffmpegErrorText(rc);
        return false;
      }
      if (!take(frame.get(), s, segStart, segEnd, out, error)) return false;
      av_frame_unref(frame.get());
      // Once the piece's span is filled, the rest of the source is not decoded.
      if (queued_ >= segEnd) {
        in_.close();
        return endSegment(segEnd, out, error);
      }
    }
  }

 private:
  // A source shorter than its piece is padded with silence to segEnd. An open-ended piece (segEnd
  // at the maximum) gets none.
  bool endSegment(int64_t segEnd, std::vector<PacketPtr>& out, std::string& error) {
    ++seg_;
    if (segEnd != std::numeric_limits<int64_t>::max() && queued_ < segEnd && !pushSilence(segEnd - queued_, out, error))
      return false;
    return drainFifo(false, out, error);
  }

  // Resamples one decoded frame (null: the resampler's rest) and queues the part inside the piece.
  bool take(const AVFrame* frame, const MediaSegment& s, int64_t segStart, int64_t segEnd, std::vector<PacketPtr>& out,
            std::string& error) {
    // Built lazily from the first decoded frame, since only the frame reveals the input rate,
    // format and layout.
    if (frame && !swr_) {
      AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_STEREO;
      SwrContext* swr = nullptr;
      AVChannelLayout inLayout{};
      // A frame without a channel count is treated as stereo.
      if (frame->ch_layout.nb_channels > 0) {
        av_channel_layout_copy(&inLayout, &frame->ch_layout);
      } else {
        av_channel_layout_default(&inLayout, 2);
      }
      // A layout with a count but no channel order is replaced by the default layout for that
      // count, so the resampler can map it to stereo.
      if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&inLayout, inLayout.nb_channels);
      const int rc = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16P, kAudioRate, &inLayout,
                                         static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&inLayout);
      // Owned before the checks, so a failed set-up is still freed.
      swr_.reset(swr);
      if (rc < 0 || swr_init(swr) < 0) {
        error = "cannot resample the audio of " + s.file;
        return false;
      }
    }
    // A flush with no resampler means no frame ever arrived; there is nothing to collect.
    if (!swr_) return true;
    // The first frame fixes where the piece's samples sit relative to its in-point. Example: a
    // first frame 0.01 s before the in-point gives cursor_ -441, so its first 441 output samples
    // are dropped.
    if (frame && !cursorSet_) {
      const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      const double at = ts != AV_NOPTS_VALUE ? streamSeconds(in_, ts) - s.sourceStartSec : 0;
      cursor_ = std::llround(at * kAudioRate);
      cursorSet_ = true;
    }
    const int inSamples = frame ? frame->nb_samples : 0;
    // Adds some headroom over the estimate of how many samples the resampler may output for this
    // input.
    const int capacity = swr_get_out_samples(swr_.get(), inSamples) + 32;
    uint8_t* planes[2] = {nullptr, nullptr};
    // Both planes share one buffer that planes[0] owns, which is why only planes[0] is freed.
    if (av_samples_alloc(planes, nullptr, 2, capacity, AV_SAMPLE_FMT_S16P, 0) < 0) {
      error = "out of memory";
      return false;
    }
    const int n = swr_convert(swr_.get(), planes, capacity, frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                              inSamples);
    bool ok = true;
    if (n > 0) {
      // The piece covers [0, segEnd - segStart) of the source from its in-point.
      const int64_t limit = segEnd == std::numeric_limits<int64_t>::max() ? segEnd : segEnd - segStart;
      // The samples to keep lie in [from, to), counted from the in-point and clamped to the
      // piece's span.
      const int64_t from = std::max<int64_t>(cursor_, 0);
      const int64_t to = std::min<int64_t>(cursor_ + n, limit);
      if (to > from) {
        // A piece never reaches back before what is queued already.
        const int64_t skip = std::max<int64_t>(0, queued_ - (segStart + from));
        const int64_t count = to - from - skip;
        if (count > 0) {
          // An offset in samples; each S16 sample is 2 bytes. Example: cursor_ -441 and n 1024
          // give from 0, to 583 and offset 441, which is byte 882 of each plane.
          const int offset = static_cast<int>(from - cursor_ + skip);
          uint8_t* shifted[2] = {planes[0] + offset * 2, planes[1] + offset * 2};
          // If the source's audio starts after what is queued (a timestamp gap), silence fills the
          // hole first.
          if (segStart + from + skip > queued_ && !pushSilence(segStart + from + skip - queued_, out, error)) ok = false;
          if (ok && av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(shifted), static_cast<int>(count)) < count) {
            error = "out of memory";
            ok = false;
          }
          if (ok) queued_ += count;
        }
      }
      // Advances by every produced sample, including those dropped, so the next frame lines up.
      cursor_ += n;
    } else if (n < 0) {
      error = "resampling failed";
      ok = false;
    }
    av_freep(&planes[0]);
    return ok && drainFifo(false, out, error);
  }

  bool pushSilence(int64_t samples, std::vector<PacketPtr>& out, std::string& error) {
    constexpr int kChunk = 8192;
    // One shared zero buffer serves both channel planes and every call.
    static const std::vector<int16_t> zeros(kChunk, 0);
    void* planes[2] = {const_cast<int16_t*>(zeros.data()), const_cast<int16_t*>(zeros.data())};
    while (samples > 0) {
      const int n = static_cast<int>(std::min<int64_t>(samples, kChunk));
      if (av_audio_fifo_write(fifo.get(), planes, n) < n) {
        error = "out of memory";
        return false;
      }
      queued_ += n;
      samples -= n;
      // Encoding after each chunk keeps the FIFO from growing during long silences.
      if (!drainFifo(false, out, error)) return false;
    }
    return true;
  }

  bool drainFifo(bool all, std::vector<PacketPtr>& out, std::string& error) {
    // Falls back to 4096 samples per frame when the encoder reports no fixed frame size.
    const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 4096;
    // Normally only full frames are encoded. With all set, a short final frame is sent too.
    while (av_audio_fifo_size(fifo.get()) >= frameSize || (all && av_audio_fifo_size(fifo.get()) > 0)) {
      const int n = std::min(frameSize, av_audio_fifo_size(fifo.get()));
      FramePtr f(av_frame_alloc());
      f->nb_samples = n;
      f->format = AV_SAMPLE_FMT_S16P;
      f->sample_rate = kAudioRate;
      av_channel_layout_copy(&f->ch_layout, &encoder->ch_layout);
      if (av_frame_get_buffer(f.get(), 0) < 0) {
        error = "out of memory";
        return false;
      }
      av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(f->data), n);
      // pts counts samples handed to the encoder, matching its 1/44100 time base.
      f->pts = encoded_;
      encoded_ += n;
      if (!encodeFrame(f.get(), out, error)) return false;
    }
    return true;
  }

  bool encodeFrame(AVFrame* f, std::vector<PacketPtr>& out, std::string& error) {
    return encodeInto(encoder.get(), f, out, error);
  }

  size_t seg_ = 0;
  Input in_;
  SwrPtr swr_;
  int64_t queued_ = 0;   // samples queued for the encoder so far (output timeline)
  int64_t encoded_ = 0;  // samples handed to the encoder
  int64_t cursor_ = 0;   // output samples of the current piece's source, from its in-point
  bool cursorSet_ = false;
  bool flushed_ = false;
};

// ---- set-up ---------------------------------------------------------------------------------

int roundUp(int value, int step) { return (value + step - 1) / step * step; }

// Opens a video encoder for `output` at the content size, padded as the codec needs.
bool openVideoEncoder(VideoOutput output, int width, int height, AVRational timeBase, AVRational frameRate,
                      bool globalHeader, CodecContextPtr& encoder, PictureFormat& picture, std::string& error) {
  // Picks the encoder by name. A missing encoder fails the set-up with an error instead of a
  // crash.
  const bool hap = isHapOutput(output);
  const AVCodec* codec = avcodec_find_encoder_by_name(hap ? "hap" : "prores_ks");
  if (!codec) {
    error = std::string("no ") + (hap ? "hap" : "prores_ks") + " encoder";
    return false;
  }
  picture.contentWidth = width;
  picture.contentHeight = height;
  // Hap pads both sides to a multiple of 4; ProRes pads only the width, to even. Example:
  // 1918x1079 becomes 1920x1080 for Hap, while ProRes stays 1918x1079.
  picture.width = hap ? roundUp(width, 4) : roundUp(width, 2);
  picture.height = hap ? roundUp(height, 4) : height;
  // Hap is fed RGBA. ProRes gets 10-bit 4:4:4 with alpha for 4444, or 10-bit 4:2:2 otherwise.
  picture.pixelFormat = hap ? AV_PIX_FMT_RGBA
                            : (output == VideoOutput::ProRes4444 ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV422P10LE);
  if (picture.width != width || picture.height != height)
    LogFormat("convert: %dx%d padded to %dx%d with black at the right and bottom for %s", width, height, picture.width,
              picture.height, outputName(output));
  encoder.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = encoder.get();
  c->width = picture.width;
  c->height = picture.height;
  c->pix_fmt = picture.pixelFormat;
  c->time_base = timeBase;
  // A zero numerator means the rate is unknown, and the encoder's framerate is left unset.
  if (frameRate.num > 0) c->framerate = frameRate;
  c->thread_count = 0;
  // Needed when the container wants codec headers in the stream description rather than in the
  // packets.
  if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  if (hap) {
    av_dict_set(&options, "format",
                output == VideoOutput::HapAlpha ? "hap_alpha" : (output == VideoOutput::HapQ ? "hap_q" : "hap"), 0);
    av_dict_set(&options, "compressor", "snappy", 0);
  } else {
    av_dict_set(&options, "profile", output == VideoOutput::ProRes4444 ? "4444" : "standard", 0);
    av_dict_set(&options, "vendor", "apl0", 0);
  }
  const int rc = avcodec_open2(c, codec, &options);
  // The encoder removes the options it used; freeing here drops any left over.
  av_dict_free(&options);
  if (rc < 0) {
    error = std::string("cannot open the ") + outputName(output) + " encoder: " + ffmpegErrorText(rc);
    return false;
  }
  return true;
}

// Sets up the encoder and FIFO shared by all AudioProducer tracks, always at 16-bit planar stereo
// 44.1 kHz.
bool openAudioEncoder(bool globalHeader, CodecContextPtr& encoder, FifoPtr& fifo, std::string& error) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  if (!codec) {
    error = "no ALAC encoder";
    return false;
  }
  encoder.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = encoder.get();
  c->sample_fmt = AV_SAMPLE_FMT_S16P;
  c->sample_rate = kAudioRate;
  c->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
  c->time_base = AVRational{1, kAudioRate};
  c->bits_per_raw_sample = 16;
  if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
    error = "cannot open the ALAC encoder: " + ffmpegErrorText(rc);
    return false;
  }
  // 8192 samples is only the starting size; av_audio_fifo_write grows it as needed.
  fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_S16P, 2, 8192));
  if (!fifo) {
    error = "out of memory";
    return false;
  }
  return true;
}

// One black frame encoded in the given Hap variant and size: the filler of copied Hap comps.
PacketPtr encodeBlackHapFrame(VideoOutput variant, int width, int height) {
  // Fails quietly, returning null. The caller then logs it and leaves gaps showing the previous
  // picture.
  CodecContextPtr encoder;
  PictureFormat picture;
  std::string error;
  // A size needing padding would not match the copied track's frames, so it is refused.
  if (width % 4 || height % 4) return nullptr;
  if (!openVideoEncoder(variant, width, height, kCompTimeBase, AVRational{0, 1}, false, encoder, picture, error)) return nullptr;
  FramePtr f(av_frame_alloc());
  f->format = picture.pixelFormat;
  f->width = picture.width;
  f->height = picture.height;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  // Fills opaque black by hand (alpha 255), so HapAlpha fillers are not transparent.
  for (int y = 0; y < f->height; ++y) {
    uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    for (int x = 0; x < f->width; ++x) {
      row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = 0;
      row[4 * x + 3] = 255;
    }
  }
  f->pts = 0;
  PacketPtr pkt(av_packet_alloc());
  // Sends the frame, starts draining, and takes the first packet, which is the one encoded frame.
  if (avcodec_send_frame(encoder.get(), f.get()) < 0 || avcodec_send_frame(encoder.get(), nullptr) < 0 ||
      avcodec_receive_packet(encoder.get(), pkt.get()) < 0)
    return nullptr;
  return pkt;
}

// The file name gets a leading dot and a ".XXXXXX" suffix, which mkstemp replaces to make it
// unique. It lives in the same folder as the final path, so the later rename() can replace the
// final file in one step.
std::string temporaryPathFor(const std::string& finalPath, std::string& error) {
  const std::filesystem::path p(finalPath);
  std::string name = p.filename().string();
  name.insert(0, 1, '.');
  name.append(".XXXXXX");
  std::string pattern = (p.parent_path() / name).string();
  // mkstemp creates the file, so the name is reserved. The descriptor is closed and the muxer
  // reopens the path.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    error = "cannot create a temporary file next to " + finalPath;
    return {};
  }
  ::close(fd);
  return pattern;
}

}  // namespace

// Shared between start(), the queued run() and current_. It is destroyed only when every holder
// has let go.
struct VideoConvertorHap::Job {
  uint64_t token = 0;
  std::string finalPath;
  std::string tempPath;
  double durationSec = 0;
  // Written by cancel() and start() on other threads, read by run() before each step.
  std::atomic<bool> cancelled{false};
  OutputPtr out;
  std::vector<std::unique_ptr<Producer>> producers;

  // The output is closed before its file is unlinked, so an abandoned job leaves no file behind.
  ~Job() {
    out.reset();
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
  }
};

namespace {

// Builds the producers and output tracks of a whole-file conversion.
bool setUpAsset(VideoConvertorHap::Job& job, const std::string& file, bool transcode, bool alpha, bool hap,
                std::string& error) {
  Input in;
  FormatPtr format = openFileFormat(file, nullptr, &error);
  if (!format) return false;
  if (avformat_find_stream_info(format.get(), nullptr) < 0) {
    error = "cannot read the stream info of " + file;
    return false;
  }
  AVFormatContext* oc = job.out.get();
  // The container decides whether codec headers go in the track description. Every encoder is told
  // this.
  const bool globalHeader = oc->oformat->flags & AVFMT_GLOBALHEADER;
  // The file's start in microseconds. Each stream's offset is computed from it so all tracks shift
  // by the same amount.
  const int64_t startUs = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
  job.durationSec = format->duration > 0 ? static_cast<double>(format->duration) / AV_TIME_BASE : 0;
  av_dict_copy(&oc->metadata, format->metadata, 0);
  std::string timecode;
  AVStream* firstVideo = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* st = format->streams[i];
    const AVCodecParameters* par = st->codecpar;
    const int64_t offset = av_rescale_q(startUs, AV_TIME_BASE_Q, st->time_base);
    // How far this stream starts after the file's start. Example: file start 1,000,000 µs, time
    // base 1/90000 and start_time 99000 give offset 90000 and offsetSec 0.1.
    const double offsetSec = std::max(0.0, ticksToSeconds((st->start_time != AV_NOPTS_VALUE ? st->start_time : 0) - offset, st->time_base));
    const std::string trackName = stringFormat("%u (%s)", i, avcodec_get_name(par->codec_id));
    // Copies the stream's metadata and frame rate; only the default flag of its disposition is
    // kept.
    auto addStream = [&](Producer& p) {
      p.stream = avformat_new_stream(oc, nullptr);
      if (!p.stream) return false;
      av_dict_copy(&p.stream->metadata, st->metadata, 0);
      p.stream->time_base = p.timeBase;
      p.stream->avg_frame_rate = st->avg_frame_rate;
      p.stream->disposition = st->disposition & AV_DISPOSITION_DEFAULT;
      return true;
    };
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      const bool isHap = par->codec_id == AV_CODEC_ID_HAP;
      // Undecodable video (other than Hap) cannot be re-encoded, so it is copied as is.
      const bool skipped = !avcodec_find_decoder(par->codec_id) && !isHap;
      if (skipped) LogFormat("\t\terr: track %s isn't playable, will be skipping transcode regardless in %s", trackName.c_str(), "transcodeAsset");
      // Copies when not transcoding, when the stream cannot be decoded, or when Hap is asked of a
      // Hap source.
      if (!transcode || skipped || (isHap && hap)) {
        auto p = std::make_unique<CopyProducer>();
        p->wholeFile = file;
        p->wholeIndex = static_cast<int>(i);
        p->wholeOffset = offset;
        p->timeBase = st->time_base;
        if (!addStream(*p) || avcodec_parameters_copy(p->stream->codecpar, par) < 0) return false;
        if (!firstVideo) firstVideo = p->stream;
        job.producers.push_back(std::move(p));
      } else {
        auto p = std::make_unique<VideoEncodeProducer>();
        // One open-ended segment covers the whole stream (durationSec -1).
        p->segments.push_back(MediaSegment{file, 0, -1, offsetSec, false});
        p->wholeIndex = static_cast<int>(i);
        p->timeBase = st->time_base;
        const VideoOutput output = outputForFlags(alpha, hap);
        if (!openVideoEncoder(output, par->width, par->height, p->timeBase, st->avg_frame_rate, globalHeader, p->encoder,
                              p->picture, error))
          return false;
        if (!addStream(*p) || avcodec_parameters_from_context(p->stream->codecpar, p->encoder.get()) < 0) return false;
        if (!firstVideo) firstVideo = p->stream;
        job.producers.push_back(std::move(p));
      }
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      // Audio with no decoder is dropped entirely rather than copied.
      if (!avcodec_find_decoder(par->codec_id)) {
        LogFormat("\t\terr: track %s isn't playable, will be skipping transcode regardless in %s", trackName.c_str(), "transcodeAsset");
        continue;
      }
      auto p = std::make_unique<AudioProducer>();
      p->segments.push_back(MediaSegment{file, 0, -1, offsetSec, false});
      p->wholeIndex = static_cast<int>(i);
      p->timeBase = AVRational{1, kAudioRate};
      if (!openAudioEncoder(globalHeader, p->encoder, p->fifo, error)) return false;
      if (!addStream(*p) || avcodec_parameters_from_context(p->stream->codecpar, p->encoder.get()) < 0) return false;
      job.producers.push_back(std::move(p));
    } else if (par->codec_type == AVMEDIA_TYPE_DATA && par->codec_tag == MKTAG('t', 'm', 'c', 'd')) {
      // The QuickTime writer makes the timecode track from the video track's "timecode" tag.
      if (const AVDictionaryEntry* tc = av_dict_get(st->metadata, "timecode", nullptr, 0)) timecode = tc->value;
    } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE &&
               avformat_query_codec(oc->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) == 1) {
      // Subtitles are copied only when the QuickTime writer accepts their codec. codec_tag is
      // cleared so the writer chooses its own.
      auto p = std::make_unique<CopyProducer>();
      p->wholeFile = file;
      p->wholeIndex = static_cast<int>(i);
      p->wholeOffset = offset;
      p->timeBase = st->time_base;
      if (!addStream(*p) || avcodec_parameters_copy(p->stream->codecpar, par) < 0) return false;
      p->stream->codecpar->codec_tag = 0;
      job.producers.push_back(std::move(p));
    } else {
      LogFormat("\t\terr: track %s isn't used by this software, skipping transcode and stripping in %s", trackName.c_str(),
                "transcodeAsset");
    }
  }
  // A timecode stored on the container is used only when no timecode track supplied one.
  if (const AVDictionaryEntry* tc = av_dict_get(format->metadata, "timecode", nullptr, 0); tc && timecode.empty())
    timecode = tc->value;
  // Goes on the first video track only, and never overrides a timecode that track already has.
  if (firstVideo && !timecode.empty() && !av_dict_get(firstVideo->metadata, "timecode", nullptr, 0))
    av_dict_set(&firstVideo->metadata, "timecode", timecode.c_str(), 0);
  return true;
}

// Builds the video and audio tracks of a composition.
bool setUpComposition(VideoConvertorHap::Job& job, const Composition& comp, bool transcode, bool alpha, bool hap,
                      std::string& error) {
  AVFormatContext* oc = job.out.get();
  const bool globalHeader = oc->oformat->flags & AVFMT_GLOBALHEADER;
  double duration = 0;
  // The comp ends where its last piece ends. A negative durationSec counts as zero here.
  for (const auto& s : comp.video) duration = std::max(duration, s.positionSec + std::max(0.0, s.durationSec));
  for (const auto& s : comp.audio) duration = std::max(duration, s.positionSec + std::max(0.0, s.durationSec));
  job.durationSec = duration;

  // What the real video clips are.
  const MediaSegment* first = nullptr;
  MediaInfo firstInfo;
  bool allHap = true, sameFormat = true, anyAlpha = false;
  for (const auto& s : comp.video) {
    if (s.filler) continue;
    // Each real clip is probed. Clips without video are ignored for the choice of output.
    const MediaInfo info = probeMedia(s.file);
    if (!info.hasVideo) continue;
    allHap = allHap && info.videoIsHap;
    anyAlpha = anyAlpha || tagHasAlpha(info.videoTag);
    if (!first) {
      first = &s;
      firstInfo = info;
    } else if (info.videoTag != firstInfo.videoTag || info.width != firstInfo.width || info.height != firstInfo.height) {
      sameFormat = false;
    }
  }
  if (first) {
    VideoOutput output;
    // When transcoding, packets are copied only if every clip is Hap and Hap is asked for.
    // Example: two Hap clips of different sizes with hap set would be Copy, but sameFormat is
    // false, so they are re-encoded as Hap.
    if (transcode) {
      output = (allHap && hap) ? VideoOutput::Copy : outputForFlags(alpha, hap);
      if (output == VideoOutput::Copy && !sameFormat) output = anyAlpha ? VideoOutput::HapAlpha : VideoOutput::Hap;
    } else {
      output = VideoOutput::Copy;
      // Without transcoding, a copy also needs a variant that has a black filler; otherwise the
      // comp is encoded as Hap.
      if (!allHap || !sameFormat || !hapVariantOfTag(firstInfo.videoTag)) {
        output = anyAlpha ? VideoOutput::HapAlpha : VideoOutput::Hap;
        LogFormat("comp: the clips differ in codec, Hap variant or size; encoding the comp as %s (%dx%d)",
                  outputName(output), firstInfo.width, firstInfo.height);
      }
    }
    if (output == VideoOutput::Copy) {
      auto p = std::make_unique<CopyProducer>();
      p->segments = comp.video;
      Input in;
      // The first clip is opened only to copy its codec parameters into the output track.
      if (!openInput(first->file, AVMEDIA_TYPE_VIDEO, -1, false, in, error)) return false;
      p->stream = avformat_new_stream(oc, nullptr);
      if (!p->stream || avcodec_parameters_copy(p->stream->codecpar, in.stream->codecpar) < 0) return false;
      // Copied pieces are restamped on the comp grid by CopyProducer, so the track uses that time
      // base.
      p->stream->time_base = p->timeBase;
      p->stream->avg_frame_rate = in.stream->avg_frame_rate;
      if (const auto variant = hapVariantOfTag(firstInfo.videoTag)) {
        p->filler = encodeBlackHapFrame(*variant, firstInfo.width, firstInfo.height);
        if (!p->filler)
          LogFormat("comp: no black %s frame at %dx%d; gaps keep the picture before them", outputName(*variant),
                    firstInfo.width, firstInfo.height);
      }
      job.producers.push_back(std::move(p));
    } else {
      auto p = std::make_unique<VideoEncodeProducer>();
      p->segments = comp.video;
      // Encodes at the first clip's size; convert scales every other clip into it.
      if (!openVideoEncoder(output, firstInfo.width, firstInfo.height, p->timeBase, AVRational{0, 1}, globalHeader,
                            p->encoder, p->picture, error))
        return false;
      p->stream = avformat_new_stream(oc, nullptr);
      if (!p->stream || avcodec_parameters_from_context(p->stream->codecpar, p->encoder.get()) < 0) return false;
      p->stream->time_base = p->timeBase;
      job.producers.push_back(std::move(p));
    }
  }
  // A comp whose audio is only fillers gets no audio track.
  const bool anyAudio = std::any_of(comp.audio.begin(), comp.audio.end(), [](const MediaSegment& s) { return !s.filler; });
  if (anyAudio) {
    auto p = std::make_unique<AudioProducer>();
    p->segments = comp.audio;
    p->timeBase = AVRational{1, kAudioRate};
    if (!openAudioEncoder(globalHeader, p->encoder, p->fifo, error)) return false;
    p->stream = avformat_new_stream(oc, nullptr);
    if (!p->stream || avcodec_parameters_from_context(p->stream->codecpar, p->encoder.get()) < 0) return false;
    p->stream->time_base = p->timeBase;
    job.producers.push_back(std::move(p));
  }
  return true;
}

}  // namespace

VideoConvertorHap::VideoConvertorHap() = default;

// Cancels first so a running job stops soon, then waits for the queue so run() cannot touch
// members after they are gone.
VideoConvertorHap::~VideoConvertorHap() {
  cancel();
  queue_.drain();
}

// The lock matters because finish() reads the delegate on the queue's thread.
void VideoConvertorHap::setDelegate(TranscoderDelegate* delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

void VideoConvertorHap::transcodeAsset(const MovieAsset& asset, const std::string& path, bool transcode, bool alpha,
                                       bool hap, uint64_t token) {
  start(asset, path, transcode, alpha, hap, false, token);
}

void VideoConvertorHap::transcodeMutableComposition(const Composition& composition, const std::string& path,
                                                    bool transcode, bool hap, uint64_t token) {
  // An empty file plus the composition makes start() take the composition branch. Compositions
  // always use alpha false.
  start(MovieAsset{{}, composition}, path, transcode, false, hap, true, token);
}

void VideoConvertorHap::cancel() {
  std::lock_guard lock(mutex_);
  // Only marks the job. run() notices before its next step and finishes without a result.
  if (current_) current_->cancelled = true;
}

double VideoConvertorHap::getNormalizedProgress() const { return progress_.load(); }

void VideoConvertorHap::start(const MovieAsset& asset, const std::string& path, bool transcode, bool alpha, bool hap,
                              bool composition, uint64_t token) {
  auto job = std::make_shared<Job>();
  job->token = token;
  job->finalPath = path;
  {
    std::lock_guard lock(mutex_);
    if (current_) current_->cancelled = true;  // one job at a time: the running one stops
    current_ = job;
  }
  // Progress belongs to the newest job, so it resets even though the superseded job may still be
  // running.
  progress_ = 0.0;
  const char* operation = composition ? "transcodeMutableComposition" : "transcodeAsset";
  std::string error;
  // Every failure before queuing still reports to the delegate (with no result) and removes the
  // temporary file.
  auto fail = [&](const std::string& why) {
    LogFormat("\t\terr: %s in %s", why.c_str(), operation);
    finish(job, std::nullopt);
  };
  if (path.empty()) return fail("no output path");
  if (!asset.composition && asset.file.empty()) return fail("asset is nil");
  job->tempPath = temporaryPathFor(path, error);
  if (job->tempPath.empty()) return fail(error);
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "mov", job->tempPath.c_str()) < 0 || !oc)
    return fail("couldn't make asset writer");
  // Owned by the job immediately, so every later failure frees the context and closes any opened
  // file.
  job->out.reset(oc);
  const bool ok = asset.composition ? setUpComposition(*job, *asset.composition, transcode, alpha, hap, error)
                                    : setUpAsset(*job, asset.file, transcode, alpha, hap, error);
  if (!ok) return fail(error.empty() ? "set-up failed" : error);
  // Producers exist only for usable tracks. A file whose tracks were all skipped is reported as a
  // failure.
  if (job->producers.empty()) return fail("nothing to write: no track could be used");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The "file:" prefix and the whitelist make the path open only as a local file, whatever
  // characters it contains.
  int rc = avio_open2(&oc->pb, ("file:" + job->tempPath).c_str(), AVIO_FLAG_WRITE, nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return fail("couldn't open " + job->tempPath + ": " + ffmpegErrorText(rc));
  // The header is written on the calling thread. run() then only writes packets and the trailer.
  rc = avformat_write_header(oc, nullptr);
  if (rc < 0) return fail("couldn't start writing: " + ffmpegErrorText(rc));
  // If the queue refuses the job, it fails here and its temporary file is removed.
  if (!queue_.async([this, job] { run(job); })) fail("the transcoder's queue is full");
}

void VideoConvertorHap::run(const std::shared_ptr<Job>& job) {
  AVFormatContext* oc = job->out.get();
  std::vector<PacketPtr> packets;
  std::string error;
  uint64_t written = 0;
  for (;;) {
    if (job->cancelled) {
      LogFormat("convert: job for %s cancelled", job->finalPath.c_str());
      return finish(job, std::nullopt);
    }
    // The track that is furthest behind goes next, so the file stays interleaved.
    Producer* next = nullptr;
    // Ties go to the earlier producer in build order. Finished producers are never picked, and the
    // loop ends when all are done.
    for (auto& p : job->producers)
      if (!p->done && (!next || p->lastSec < next->lastSec)) next = p.get();
    if (!next) break;
    packets.clear();
    const bool more = next->step(packets, error);
    // A producer signals failure through error, not its return value. A false return with an empty
    // error just means that track ended.
    if (!error.empty()) {
      LogFormat("convert: %s (writing %s)", error.c_str(), job->finalPath.c_str());
      return finish(job, std::nullopt);
    }
    for (PacketPtr& pkt : packets) {
      av_packet_rescale_ts(pkt.get(), next->timeBase, next->stream->time_base);
      pkt->stream_index = next->stream->index;
      const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      if (ts != AV_NOPTS_VALUE) {
        // The end of the newest packet, which decides when this track is picked again.
        next->lastSec = ticksToSeconds(ts + pkt->duration, next->stream->time_base);
        // Capped below 1 so only finish() reports completion. Example: a packet at 15 s of a 60 s
        // job gives 0.25.
        if (job->durationSec > 0) progress_ = std::min(0.99, ticksToSeconds(ts, next->stream->time_base) / job->durationSec);
      }
      // The writer may hold packets back to interleave them.
      const int rc = av_interleaved_write_frame(oc, pkt.get());
      if (rc < 0) {
        LogFormat("convert: writing %s failed: %s", job->finalPath.c_str(), ffmpegErrorText(rc).c_str());
        return finish(job, std::nullopt);
      }
      ++written;
    }
    // The packets already returned were written, so a track's final packets are not lost when it
    // ends.
    if (!more) next->done = true;
  }
  if (written == 0) {
    LogFormat("convert: nothing could be written to %s", job->finalPath.c_str());
    return finish(job, std::nullopt);
  }
  int rc = av_write_trailer(oc);
  // A write error recorded on the I/O context is also a failure, even when the trailer call
  // succeeded.
  if (rc >= 0 && oc->pb->error < 0) rc = oc->pb->error;
  if (rc >= 0) rc = avio_closep(&oc->pb);
  if (rc < 0) {
    LogFormat("convert: finishing %s failed: %s", job->finalPath.c_str(), ffmpegErrorText(rc).c_str());
    return finish(job, std::nullopt);
  }
  // Only a complete movie replaces the final path. On failure, the temporary file is removed by
  // finish().
  if (::rename(job->tempPath.c_str(), job->finalPath.c_str()) != 0) {
    LogFormat("convert: cannot move the finished movie to %s", job->finalPath.c_str());
    return finish(job, std::nullopt);
  }
  // Cleared so neither finish() nor the Job's destructor unlinks the file that now has the final
  // name.
  job->tempPath.clear();
  finish(job, job->finalPath);
}

void VideoConvertorHap::finish(const std::shared_ptr<Job>& job, const std::optional<std::string>& result) {
  // The output and the temporary file go before the report, so a reader of the report sees the
  // final state of the folder.
  job->out.reset();
  if (!job->tempPath.empty()) {
    ::unlink(job->tempPath.c_str());
    job->tempPath.clear();
  }
  // Closes the inputs and encoders now instead of when the last holder releases the Job.
  job->producers.clear();
  TranscoderDelegate* delegate = nullptr;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_;
    // A job replaced by a newer one leaves current_ and progress_ to that newer job.
    if (current_ == job) {
      current_.reset();
      // A cancelled job does not report full progress.
      if (!job->cancelled) progress_ = 1.0;
    }
  }
  // Called outside the lock, so the delegate may call back into this object, for example to start
  // another job.
  if (delegate) delegate->finishedTranscoding(job->token, result);
}

}  // namespace tolvane
