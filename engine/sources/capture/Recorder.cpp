#include "engine/sources/capture/Recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/platform/FileMove.h"
#include "engine/platform/Log.h"
#include "engine/sources/capture/LibavText.h"
#include "engine/platform/SerialQueue.h"

namespace tolvane {
namespace {

// The encoder of each recording codec: FFmpeg encoder, the pixel format it takes, the multiple
// its sides must be, and the options the codec's look in the movie needs.
struct CodecSetup {
  int32_t codec;
  const char* encoder;
  AVPixelFormat pixelFormat;
  int sideMultiple;
};
constexpr CodecSetup kCodecSetups[] = {
    {static_cast<int32_t>(RecorderCodec::kHap), "hap", AV_PIX_FMT_RGBA, 4},
    {static_cast<int32_t>(RecorderCodec::kProRes422), "prores_ks", AV_PIX_FMT_YUV422P10LE, 2},
    {static_cast<int32_t>(RecorderCodec::kH264), "libx264", AV_PIX_FMT_YUV420P, 2},
};
// Any other number: the frames as they arrive.
constexpr CodecSetup kUncompressed{-1, "rawvideo", AV_PIX_FMT_RGBA, 1};

const CodecSetup& setupFor(int32_t codec) {
  for (const CodecSetup& s : kCodecSetups)
    if (s.codec == codec) return s;
  return kUncompressed;
}

// Encoder time base: fine enough that frames of any camera rate keep distinct times.
constexpr AVRational kTimeBase{1, 90000};
constexpr int kNominalFrameRate = 30;

std::filesystem::path temporaryMovie() {
  static std::atomic<uint64_t> counter{0};
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  return folder / stringFormat("tolvane-recording-%d-%llu.mov", static_cast<int>(::getpid()),
                               static_cast<unsigned long long>(++counter));
}

}  // namespace

struct Recorder::Writer {
  AVFormatContext* output = nullptr;
  AVCodecContext* encoder = nullptr;
  AVStream* stream = nullptr;
  SwsContext* scaler = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::vector<uint8_t> padded;  // RGBA at the padded size, when padding is needed
  int width = 0, height = 0;              // the camera's
  int paddedWidth = 0, paddedHeight = 0;  // the encoder's
  bool headerWritten = false;
  bool sessionStarted = false;
  int64_t firstUs = 0;
  int64_t lastPts = -1;

  ~Writer() {
    avcodec_free_context(&encoder);
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    if (output) {
      if (output->pb) avio_closep(&output->pb);
      avformat_free_context(output);
    }
  }

  // Sends what the encoder has ready to the file; false on a write error.
  bool drainPackets() {
    for (;;) {
      int r = avcodec_receive_packet(encoder, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      // The last sample of a movie takes its packet's duration: one nominal frame.
      if (packet->duration <= 0) packet->duration = kTimeBase.den / (kTimeBase.num * kNominalFrameRate);
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(output, packet);
      if (r < 0) {
        LogFormat("recorder: cannot write: %s", avErrorText(r).c_str());
        return false;
      }
    }
  }
};

Recorder::Recorder(RecorderDelegate* delegate)
    : delegate_(delegate), movieWritingQueue_(std::make_unique<SerialQueue>(kQueueName)) {
  // The encoders' chatter (statistics at every close) is not for the engine's log.
  av_log_set_level(AV_LOG_ERROR);
}

Recorder::~Recorder() {
  movieWritingQueue_.reset();  // the running step finishes; the waiting ones are dropped
  writer_.reset();
  if (!keepMovieFile_ && !movieFile_.empty()) removeFile(movieFile_);
}

void Recorder::drain() { movieWritingQueue_->drain(); }

bool Recorder::waitUntilArmed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(armedMutex_);
  return armedChanged_.wait_for(lock, timeout, [this] { return armed_.load(); });
}

void Recorder::removeFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec) && !std::filesystem::remove(file, ec) && ec)
    LogFormat("removefile error: %s", ec.message().c_str());
}

void Recorder::armRecorder() {
  if (armed_.load()) return;
  busyarming_ = true;
  movieWritingQueue_->async([this] {
    if (recordingWillBeStarted_.load() || recording_.load() || writer_) return;
    createWriter();
  });
}

