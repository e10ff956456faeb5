#pragma once
// FFmpeg objects held by std::unique_ptr, and the one way the sources open a media file through
// FFmpeg: the "file" protocol only, with the path behind a "file:" prefix so that a colon in it
// is never read as another protocol's address. Bad input yields nullptr and the reason; nothing
// here logs.
//
// Threads: free functions without shared state; each object belongs to its caller.

#include <memory>
#include <string>

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwsContext;

namespace tolvane {

struct FFmpegFree {
  void operator()(AVFormatContext* format) const;  // avformat_close_input
  void operator()(AVCodecContext* codec) const;    // avcodec_free_context
  void operator()(AVFrame* frame) const;           // av_frame_free
  void operator()(AVPacket* packet) const;         // av_packet_free
  void operator()(AVIOContext* io) const;          // avio_closep (contexts from openFileIO)
  void operator()(SwsContext* sws) const;          // sws_freeContext
};
using FormatPtr = std::unique_ptr<AVFormatContext, FFmpegFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, FFmpegFree>;
using FramePtr = std::unique_ptr<AVFrame, FFmpegFree>;
using PacketPtr = std::unique_ptr<AVPacket, FFmpegFree>;
using FileIOPtr = std::unique_ptr<AVIOContext, FFmpegFree>;
using SwsPtr = std::unique_ptr<SwsContext, FFmpegFree>;

// The file's bytes, for reads at chosen positions; nullptr with the reason in *error.
FileIOPtr openFileIO(const std::string& path, std::string* error);

// The file opened with a demuxer (avformat_open_input, stream info not read yet). `options` are
// further demuxer options (may be null; what FFmpeg did not take is left in it, the caller frees
// it); the protocol restriction is added here. nullptr with the reason in *error.
FormatPtr openFileFormat(const std::string& path, AVDictionary** options, std::string* error);

// FFmpeg's error text for a return code.
std::string ffmpegErrorText(int code);

}  // namespace tolvane
