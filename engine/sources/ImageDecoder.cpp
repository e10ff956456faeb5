/*
 * Decodes a still image file through FFmpeg into a tightly packed DecodedImage, and reads the
 * picture size a PNG, GIF, BMP or JPEG header declares without decoding. decodeImageFile opens the
 * file, accepts only image demuxers, refuses an oversized declared size, then decodes the first
 * picture of the best video stream. A frame whose pixel format is in kNativeFormats has its rows
 * copied as they are. Any other frame goes through swscale to RGBA, grey or RGB at 8 bits per
 * sample, so every result matches a kLayouts row. declaredPictureSize works on raw bytes alone,
 * reading fixed header offsets.
 */
#include "engine/sources/ImageDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>

#include "engine/sources/FFmpegFile.h"

namespace tolvane {
namespace {

// One row of the table imageFormatForLayout searches; no two rows share a (samples, bits) pair, so
// their order does not change the answer.
struct LayoutEntry {
  int samplesPerPixel;
  int bitsPerPixel;
  uint32_t glFormat;
};
constexpr LayoutEntry kLayouts[] = {
    {1, 8, kGLLuminance},
    {4, 32, kGLRGBA},
    {3, 24, kGLRGB},
    {3, 32, kGLRGBA},
};

// Decoder pixel formats whose bytes the table takes as they are.
struct NativeFormat {
  AVPixelFormat format;
  int samplesPerPixel;
  int bitsPerPixel;
  bool alphaFirst;
};
// Each entry's samples and bits match a kLayouts row, so these bytes reach the table unchanged.
// ARGB keeps its alpha first and is flagged for moveAlphaLast.
constexpr NativeFormat kNativeFormats[] = {
    {AV_PIX_FMT_GRAY8, 1, 8, false},
    {AV_PIX_FMT_RGB24, 3, 24, false},
    {AV_PIX_FMT_RGB0, 3, 32, false},
    {AV_PIX_FMT_RGBA, 4, 32, false},
    {AV_PIX_FMT_ARGB, 4, 32, true},
};

// The full-range YUV formats of JPEG decoders, given to swscale as their plain counterparts with
// the range set explicitly (swscale warns about the old names).
struct FullRangeFormat {
  AVPixelFormat jpegFormat;
  AVPixelFormat plainFormat;
};
// Each YUVJ format is swapped for the plain format with the same planes, and fullRange is forced
// on for it.
constexpr FullRangeFormat kFullRangeFormats[] = {
    {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
    {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P}, {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUV440P},
    {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV411P},
};

// Demuxers that hold still pictures: the image-file demuxers ("image2", "png_pipe", ...) and GIF.

// Copies the frame's rows into a tightly packed bitmap of the given layout.
void copyRows(const AVFrame& frame, DecodedImage& image) {
  // The destination has no row padding, while frame.linesize may be larger, so rows are copied one
  // at a time: a 3-pixel RGB24 row is 9 bytes even if linesize is 16.
  image.bytesPerRow = static_cast<size_t>(image.width) * image.bitsPerPixel / 8;
  image.pixels.resize(image.bytesPerRow * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    // The row offset is computed in ptrdiff_t so that y times linesize cannot overflow int on tall
    // pictures.
    std::memcpy(image.pixels.data() + y * image.bytesPerRow, frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0],
                image.bytesPerRow);
  }
}

// Converts a frame of any other layout to 8-bit RGBA (formats with alpha or a palette), grey
// (one component) or RGB.
bool convertFrame(const AVFrame& frame, DecodedImage& image, std::string& error) {
  auto source = static_cast<AVPixelFormat>(frame.format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source);
  if (!desc) {
    error = "unknown pixel format";
    return false;
  }
  AVPixelFormat target;
  // Alpha or palette formats are tested first, so a grey-plus-alpha format (two components, alpha
  // flag) becomes RGBA rather than grey.
  if (desc->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL)) {
    target = AV_PIX_FMT_RGBA;
    image.samplesPerPixel = 4;
    image.bitsPerPixel = 32;
  } else if (desc->nb_components == 1) {
    target = AV_PIX_FMT_GRAY8;
    image.samplesPerPixel = 1;
    image.bitsPerPixel = 8;
  } else {
    // Everything else (YUV, BGR orders, 16-bit RGB) becomes RGB24.
    target = AV_PIX_FMT_RGB24;
    image.samplesPerPixel = 3;
    image.bitsPerPixel = 24;
  }
  // The range starts from the frame's own tag; the loop below also turns it on for a YUVJ format
  // whatever the tag says.
  bool fullRange = frame.color_range == AVCOL_RANGE_JPEG;
  for (const auto& f : kFullRangeFormats) {
    if (f.jpegFormat == source) {
      source = f.plainFormat;
      fullRange = true;
    }
  }
  // Width and height are the same in and out, so only the pixel format changes.
  SwsPtr sws(sws_getContext(
      frame.width, frame.height, source, frame.width, frame.height, target,
      SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr));
  if (!sws) {
    error = std::string("cannot convert pixel format ") + desc->name;
    return false;
  }
  // Only formats that are neither RGB nor under three components (the YUV ones) get their matrix
  // and ranges set.
  if ((desc->flags & AV_PIX_FMT_FLAG_RGB) || desc->nb_components < 3) {
    // Nothing to set: RGB and grey formats carry no YUV matrix.
  } else {
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    int *srcTable = nullptr, *dstTable = nullptr;
    // The destination table, brightness, contrast and saturation are written back as the context
    // reported them; only the source matrix and both ranges change. If the query fails, the
    // conversion runs with swscale's defaults.
    if (sws_getColorspaceDetails(sws.get(), &srcTable, &srcRange, &dstTable, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
      // An unspecified colorspace falls back to BT.601; the destination range 1 asks for
      // full-range RGB output.
      const int space = frame.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_ITU601 : frame.colorspace;
      sws_setColorspaceDetails(sws.get(), sws_getCoefficients(space), fullRange ? 1 : 0, dstTable, 1, brightness,
                               contrast, saturation);
    }
  }
  image.bytesPerRow = static_cast<size_t>(image.width) * image.bitsPerPixel / 8;
  image.pixels.resize(image.bytesPerRow * image.height);
  uint8_t* dst[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(image.bytesPerRow), 0, 0, 0};
  // sws_scale returns the number of output rows; anything but the full height counts as a failure.
  if (sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, dst, dstStride) != frame.height) {
    error = std::string("conversion from ") + desc->name + " failed";
    return false;
  }
  return true;
}

// Byte readers for header fields: bytes 0x01 0x02 give 258 big-endian and 513 little-endian.
uint32_t bigEndian16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t bigEndian32(const uint8_t* p) { return (bigEndian16(p) << 16) | bigEndian16(p + 2); }
uint32_t littleEndian16(const uint8_t* p) { return (uint32_t{p[1]} << 8) | p[0]; }
uint32_t littleEndian32(const uint8_t* p) { return (littleEndian16(p + 2) << 16) | littleEndian16(p); }

// How much of a file the header reader looks at: a JPEG's frame header may follow large
// metadata segments.
constexpr size_t kHeaderBytes = 1 << 20;

// Walks JPEG marker segments from just after the start-of-image marker. The at + 9 bound keeps the
// frame header's height (at + 5) and width (at + 7) inside the buffer. A segment's length counts
// its own two bytes but not the marker, so an APP0 at offset 2 with length 16 puts the next marker
// at 20.
std::optional<DeclaredPictureSize> jpegFrameSize(const uint8_t* b, size_t size) {
  size_t at = 2;  // after the start-of-image marker
  while (at + 9 <= size) {
    // A byte other than 0xFF where a marker should be means the header cannot be read.
    if (b[at] != 0xFF) return std::nullopt;
    const uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // Start-of-frame markers C0..CF, except the table and arithmetic-coding markers C4, C8, CC.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return DeclaredPictureSize{bigEndian16(b + at + 7), bigEndian16(b + at + 5)};
    // Start-of-image, restart markers and TEM stand alone with no length field.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {  // no length
      at += 2;
      continue;
    }
    // Start-of-scan before any frame header means compressed data comes first and no size has been
    // seen.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image, or data before a frame
    at += 2 + bigEndian16(b + at + 2);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DeclaredPictureSize> declaredPictureSize(const uint8_t* b, size_t size) {
  // PNG: 8-byte signature, then the first chunk's length and type at 12, with the IHDR big-endian
  // width at 16 and height at 20.
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 24 && std::memcmp(b, kPng, sizeof kPng) == 0 && std::memcmp(b + 12, "IHDR", 4) == 0)
    return DeclaredPictureSize{bigEndian32(b + 16), bigEndian32(b + 20)};
  // GIF: the logical screen width and height are little-endian 16-bit values at offsets 6 and 8.
  if (size >= 10 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0))
    return DeclaredPictureSize{littleEndian16(b + 6), littleEndian16(b + 8)};
  if (size >= 26 && b[0] == 'B' && b[1] == 'M') {
    // BMP: the info header size at 14 selects the layout. Size 12 has 16-bit width and height at
    // 18 and 20; sizes of 40 or more have a 32-bit width at 18 and a signed height at 22.
    const uint32_t headerSize = littleEndian32(b + 14);
    if (headerSize == 12) return DeclaredPictureSize{littleEndian16(b + 18), littleEndian16(b + 20)};
    if (headerSize >= 40) {
      // The height is negative for rows stored from the top.
      const auto height = static_cast<int32_t>(littleEndian32(b + 22));
      // The negation is done unsigned, so -100 gives 100 and INT32_MIN gives 2147483648 without
      // overflow.
      const uint32_t rows = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
      return DeclaredPictureSize{littleEndian32(b + 18), rows};
    }
    return std::nullopt;
  }
  // JPEG: start-of-image FF D8 followed by another marker.
  if (size >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return jpegFrameSize(b, size);
  return std::nullopt;
}

std::optional<DeclaredPictureSize> declaredPictureSize(const MediaFile& file) {
  // Reads up to 1 MiB, looping over short reads. A read error gives nothing; end of file stops
  // early, and the parse sees only what was read.
  std::vector<uint8_t> bytes(kHeaderBytes);
  size_t got = 0;
  while (got < bytes.size()) {
    const int64_t n = file.readAt(static_cast<int64_t>(got), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return declaredPictureSize(bytes.data(), got);
}

std::optional<DeclaredPictureSize> declaredPictureSize(const std::filesystem::path& file) {
  const std::shared_ptr<const MediaFile> opened = MediaFile::open(file.string());
  if (!opened) return std::nullopt;
  return declaredPictureSize(*opened);
}

bool isImageDemuxer(const char* name) {
  // A null name counts as empty; the size test refuses a name that is just "_pipe".
  const std::string_view n = name ? name : "";
  constexpr std::string_view pipe = "_pipe";
  return n == "image2" || n == "gif" || (n.size() > pipe.size() && n.ends_with(pipe));
}

std::optional<uint32_t> imageFormatForLayout(int samplesPerPixel, int bitsPerPixel) {
  for (const auto& entry : kLayouts) {
    if (entry.samplesPerPixel == samplesPerPixel && entry.bitsPerPixel == bitsPerPixel) return entry.glFormat;
  }
  return std::nullopt;
}

void moveAlphaLast(DecodedImage& image) {
  // Does nothing unless the pixel is 4 bytes and alpha comes first. The flag is cleared at the
  // end, so a second call leaves the pixels alone.
  if (image.samplesPerPixel != 4 || image.bitsPerPixel != 32 || !image.alphaFirst) return;
  for (uint32_t y = 0; y < image.height; ++y) {
    uint8_t* p = image.pixels.data() + y * image.bytesPerRow;
    for (uint32_t x = 0; x < image.width; ++x, p += 4) {
      const uint8_t alpha = p[0];
      p[0] = p[1];
      p[1] = p[2];
      p[2] = p[3];
      p[3] = alpha;
    }
  }
  image.alphaFirst = false;
}

std::optional<DecodedImage> decodeImageFile(const std::filesystem::path& file, std::string& error, uint32_t maxSide) {
  MediaFileKind kind = MediaFileKind::kMissing;
  std::string openError;
  std::shared_ptr<const MediaFile> opened = MediaFile::open(file.string(), kind, openError);
  if (!opened) {
    error = "cannot open: " + openError;
    return std::nullopt;
  }
  return decodeImageFile(std::move(opened), error, maxSide);
}

std::optional<DecodedImage> decodeImageFile(std::shared_ptr<const MediaFile> file, std::string& error,
                                            uint32_t maxSide) {
  std::string openError;
  FormatPtr format = openFileFormat(std::move(file), nullptr, &openError);
  if (!format) {
    error = "cannot open: " + openError;
    return std::nullopt;
  }
  // The demuxer is checked before stream info is read, so a non-image file is refused before any
  // decoding.
  if (!isImageDemuxer(format->iformat->name)) {
    error = std::string("not an image (") + format->iformat->name + ")";
    return std::nullopt;
  }
  int rc = avformat_find_stream_info(format.get(), nullptr);
  if (rc < 0) {
    error = "cannot read: " + ffmpegErrorText(rc);
    return std::nullopt;
  }
  const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (streamIndex < 0) {
    error = "no picture in the file";
    return std::nullopt;
  }
  const AVStream* stream = format->streams[streamIndex];
  // Refuse an oversized picture before its pixels are decoded.
  const int declaredWidth = stream->codecpar->width;
  const int declaredHeight = stream->codecpar->height;
  // Widened to int64 so the signed declared size compares correctly with the unsigned limit. A
  // declared 0 x 0 passes here and is caught by max_pixels or the checks after decoding.
  if (static_cast<int64_t>(declaredWidth) > maxSide || static_cast<int64_t>(declaredHeight) > maxSide) {
    error = "picture of " + std::to_string(declaredWidth) + "x" + std::to_string(declaredHeight) + " is too large";
    return std::nullopt;
  }
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) {
    error = std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id);
    return std::nullopt;
  }
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
    error = "cannot set up the decoder";
    return std::nullopt;
  }
  decoder->thread_count = 1;
  // The decoder itself refuses more than maxSide squared pixels: 268435456 at the default 16384.
  decoder->max_pixels = static_cast<int64_t>(maxSide) * maxSide;
  if ((rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0) {
    error = "cannot open the decoder: " + ffmpegErrorText(rc);
    return std::nullopt;
  }

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  bool gotFrame = false;
  bool flushing = false;
  // Packets are sent until a picture comes out. Once reading ends, a null packet drains the
  // decoder; EAGAIN before that means read more, and any other result, or EAGAIN after draining,
  // is an error.
  while (!gotFrame) {
    if (!flushing) {
      rc = av_read_frame(format.get(), packet.get());
      if (rc < 0) {
        flushing = true;
        avcodec_send_packet(decoder.get(), nullptr);
      } else {
        // Packets of other streams are dropped and the loop reads again without trying to receive.
        const bool ours = packet->stream_index == streamIndex;
        if (ours) rc = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (!ours) continue;
        // EAGAIN on send is tolerated: the receive below empties the decoder first.
        if (rc < 0 && rc != AVERROR(EAGAIN)) {
          error = "cannot decode: " + ffmpegErrorText(rc);
          return std::nullopt;
        }
      }
    }
    rc = avcodec_receive_frame(decoder.get(), frame.get());
    if (rc == 0) {
      gotFrame = true;
    } else if (rc == AVERROR(EAGAIN) && !flushing) {
      continue;
    } else {
      error = "cannot decode: " + ffmpegErrorText(rc);
      return std::nullopt;
    }
  }

  // The decoded size is checked again because it can differ from the declared one, which may have
  // been zero.
  if (frame->width <= 0 || frame->height <= 0) {
    error = "picture without pixels";
    return std::nullopt;
  }
  if (static_cast<uint32_t>(frame->width) > maxSide || static_cast<uint32_t>(frame->height) > maxSide) {
    error = "picture of " + std::to_string(frame->width) + "x" + std::to_string(frame->height) + " is too large";
    return std::nullopt;
  }
  DecodedImage image;
  image.width = static_cast<uint32_t>(frame->width);
  image.height = static_cast<uint32_t>(frame->height);
  // A native format copies rows unchanged and records alphaFirst; every other format goes to
  // convertFrame.
  for (const auto& native : kNativeFormats) {
    if (native.format == frame->format) {
      image.samplesPerPixel = native.samplesPerPixel;
      image.bitsPerPixel = native.bitsPerPixel;
      image.alphaFirst = native.alphaFirst;
      copyRows(*frame, image);
      return image;
    }
  }
  if (!convertFrame(*frame, image, error)) return std::nullopt;
  return image;
}

}  // namespace tolvane