void Recorder::createWriter() {
  movieFile_ = temporaryMovie();
  keepMovieFile_ = false;
  auto writer = std::make_unique<Writer>();
  int r = avformat_alloc_output_context2(&writer->output, nullptr, "mov", movieFile_.c_str());
  if (r >= 0) r = avio_open(&writer->output->pb, movieFile_.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) {
    LogFormat("assetwriter creation error: %s", avErrorText(r).c_str());
    if (delegate_) delegate_->error(*this, "error Assetwriter could not be made");
    return;  // stays arming without a writer
  }
  writer_ = std::move(writer);
  hasWriter_ = true;
  shouldCreateWriterInput_ = true;
}

bool Recorder::setupVideoInput(int width, int height) {
  Writer& w = *writer_;
  const CodecSetup& setup = setupFor(codec_.load());
  auto fail = [&](const char* why, int code) {
    LogFormat("recorder: %s: %s", why, avErrorText(code).c_str());
    if (delegate_) delegate_->error(*this, "error Assetwriter could not add video input");
    return false;
  };
  const AVCodec* codec = avcodec_find_encoder_by_name(setup.encoder);
  if (!codec) return fail(setup.encoder, AVERROR_ENCODER_NOT_FOUND);
  const int m = setup.sideMultiple;
  w.width = width;
  w.height = height;
  w.paddedWidth = (width + m - 1) / m * m;
  w.paddedHeight = (height + m - 1) / m * m;
  w.encoder = avcodec_alloc_context3(codec);
  w.encoder->width = w.paddedWidth;
  w.encoder->height = w.paddedHeight;
  w.encoder->pix_fmt = setup.pixelFormat;
  w.encoder->time_base = kTimeBase;
  // The nominal camera rate: the rate control of libx264 spreads the bit rate over this many
  // frames a second (the time stamps themselves keep the camera's timing).
  w.encoder->framerate = AVRational{kNominalFrameRate, 1};
  w.encoder->sample_aspect_ratio = AVRational{1, 1};
  if (w.output->oformat->flags & AVFMT_GLOBALHEADER) w.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The encoder's own threads (libavcodec's default for API callers is one): ProRes at 720p on one
  // thread cannot keep up with a 30 fps camera.
  w.encoder->thread_count = 0;
  AVDictionary* options = nullptr;
  switch (static_cast<RecorderCodec>(setup.codec)) {
    case RecorderCodec::kH264:
      w.encoder->bit_rate = h264BitRate(width, height);
      w.encoder->gop_size = 1;  // every frame a key frame
      w.encoder->max_b_frames = 0;
      av_dict_set(&options, "preset", "veryfast", 0);
      break;
    case RecorderCodec::kProRes422:
      av_dict_set(&options, "profile", "standard", 0);
      av_dict_set(&options, "vendor", "apl0", 0);
      break;
    case RecorderCodec::kHap:
      break;
  }
  int r = avcodec_open2(w.encoder, codec, &options);
  av_dict_free(&options);
  if (r < 0) return fail("cannot open the encoder", r);
  w.stream = avformat_new_stream(w.output, nullptr);
  if (!w.stream) return fail("cannot add a stream", AVERROR(ENOMEM));
  w.stream->time_base = kTimeBase;
  avcodec_parameters_from_context(w.stream->codecpar, w.encoder);
  if ((r = avformat_write_header(w.output, nullptr)) < 0) return fail("cannot write the header", r);
  w.headerWritten = true;
  w.frame = av_frame_alloc();
  w.packet = av_packet_alloc();
  w.frame->format = setup.pixelFormat;
  w.frame->width = w.paddedWidth;
  w.frame->height = w.paddedHeight;
  if ((r = av_frame_get_buffer(w.frame, 0)) < 0) return fail("cannot allocate a frame", r);
  if (setup.pixelFormat != AV_PIX_FMT_RGBA) {
    w.scaler = sws_getContext(w.paddedWidth, w.paddedHeight, AV_PIX_FMT_RGBA, w.paddedWidth, w.paddedHeight,
                              setup.pixelFormat, SWS_POINT, nullptr, nullptr, nullptr);
    if (!w.scaler) return fail("cannot convert to the encoder's format", AVERROR(EINVAL));
  }
  return true;
}

