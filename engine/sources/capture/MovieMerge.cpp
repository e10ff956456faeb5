// Audio and video of two files into one movie, without re-encoding (Recorder.h).
#include "engine/sources/capture/Recorder.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/platform/Log.h"
#include "engine/sources/capture/LibavText.h"

namespace tolvane {
namespace {

// Owns one opened input file. The destructor closes it whether or not open succeeded, since
// avformat_close_input accepts a null context.
struct Input {
  AVFormatContext* context = nullptr;
  ~Input() { avformat_close_input(&context); }
  // Returns the first negative libav error, from opening or from reading stream information, else
  // a non-negative value.
  int open(const std::filesystem::path& file) {
    int r = avformat_open_input(&context, file.c_str(), nullptr, nullptr);
    if (r >= 0) r = avformat_find_stream_info(context, nullptr);
    return r;
  }
  int find(AVMediaType type) const { return context ? av_find_best_stream(context, type, -1, -1, nullptr, 0) : -1; }
};

// The output holds a video and an audio track with at least one packet each.
bool holdsBothTracks(const std::filesystem::path& file) {
  // Reading stops once a packet of each track has been seen, or at the end of the file.
  Input check;
  if (check.open(file) < 0) return false;
  int video = check.find(AVMEDIA_TYPE_VIDEO), audio = check.find(AVMEDIA_TYPE_AUDIO);
  if (video < 0 || audio < 0) return false;
  bool sawVideo = false, sawAudio = false;
  AVPacket* packet = av_packet_alloc();
  while ((!sawVideo || !sawAudio) && av_read_frame(check.context, packet) >= 0) {
    sawVideo |= packet->stream_index == video;
    sawAudio |= packet->stream_index == audio;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return sawVideo && sawAudio;
}

}  // namespace

std::string mergeAudioWithVideo(const std::filesystem::path& audioFile, const std::filesystem::path& videoFile,
                                const std::filesystem::path& output) {
  Input audio, video;
  int r = audio.open(audioFile);
  if (r < 0) return "cannot open " + audioFile.string() + ": " + avErrorText(r);
  if ((r = video.open(videoFile)) < 0) return "cannot open " + videoFile.string() + ": " + avErrorText(r);
  const int audioIndex = audio.find(AVMEDIA_TYPE_AUDIO);
  if (audioIndex < 0) return "no audiotrack found";
  const int videoIndex = video.find(AVMEDIA_TYPE_VIDEO);
  if (videoIndex < 0) return "no videotrack found";
  AVStream* audioIn = audio.context->streams[audioIndex];
  AVStream* videoIn = video.context->streams[videoIndex];

  // The audio's duration bounds the video (the merge spans the audio).
  int64_t audioDurationUs = audio.context->duration != AV_NOPTS_VALUE ? audio.context->duration : INT64_MAX;

  // Any existing output is removed first; a failure to remove is ignored.
  std::error_code ec;
  std::filesystem::remove(output, ec);
  AVFormatContext* out = nullptr;
  if ((r = avformat_alloc_output_context2(&out, nullptr, "mov", output.c_str())) < 0)
    return "cannot make " + output.string() + ": " + avErrorText(r);
  std::string error;
  // Output stream 0 is the audio and 1 the video, matching inputs, sources and indices below.
  AVStream* streams[2] = {avformat_new_stream(out, nullptr), avformat_new_stream(out, nullptr)};
  AVStream* inputs[2] = {audioIn, videoIn};
  for (int i = 0; i < 2 && error.empty(); ++i) {
    if (!streams[i] || avcodec_parameters_copy(streams[i]->codecpar, inputs[i]->codecpar) < 0) {
      error = "cannot add a track";
      break;
    }
    // Let the muxer choose the tag for the new container (a WAV's tag means nothing in a movie),
    // but keep the video's, which came from a movie.
    if (i == 0) streams[i]->codecpar->codec_tag = 0;
    // The muxer may change this time base when it writes the header, so each packet is later
    // rescaled from the input's time base to the output's.
    streams[i]->time_base = inputs[i]->time_base;
  }
  if (error.empty() && (r = avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE)) < 0)
    error = "cannot create " + output.string() + ": " + avErrorText(r);
  if (error.empty() && (r = avformat_write_header(out, nullptr)) < 0) error = "cannot write: " + avErrorText(r);

