#pragma once
// FFmpeg objects held by std::unique_ptr, and the one way the sources read a media file through
// FFmpeg: over a file the engine has opened and checked itself (MediaFile, engine/platform), or
// over bytes in memory, never by handing FFmpeg a path or a URL.
//
// - FFmpeg reads through an AVIOContext of our own: positional reads of the checked descriptor
//   (MediaFile::readAt), with a position per context, so several contexts over one file (a probe,
//   an index, two decoders) never disturb each other and none of them reopens the path.
// - No demuxer may open anything else: a playlist, a reference movie, an image sequence or a
//   "concat" list naming other files (or a FIFO) gets its opens refused (the context's io_open,
//   and a protocol list that names no protocol for the nested demuxers that open on their own).
//   Such a file reads as nothing playable.
// - The path only names the file for format guessing by extension (image files without a
//   signature) and for log lines.
//
// Ownership: a FormatPtr made here owns its AVIOContext (freed with it); a FileIOPtr owns its
// buffer and what it reads (it holds the MediaFile or the bytes). Bad input yields nullptr and
// the reason; nothing here logs.
// Threads: free functions without shared state; each object belongs to its caller.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/MediaFileCheck.h"

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwsContext;

namespace tolvane {

struct FFmpegFree {
  void operator()(AVFormatContext* format) const;  // avformat_close_input, and the IO made here
  void operator()(AVCodecContext* codec) const;    // avcodec_free_context
  void operator()(AVFrame* frame) const;           // av_frame_free
  void operator()(AVPacket* packet) const;         // av_packet_free
  void operator()(AVIOContext* io) const;          // contexts from openFileIO / openMemoryIO only
  void operator()(SwsContext* sws) const;          // sws_freeContext
};
using FormatPtr = std::unique_ptr<AVFormatContext, FFmpegFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, FFmpegFree>;
using FramePtr = std::unique_ptr<AVFrame, FFmpegFree>;
using PacketPtr = std::unique_ptr<AVPacket, FFmpegFree>;
using FileIOPtr = std::unique_ptr<AVIOContext, FFmpegFree>;
using SwsPtr = std::unique_ptr<SwsContext, FFmpegFree>;

// A whole file's bytes held in memory (load-to-memory).
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// A reading context over the file (its own position, starting at 0) or over the bytes; nullptr
// only when memory runs out or nothing was given.
FileIOPtr openFileIO(std::shared_ptr<const MediaFile> file);
FileIOPtr openMemoryIO(SharedBytes bytes);

// The file opened with a demuxer (avformat_open_input over openFileIO; stream info not read
// yet). `options` are further demuxer options (may be null; what FFmpeg did not take is left in
// it, the caller frees it). nullptr with the reason in *error.
FormatPtr openFileFormat(std::shared_ptr<const MediaFile> file, AVDictionary** options, std::string* error);
// The same over bytes in memory; `name` stands in for the path (format guessing).
FormatPtr openMemoryFormat(SharedBytes bytes, const std::string& name, AVDictionary** options, std::string* error);
// The path opened and checked once (MediaFile::open: anything but a readable regular file is
// refused without waiting), then as above. For callers that start from a path (the comp maker,
// tests); a clip's load opens its file once and hands the MediaFile on.
FormatPtr openFileFormat(const std::string& path, AVDictionary** options, std::string* error);

// FFmpeg's error text for a return code.
std::string ffmpegErrorText(int code);

}  // namespace tolvane