void Recorder::recordCaptureOutput(const CaptureFrameRef& frame) {
  if (!frame || !hasWriter_.load() || (!shouldCreateWriterInput_.load() && !armed_.load())) return;
  if (framesQueued_.fetch_add(1) >= kMaxQueuedFrames) {
    framesQueued_.fetch_sub(1);
    ++framesDropped_;
    return;
  }
  bool queued = movieWritingQueue_->async([this, frame] {
    framesQueued_.fetch_sub(1);
    if (shouldCreateWriterInput_.load() && writer_ && !readyToRecordVideo_) {
      readyToRecordVideo_ = setupVideoInput(frame->width, frame->height);
      {
        std::lock_guard lock(armedMutex_);
        armed_ = true;  // armed even when the input could not be made
      }
      armedChanged_.notify_all();
      shouldCreateWriterInput_ = false;
      busyarming_ = false;
    }
    if (recordingWillBeStarted_.load() && readyToRecordVideo_) {
      recordingWillBeStarted_ = false;
      recording_ = true;
      if (delegate_) delegate_->isRecording(*this, true);
    }
    if (recording_.load() && !recordingWillBeStopped_.load() && writer_ && readyToRecordVideo_) writeFrame(*frame);
  });
  if (!queued) {
    framesQueued_.fetch_sub(1);
    ++framesDropped_;
  }
}

void Recorder::writeFrame(const CaptureFrame& frame) {
  Writer& w = *writer_;
  if (frame.width != w.width || frame.height != w.height) {
    ++framesDropped_;  // a frame of another size than the movie's; the capture restarts anyway
    return;
  }
  if (!w.sessionStarted) {
    w.sessionStarted = true;
    w.firstUs = frame.ptsUs;
  }
  int r = av_frame_make_writable(w.frame);
  if (r < 0) {
    LogFormat("assetWriter error %s", avErrorText(r).c_str());
    if (delegate_) delegate_->error(*this, "error Assetwriter failed");
    return;
  }
  // RGBA at the padded size: the camera rows, each padded with its last pixel, then the last
  // row repeated.
  const bool padding = w.paddedWidth != w.width || w.paddedHeight != w.height;
  const uint8_t* rgba = frame.rgba.data();
  int rgbaStride = w.width * 4;
  uint8_t* target = nullptr;
  int targetStride = 0;
  if (!w.scaler) {
    target = w.frame->data[0];
    targetStride = w.frame->linesize[0];
  } else if (padding) {
    w.padded.resize(static_cast<size_t>(w.paddedWidth) * static_cast<size_t>(w.paddedHeight) * 4);
    target = w.padded.data();
    targetStride = w.paddedWidth * 4;
  }
  if (target) {
    for (int y = 0; y < w.paddedHeight; ++y) {
      const uint8_t* from = rgba + static_cast<size_t>(std::min(y, w.height - 1)) * rgbaStride;
      uint8_t* to = target + static_cast<size_t>(y) * targetStride;
      std::memcpy(to, from, static_cast<size_t>(rgbaStride));
      for (int x = w.width; x < w.paddedWidth; ++x) std::memcpy(to + x * 4, from + (w.width - 1) * 4, 4);
    }
  }
  if (w.scaler) {
    const uint8_t* planes[4] = {padding ? w.padded.data() : rgba, nullptr, nullptr, nullptr};
    int strides[4] = {padding ? w.paddedWidth * 4 : rgbaStride, 0, 0, 0};
    sws_scale(w.scaler, planes, strides, 0, w.paddedHeight, w.frame->data, w.frame->linesize);
  }
  int64_t pts = av_rescale_q(frame.ptsUs - w.firstUs, AVRational{1, 1000000}, kTimeBase);
  if (pts <= w.lastPts) pts = w.lastPts + 1;
  w.lastPts = pts;
  w.frame->pts = pts;
  w.frame->pict_type = AV_PICTURE_TYPE_NONE;
  r = avcodec_send_frame(w.encoder, w.frame);
  if (r < 0 || !w.drainPackets()) {
    LogFormat("assetWriter error %s", avErrorText(r).c_str());
    if (delegate_) delegate_->error(*this, "error Assetwriter failed");
    return;
  }
  ++framesWritten_;
}