  if (error.empty()) {
    AVPacket* packets[2] = {av_packet_alloc(), av_packet_alloc()};
    bool pending[2] = {false, false};
    bool done[2] = {false, false};
    Input* sources[2] = {&audio, &video};
    const int indices[2] = {audioIndex, videoIndex};
    int64_t firstDts[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};
    // Reads up to the next packet of track i and marks it pending. Packets of other streams are
    // discarded, and the end of the file or a read error marks the track done.
    auto next = [&](int i) {
      while (!done[i]) {
        if (av_read_frame(sources[i]->context, packets[i]) < 0) {
          done[i] = true;
          return;
        }
        if (packets[i]->stream_index == indices[i]) {
          pending[i] = true;
          return;
        }
        av_packet_unref(packets[i]);
      }
    };
    // Times count from the track's first timestamp, which this records on first use. With a
    // 1/90000 time base and a first dts of 1000, a dts of 91000 gives 1,000,000 microseconds.
    auto timeUs = [&](int i) {
      int64_t t = packets[i]->dts != AV_NOPTS_VALUE ? packets[i]->dts : packets[i]->pts;
      if (firstDts[i] == AV_NOPTS_VALUE) firstDts[i] = t;
      return av_rescale_q(t - firstDts[i], inputs[i]->time_base, AVRational{1, 1000000});
    };
    next(0);
    next(1);
    while (error.empty() && (pending[0] || pending[1])) {
      // The earlier of the two pending packets is written first, audio on a tie; when only one
      // track has a packet, that one goes.
      int i = !pending[0] ? 1 : !pending[1] ? 0 : (timeUs(0) <= timeUs(1) ? 0 : 1);
      int64_t at = timeUs(i);
      pending[i] = false;
      // Once a video packet reaches the audio's duration the video is marked done, so no later
      // video is written either.
      if (i == 1 && at >= audioDurationUs) {  // video past the audio's end is left out
        av_packet_unref(packets[i]);
        done[i] = true;
        continue;
      }
      // Both tracks start at zero.
      int64_t shift = firstDts[i];
      if (packets[i]->pts != AV_NOPTS_VALUE) packets[i]->pts -= shift;
      if (packets[i]->dts != AV_NOPTS_VALUE) packets[i]->dts -= shift;
      av_packet_rescale_ts(packets[i], inputs[i]->time_base, streams[i]->time_base);
      packets[i]->stream_index = streams[i]->index;
      // The input's byte position means nothing in the new file.
      packets[i]->pos = -1;
      if ((r = av_interleaved_write_frame(out, packets[i])) < 0) error = "cannot write: " + avErrorText(r);
      next(i);
    }
    av_packet_free(&packets[0]);
    av_packet_free(&packets[1]);
    if (error.empty() && (r = av_write_trailer(out)) < 0) error = "cannot finish: " + avErrorText(r);
  }
  // The file is closed even after an error; a close error is reported only when nothing failed
  // earlier.
  if (out->pb && (r = avio_closep(&out->pb)) < 0 && error.empty()) error = "cannot close: " + avErrorText(r);
  avformat_free_context(out);
  // The finished file is reopened and checked for a packet of each track.
  if (error.empty() && !holdsBothTracks(output)) error = "the merged movie does not hold both tracks";
  // Any error deletes the partial output; an empty string means success.
  if (!error.empty()) std::filesystem::remove(output, ec);
  return error;
}

}  // namespace tolvane
