#include "engine/sources/FFmpegFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvane {
namespace {

// FFmpeg's own file protocol reads in blocks of this size.
constexpr int kIOBufferBytes = 32 * 1024;
// The protocol list of every demuxer context made here: it names no protocol, so a nested
// demuxer that opens files by itself (the "concat" list does) is refused like io_open below.
constexpr const char* kNoProtocols = "none";

// What one reading context reads: a checked file or bytes in memory, and its own position.
struct IOSource {
  std::shared_ptr<const MediaFile> file;
  SharedBytes bytes;
  int64_t position = 0;

  int64_t size() const { return file ? file->sizeBytes() : static_cast<int64_t>(bytes->size()); }
};

int readIO(void* opaque, uint8_t* buffer, int size) {
  auto* source = static_cast<IOSource*>(opaque);
  if (size <= 0) return 0;
  if (source->file) {
    const int64_t n = source->file->readAt(source->position, buffer, static_cast<size_t>(size));
    if (n < 0) return AVERROR(errno ? errno : EIO);
    if (n == 0) return AVERROR_EOF;
    source->position += n;
    return static_cast<int>(n);
  }
  const int64_t left = static_cast<int64_t>(source->bytes->size()) - source->position;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<int64_t>(left, size));
  std::memcpy(buffer, source->bytes->data() + source->position, static_cast<size_t>(n));
  source->position += n;
  return n;
}

int64_t seekIO(void* opaque, int64_t offset, int whence) {
  auto* source = static_cast<IOSource*>(opaque);
  whence &= ~AVSEEK_FORCE;
  const int64_t size = source->size();
  if (whence == AVSEEK_SIZE) return size >= 0 ? size : AVERROR(EIO);
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = source->position;
  } else if (whence == SEEK_END) {
    if (size < 0) return AVERROR(EIO);
    base = size;
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
  // Bytes in memory end where they end; a file may be read past the size seen (it may grow).
  if (!source->file && target > size) return AVERROR(EINVAL);
  source->position = target;
  return target;
}

// No demuxer opens a second file (or the same path again) on its own.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

FileIOPtr makeIO(std::unique_ptr<IOSource> source) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferBytes));
  if (!buffer) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, kIOBufferBytes, 0, source.get(), &readIO, nullptr, &seekIO);
  if (!io) {
    av_free(buffer);
    return nullptr;
  }
  source.release();  // the context's opaque from here; freed with it
  return FileIOPtr(io);
}

FormatPtr openFormatOver(FileIOPtr io, const std::string& name, AVDictionary** options, std::string* error) {
  if (!io) {
    if (error) *error = "out of memory";
    return nullptr;
  }
  AVFormatContext* format = avformat_alloc_context();
  if (!format) {
    if (error) *error = "out of memory";
    return nullptr;
  }
  AVDictionary* own = nullptr;
  AVDictionary** used = options ? options : &own;
  av_dict_set(used, "protocol_whitelist", kNoProtocols, 0);
  AVIOContext* reader = io.release();  // freed with the format from here (FFmpegFree)
  format->pb = reader;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = &refuseOpen;
  const int rc = avformat_open_input(&format, name.c_str(), nullptr, used);
  av_dict_free(&own);
  if (rc < 0) {
    // avformat_open_input freed the context on failure, but never a reading context of ours.
    FFmpegFree{}(reader);
    if (error) *error = ffmpegErrorText(rc);
    return nullptr;
  }
  return FormatPtr(format);
}

}  // namespace

void FFmpegFree::operator()(AVFormatContext* format) const {
  if (!format) return;
  AVIOContext* own = (format->flags & AVFMT_FLAG_CUSTOM_IO) ? format->pb : nullptr;
  avformat_close_input(&format);
  (*this)(own);
}
void FFmpegFree::operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
void FFmpegFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void FFmpegFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void FFmpegFree::operator()(AVIOContext* io) const {
  if (!io) return;
  delete static_cast<IOSource*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}
void FFmpegFree::operator()(SwsContext* sws) const { sws_freeContext(sws); }

FileIOPtr openFileIO(std::shared_ptr<const MediaFile> file) {
  if (!file) return nullptr;
  auto source = std::make_unique<IOSource>();
  source->file = std::move(file);
  return makeIO(std::move(source));
}

FileIOPtr openMemoryIO(SharedBytes bytes) {
  if (!bytes) return nullptr;
  auto source = std::make_unique<IOSource>();
  source->bytes = std::move(bytes);
  return makeIO(std::move(source));
}

FormatPtr openFileFormat(std::shared_ptr<const MediaFile> file, AVDictionary** options, std::string* error) {
  if (!file) {
    if (error) *error = "no file";
    return nullptr;
  }
  const std::string name = file->path();
  return openFormatOver(openFileIO(std::move(file)), name, options, error);
}

FormatPtr openMemoryFormat(SharedBytes bytes, const std::string& name, AVDictionary** options, std::string* error) {
  if (!bytes) {
    if (error) *error = "no bytes";
    return nullptr;
  }
  return openFormatOver(openMemoryIO(std::move(bytes)), name, options, error);
}

FormatPtr openFileFormat(const std::string& path, AVDictionary** options, std::string* error) {
  MediaFileKind kind = MediaFileKind::kMissing;
  std::string why;
  std::shared_ptr<const MediaFile> file = MediaFile::open(path, kind, why);
  if (!file) {
    if (error) *error = why;
    return nullptr;
  }
  return openFileFormat(std::move(file), options, error);
}

std::string ffmpegErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace tolvane