void Recorder::startRecording(const std::filesystem::path& destination) {
  movieWritingQueue_->async([this, destination] {
    if (recordingWillBeStarted_.load() || recording_.load() || !armed_.load()) {
      LogFormat("recorder: start for %s not taken (not armed, or already recording)", destination.c_str());
      // The caller claimed the name with an empty file; a start not taken leaves nothing behind.
      std::error_code ec;
      if (std::filesystem::is_regular_file(destination, ec) && std::filesystem::file_size(destination, ec) == 0)
        std::filesystem::remove(destination, ec);
      if (delegate_) delegate_->error(*this, "error Recording could not start");
      return;
    }
    recordingWillBeStarted_ = true;
    movieDestinationFile_ = destination;
  });
}

void Recorder::stopRecording() {
  movieWritingQueue_->async([this] {
    if (recordingWillBeStopped_.load() || !recording_.load()) return;
    recordingWillBeStopped_ = true;
    finish();
  });
}

void Recorder::abandonStart() {
  movieWritingQueue_->async([this] {
    if (!recordingWillBeStarted_.load() || recording_.load()) return;
    recordingWillBeStarted_ = false;
    std::error_code ec;
    std::filesystem::path destination = std::exchange(movieDestinationFile_, {});
    if (std::filesystem::is_regular_file(destination, ec) && std::filesystem::file_size(destination, ec) == 0)
      std::filesystem::remove(destination, ec);
    if (delegate_) delegate_->error(*this, "error Recording could not start");
  });
}

void Recorder::finish() {
  bool ok = writer_ && writer_->headerWritten;
  if (ok) {
    Writer& w = *writer_;
    int r = avcodec_send_frame(w.encoder, nullptr);
    ok = r >= 0 && w.drainPackets();
    if (ok && (r = av_write_trailer(w.output)) < 0) ok = false;
    if (ok && (r = avio_closep(&w.output->pb)) < 0) ok = false;
    if (!ok) LogFormat("AVAssetWriterStatusFailed: %s", avErrorText(r).c_str());
  }
  if (!ok) {
    // The failed writer takes no more frames: drop it so that the next request arms afresh. What
    // was written stays in the temporary folder for recovery.
    LogFormat("recorder: the unfinished movie stays at %s", movieFile_.c_str());
    keepMovieFile_ = true;
    movieFile_.clear();
    writer_.reset();
    hasWriter_ = false;
    readyToRecordVideo_ = false;
    armed_ = false;
    busyarming_ = false;
    recordingWillBeStopped_ = false;
    recording_ = false;
    movieDestinationFile_.clear();
    if (delegate_) delegate_->error(*this, "could not finish writing videofile");
    return;
  }
  if (framesDropped_.load() > 0)
    LogFormat("recorder: %llu frames dropped so far (the writing queue was full)",
              static_cast<unsigned long long>(framesDropped_.load()));
  writer_.reset();
  hasWriter_ = false;
  readyToRecordVideo_ = false;
  recordingWillBeStopped_ = false;
  recording_ = false;
  std::filesystem::path destination = std::exchange(movieDestinationFile_, {});
  bool moved = true;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(movieFile_, ec)) {
    logLine("file is not readable");
    moved = false;
  } else if (!destination.empty()) {
    std::string why;
    moved = moveFile(movieFile_, destination, why);
    if (!moved) {
      LogFormat("error copying file: %s", why.c_str());
      keepMovieFile_ = true;  // the only copy of the recording: never delete it
    } else if (!why.empty()) {
      logLine(why);
    }
  } else {
    removeFile(movieFile_);
  }
  std::filesystem::path kept = movieFile_;
  if (!keepMovieFile_) movieFile_.clear();
  armed_ = false;
  busyarming_ = false;
  if (destination.empty() || !delegate_) return;
  if (moved) {
    delegate_->isRecording(*this, false);
  } else {
    // The movie is complete but not where it was asked for: say where it is instead of
    // reporting the destination as if it were there.
    std::error_code removeEc;
    if (std::filesystem::exists(destination, removeEc) && std::filesystem::file_size(destination, removeEc) == 0)
      std::filesystem::remove(destination, removeEc);
    keepMovieFile_ = true;
    movieFile_.clear();  // not ours to delete any more
    delegate_->error(*this, "error Recording could not be moved, it is at " + kept.string());
  }
}

}  // namespace tolvane
