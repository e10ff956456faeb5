#include "engine/sources/FFmpegFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace tolvane {
namespace {

// "file:" keeps a path with a colon from being read as another protocol's address.
std::string fileURL(const std::string& path) { return "file:" + path; }

}  // namespace

void FFmpegFree::operator()(AVFormatContext* format) const { avformat_close_input(&format); }
void FFmpegFree::operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
void FFmpegFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void FFmpegFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void FFmpegFree::operator()(AVIOContext* io) const { avio_closep(&io); }
void FFmpegFree::operator()(SwsContext* sws) const { sws_freeContext(sws); }

FileIOPtr openFileIO(const std::string& path, std::string* error) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVIOContext* io = nullptr;
  const int rc = avio_open2(&io, fileURL(path).c_str(), AVIO_FLAG_READ, nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) {
    if (error) *error = ffmpegErrorText(rc);
    return nullptr;
  }
  return FileIOPtr(io);
}

FormatPtr openFileFormat(const std::string& path, AVDictionary** options, std::string* error) {
  AVDictionary* own = nullptr;
  AVDictionary** used = options ? options : &own;
  av_dict_set(used, "protocol_whitelist", "file", 0);
  AVFormatContext* format = nullptr;
  const int rc = avformat_open_input(&format, fileURL(path).c_str(), nullptr, used);
  av_dict_free(&own);
  if (rc < 0) {  // avformat_open_input frees the context on failure
    if (error) *error = ffmpegErrorText(rc);
    return nullptr;
  }
  return FormatPtr(format);
}

std::string ffmpegErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace tolvane
