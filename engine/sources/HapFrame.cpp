/*
 * Parses one Hap sample into a HapFrame by walking its section headers from the top-level section
 * down. readSection checks every header against the bytes left, so later steps only see sections
 * that fit. decodeTextureSection maps a texture section's type to a TextureFormat and undoes its
 * second stage: none, one Snappy stream, or chunks described by decode-instructions tables.
 * Decoded bytes go into buffers the frame allocates, while uncompressed planes point into the
 * sample, which the frame keeps alive through its owner. A multiple-image section yields one plane
 * or the YCoCg-plus-alpha pair, and hapPlaneTexture maps the resulting planes to GL upload
 * formats.
 */
#include "engine/sources/HapFrame.h"

#include <snappy.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace tolvane {
namespace {

// Section types of the Hap layout that are not texture sections.
constexpr uint8_t kSectionMultipleImages = 0x0D;
// Inside a chunked texture section, the decode-instructions container comes first and holds the
// three table sections below; the frame data follows the container.
constexpr uint8_t kSectionDecodeInstructions = 0x01;
constexpr uint8_t kSectionChunkCompressors = 0x02;
constexpr uint8_t kSectionChunkSizes = 0x03;
constexpr uint8_t kSectionChunkOffsets = 0x04;

// Second-stage compressors: high nibble of a texture section's type, and the per-chunk bytes.
enum class Compressor : uint8_t { kNone = 0xA, kSnappy = 0xB, kChunked = 0xC };
// Values of the one-byte-per-chunk compressors table. Only these two are accepted, so a chunk
// cannot nest a further chunked stage.
constexpr uint8_t kChunkNone = 0x0A;
constexpr uint8_t kChunkSnappy = 0x0B;

// Texture formats: low nibble of a texture section's type.
struct TextureFormat {
  uint8_t nibble;
  uint32_t codec;
  uint32_t planeFormat;
  uint32_t bitsPerPixel;
};
// textureFormatFor searches this table by the type's low nibble. bitsPerPixel fixes the plane size
// the picture needs: Hap1 at 1920x1080 needs 4*1920/8*1080 = 1036800 bytes.
constexpr TextureFormat kTextureFormats[] = {
    {0xB, kHapCodecHap1, kHapPlaneDXT1, 4},
    {0xE, kHapCodecHap5, kHapPlaneDXT5, 8},
    {0xF, kHapCodecHapY, kHapPlaneYCoCgDXT5, 8},
    {0x1, kHapCodecHapA, kHapPlaneRGTC1, 4},
};

// Only the low nibble is compared, so the compressor in the high nibble has to be checked
// separately by isTextureSectionType.
const TextureFormat* textureFormatFor(uint8_t type) {
  for (const auto& format : kTextureFormats) {
    if (format.nibble == (type & 0x0F)) return &format;
  }
  return nullptr;
}

// A type is a texture section when its high nibble is one of the three compressors. 0x0D has high
// nibble 0, so it is never taken for one.
bool isTextureSectionType(uint8_t type) {
  uint8_t high = type >> 4;
  return high == static_cast<uint8_t>(Compressor::kNone) || high == static_cast<uint8_t>(Compressor::kSnappy) ||
         high == static_cast<uint8_t>(Compressor::kChunked);
}

// The plane table of the upload.
struct PlaneTextureEntry {
  uint32_t pixelFormat;
  int planeIndex;  // -1: any position
  HapPlaneTexture texture;
};
// Entries with planeIndex -1 match a plane at any position, and the first matching entry wins. The
// CCXY and YCoCgA pairs need DXT5 at position 0 and RGTC1 at position 1.
constexpr PlaneTextureEntry kPlaneTextures[] = {
    {kHapPlaneDXT1, -1, {kGLCompressedRGBS3TCDXT1, 4}},
    {kHapPlaneDXT5, -1, {kGLCompressedRGBAS3TCDXT5, 8}},
    {kHapPlaneYCoCgDXT5, -1, {kGLCompressedRGBAS3TCDXT5, 8}},
    {kHapPlaneCCXY, 0, {kGLCompressedRGBAS3TCDXT5, 8}},
    {kHapPlaneCCXY, 1, {kGLCompressedRedRGTC1, 4}},
    {kHapPlaneYCoCgA, 0, {kGLCompressedRGBAS3TCDXT5, 8}},
    {kHapPlaneYCoCgA, 1, {kGLCompressedRedRGTC1, 4}},
    {kHapPlaneRGTC1, -1, {kGLCompressedRedRGTC1, 4}},
};

// Little-endian reads of 24 and 32 bits, the byte order of section sizes and chunk tables; for
// example, bytes 10 27 00 give 0x2710 = 10000.
uint32_t read3(const uint8_t* p) { return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16); }
uint32_t read4(const uint8_t* p) { return read3(p) | (static_cast<uint32_t>(p[3]) << 24); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts longer text and always terminates it, so a reason is at most 255 characters.
std::string format(const char* fmt, ...) {
  char buffer[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// A section header plus the error that explains a refusal.
std::optional<HapSectionHeader> readSection(const uint8_t* bytes, size_t size, std::string& error) {
  if (size < 4) {
    error = format("truncated section header (%zu bytes)", size);
    return std::nullopt;
  }
  HapSectionHeader header;
  header.type = bytes[3];
  // A nonzero 24-bit size means a 4-byte header. Zero switches to the 8-byte form, whose bytes 4
  // to 7 hold a 32-bit size, so a section can pass 16 MiB.
  uint32_t size24 = read3(bytes);
  if (size24 != 0) {
    header.headerSize = 4;
    header.dataSize = size24;
  } else {
    if (size < 8) {
      error = format("truncated 8-byte section header (%zu bytes)", size);
      return std::nullopt;
    }
    header.headerSize = 8;
    header.dataSize = read4(bytes + 4);
  }
  // The test is written as dataSize > size - headerSize rather than as a sum, so a size near the
  // 32-bit maximum cannot wrap. The subtraction cannot underflow because both header lengths were
  // checked above.
  if (header.dataSize > size - header.headerSize) {
    error = format("section 0x%02X of %zu bytes overruns the %zu bytes left", header.type, header.dataSize,
                   size - header.headerSize);
    return std::nullopt;
  }
  return header;
}

struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The decoded length a Snappy stream declares.
// Snappy's densest element, a 3-byte copy, yields 64 bytes: no valid stream expands more than
// about 21 times. A header that claims more is corrupt, and is refused before any allocation.
constexpr size_t kMaxSnappyExpansion = 32;

bool snappyLength(const Bytes& in, size_t& length, std::string& error) {
  if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(in.data), in.size, &length)) {
    error = "bad Snappy stream header";
    return false;
  }
  // A length beyond 32 times the input plus 64 cannot come from a valid stream, so it is refused
  // before any caller allocates it. For example, a 100-byte chunk may claim at most 3264 bytes.
  if (length > in.size * kMaxSnappyExpansion + 64) {
    error = format("bad Snappy stream: %zu bytes claimed from %zu", length, in.size);
    return false;
  }
  return true;
}

// Decompresses one stream into `out`, which holds exactly the declared length.
bool snappyDecode(const Bytes& in, uint8_t* out, std::string& error) {
  // RawUncompress writes the length GetUncompressedLength reports, so `out` must have been sized
  // by snappyLength on the same bytes.
  if (!snappy::RawUncompress(reinterpret_cast<const char*>(in.data), in.size, reinterpret_cast<char*>(out))) {
    error = "bad Snappy stream";
    return false;
  }
  return true;
}

// Reads the tables of a decode-instructions container and decodes the chunks that follow it.
bool decodeChunked(const Bytes& in, uint64_t maxBytes, HapFrame& frame, Bytes& out, std::string& error) {
  auto container = readSection(in.data, in.size, error);
  if (!container) return false;
  if (container->type != kSectionDecodeInstructions) {
    error = format("expected decode instructions, found section 0x%02X", container->type);
    return false;
  }
  // The tables are read from the container's body; whatever follows the container in the texture
  // section is the frame data that chunk offsets count from.
  const uint8_t* cursor = in.data + container->headerSize;
  size_t left = container->dataSize;
  const Bytes frameData{in.data + container->headerSize + container->dataSize,
                        in.size - container->headerSize - container->dataSize};

  Bytes compressors, sizes, offsets;
  while (left > 0) {
    auto section = readSection(cursor, left, error);
    if (!section) return false;
    Bytes body{cursor + section->headerSize, section->dataSize};
    if (section->type == kSectionChunkCompressors) compressors = body;
    else if (section->type == kSectionChunkSizes) sizes = body;
    else if (section->type == kSectionChunkOffsets) offsets = body;
    // Other types inside the container are unknown extensions: skipped, as the format asks.
    cursor += section->headerSize + section->dataSize;
    // readSection bounded each child against left, so this subtraction never underflows and the
    // loop stops exactly at the container's end.
    left -= section->headerSize + section->dataSize;
  }
  if (!compressors.data || !sizes.data) {
    error = "decode instructions without chunk compressor and size tables";
    return false;
  }
  const size_t chunkCount = compressors.size;
  // Each chunk has one compressor byte, a 4-byte size and, when offsets are present, a 4-byte
  // offset; for example, 4 chunks need 16 size bytes.
  if (chunkCount == 0 || sizes.size != chunkCount * 4 || (offsets.data && offsets.size != chunkCount * 4)) {
    error = format("chunk tables disagree (%zu compressors, %zu size bytes, %zu offset bytes)", compressors.size,
                   sizes.size, offsets.size);
    return false;
  }

  struct Chunk {
    Bytes in;
    uint8_t compressor;
    size_t outOffset;
    size_t outSize;
  };
  std::vector<Chunk> chunks(chunkCount);
  uint64_t inOffset = 0;
  uint64_t total = 0;
  for (size_t i = 0; i < chunkCount; ++i) {
    Chunk& chunk = chunks[i];
    const uint64_t chunkSize = read4(sizes.data + 4 * i);
    // Without an offsets table, chunks lie back to back: inOffset carries on from the previous
    // chunk's end through the increment at the bottom of the loop.
    if (offsets.data) inOffset = read4(offsets.data + 4 * i);
    // The 64-bit values and the two-part test keep offset plus size from wrapping while proving
    // that the chunk lies inside the frame data.
    if (inOffset > frameData.size || chunkSize > frameData.size - inOffset) {
      error = format("chunk %zu (%" PRIu64 " bytes at %" PRIu64 ") overruns the %zu bytes of frame data", i, chunkSize,
                     inOffset, frameData.size);
      return false;
    }
    chunk.in = Bytes{frameData.data + inOffset, static_cast<size_t>(chunkSize)};
    chunk.compressor = compressors.data[i];
    if (chunk.compressor == kChunkNone) {
      chunk.outSize = chunk.in.size;
    } else if (chunk.compressor == kChunkSnappy) {
      if (!snappyLength(chunk.in, chunk.outSize, error)) {
        error += format(" in chunk %zu", i);
        return false;
      }
    } else {
      error = format("chunk %zu has unknown compressor 0x%02X", i, chunk.compressor);
      return false;
    }
    chunk.outOffset = static_cast<size_t>(total);
    total += chunk.outSize;
    // Capping the running total at the plane size the picture needs stops a chunk table from
    // making the single allocation below any larger than that.
    if (total > maxBytes) {
      error = format("chunks decode to more than the %" PRIu64 " bytes the picture needs", maxBytes);
      return false;
    }
    inOffset += chunkSize;
  }

  // One buffer holds every chunk at its outOffset. It is allocated only after all table entries
  // have passed, so nothing is decoded from a table that is later refused.
  uint8_t* buffer = frame.allocate(static_cast<size_t>(total));
  for (size_t i = 0; i < chunkCount; ++i) {
    const Chunk& chunk = chunks[i];
    if (chunk.compressor == kChunkNone) {
      // An empty stored chunk is skipped; any other stored chunk is copied byte for byte.
      if (chunk.outSize > 0) std::copy(chunk.in.data, chunk.in.data + chunk.in.size, buffer + chunk.outOffset);
    } else if (!snappyDecode(chunk.in, buffer + chunk.outOffset, error)) {
      error += format(" in chunk %zu", i);
      return false;
    }
  }
  out = Bytes{buffer, static_cast<size_t>(total)};
  return true;
}

// One decoded texture section: its format and its plane bytes.
struct Image {
  const TextureFormat* format = nullptr;
  Bytes bytes;
};

bool decodeTextureSection(uint8_t type, const Bytes& body, const HapFrame::Size& dxtSize, HapFrame& frame,
                          Image& image, std::string& error) {
  // Only the low nibble picks the format. The caller already checked the high nibble with
  // isTextureSectionType, so the switch below sees only its three cases.
  image.format = textureFormatFor(type);
  if (!image.format) {
    error = format("texture format of section 0x%02X is not supported", type);
    return false;
  }
  // expected uses the rounded-up plane size. For example, a 1918x1080 Hap5 picture becomes
  // 1920x1080 and needs 8*1920/8*1080 = 2073600 bytes.
  const uint64_t expected = hapPlaneBytes(image.format->bitsPerPixel, dxtSize.width, dxtSize.height);
  switch (static_cast<Compressor>(type >> 4)) {
    case Compressor::kNone:
      // An uncompressed plane points straight into the sample; the frame holds the sample's owner,
      // so the pointer stays valid.
      image.bytes = body;
      break;
    case Compressor::kSnappy: {
      size_t length = 0;
      if (!snappyLength(body, length, error)) return false;
      // Refusing a longer claim bounds the allocation; a shorter claim is still caught by the
      // short-plane check below.
      if (length > expected) {
        error = format("Snappy stream decodes to %zu bytes, more than the %" PRIu64 " the picture needs", length,
                       expected);
        return false;
      }
      uint8_t* buffer = frame.allocate(length);
      if (!snappyDecode(body, buffer, error)) return false;
      image.bytes = Bytes{buffer, length};
      break;
    }
    case Compressor::kChunked:
      if (!decodeChunked(body, expected, frame, image.bytes, error)) return false;
      break;
  }
  // Longer planes pass; the upload hands GL only the expected number of bytes.
  if (image.bytes.size < expected) {
    error = format("short plane: %zu bytes, %" PRIu64 " needed for %ux%u", image.bytes.size, expected,
                   dxtSize.width, dxtSize.height);
    return false;
  }
  return true;
}

}  // namespace

std::string hapCodeString(uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    // The most significant byte comes first. Bytes outside printable ASCII become '?', so a
    // corrupt code cannot put control characters into a log line.
    text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

std::optional<HapPlaneTexture> hapPlaneTexture(uint32_t pixelFormat, size_t planeIndex) {
  for (const auto& entry : kPlaneTextures) {
    if (entry.pixelFormat == pixelFormat &&
        (entry.planeIndex < 0 || static_cast<size_t>(entry.planeIndex) == planeIndex)) {
      return entry.texture;
    }
  }
  return std::nullopt;
}

uint8_t* HapFrame::allocate(size_t size) {
  // A zero-byte request still gets a one-byte array, so the returned pointer is never null. The
  // shared_ptr in owners_ frees it with delete[] when the frame goes.
  std::shared_ptr<uint8_t[]> buffer(new uint8_t[size > 0 ? size : 1]);
  uint8_t* data = buffer.get();
  owners_.push_back(std::move(buffer));
  return data;
}

std::optional<HapSectionHeader> readHapSectionHeader(const uint8_t* bytes, size_t size) {
  std::string error;
  // The reason is dropped; callers learn only whether the header and its section fit.
  return readSection(bytes, size, error);
}

HapParseResult parseHapFrame(const HapSample& sample, uint32_t width, uint32_t height) {
  HapParseResult result;
  // Bounding both sides keeps the rounding below and every plane size small: 16384x16384 at 8 bits
  // per pixel is 256 MiB.
  if (width == 0 || height == 0 || width > kHapMaxDimension || height > kHapMaxDimension) {
    result.error = format("picture size %ux%u is not supported", width, height);
    return result;
  }
  // A null pointer with size 0 passes this test and is then refused by readSection as a truncated
  // header.
  if (!sample.data && sample.size > 0) {
    result.error = "sample without data";
    return result;
  }
  auto frame = std::make_shared<HapFrame>();
  frame->imgSize = {width, height};
  // Rounds each side up to a multiple of 4, the compression block size; for example, 1918 becomes
  // 1920 and 1080 stays 1080.
  frame->dxtImgSize = {(width + 3) & ~3u, (height + 3) & ~3u};
  frame->setSampleSize(sample.size);
  // Keeping the owner makes any plane that points into the sample valid for the frame's life. On a
  // refusal, the frame and its buffers are dropped with it.
  if (sample.owner) frame->keep(sample.owner);

  std::string& error = result.error;
  // readSection and the decoders write into result.error through this reference, so every early
  // return carries its reason along with a null frame.
  auto top = readSection(sample.data, sample.size, error);
  if (!top) return result;
  const Bytes body{sample.data + top->headerSize, top->dataSize};

  if (isTextureSectionType(top->type)) {
    Image image;
    if (!decodeTextureSection(top->type, body, frame->dxtImgSize, *frame, image, error)) return result;
    frame->codecSubType = image.format->codec;
    frame->planes.push_back({image.format->planeFormat, image.bytes.data, image.bytes.size});
  } else if (top->type == kSectionMultipleImages) {
    std::vector<Image> images;
    const uint8_t* cursor = body.data;
    size_t left = body.size;
    while (left > 0) {
      auto section = readSection(cursor, left, error);
      if (!section) return result;
      if (isTextureSectionType(section->type)) {
        // Sections that are not textures are skipped. A third image is refused before it is
        // decoded.
        if (images.size() == kHapMaxPlanes) {
          error = "more than two images in a multiple-image section";
          return result;
        }
        Image image;
        if (!decodeTextureSection(section->type, Bytes{cursor + section->headerSize, section->dataSize},
                                  frame->dxtImgSize, *frame, image, error)) {
          return result;
        }
        images.push_back(image);
      }
      cursor += section->headerSize + section->dataSize;
      left -= section->headerSize + section->dataSize;
    }
    if (images.empty()) {
      error = "multiple-image section without an image";
      return result;
    }
    // A single image is used as if it had been the top-level section.
    if (images.size() == 1) {
      frame->codecSubType = images[0].format->codec;
      frame->planes.push_back({images[0].format->planeFormat, images[0].bytes.data, images[0].bytes.size});
    } else {
      // The one permitted pair: Scaled YCoCg DXT5 colour plus RGTC1 alpha, in either order.
      const Image* colour = nullptr;
      const Image* alpha = nullptr;
      for (const Image& image : images) {
        if (image.format->planeFormat == kHapPlaneYCoCgDXT5) colour = &image;
        if (image.format->planeFormat == kHapPlaneRGTC1) alpha = &image;
      }
      if (!colour || !alpha) {
        // Two images of the same format also land here, because one of colour and alpha stays
        // null.
        error = format("images %s + %s may not be combined", hapCodeString(images[0].format->codec).c_str(),
                       hapCodeString(images[1].format->codec).c_str());
        return result;
      }
      // Both planes get kHapPlaneYCoCgA, colour first, so hapPlaneTexture gives DXT5 for plane 0
      // and RGTC1 for plane 1 whatever order the sample stored them in.
      frame->codecSubType = kHapCodecHapM;
      frame->planes.push_back({kHapPlaneYCoCgA, colour->bytes.data, colour->bytes.size});
      frame->planes.push_back({kHapPlaneYCoCgA, alpha->bytes.data, alpha->bytes.size});
    }
  } else {
    error = format("unknown top-level section 0x%02X", top->type);
    return result;
  }
  result.frame = std::move(frame);
  return result;
}

}  // namespace tolvane
