#pragma once
// Builders of Hap samples for tests: sections with either header form, Snappy streams, chunked
// sections with decode instructions, and block-compressed planes of known content.

#include <snappy.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::haptest {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline void appendLE(Bytes& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A section: 4-byte header (24-bit size) unless longHeader or the size needs the 8-byte form
// (0, whose 3-byte form would mark the long header, or 2^24 and more).
inline Bytes section(uint8_t type, const Bytes& body, bool longHeader = false) {
  Bytes out;
  if (longHeader || body.empty() || body.size() >= (1u << 24)) {
    appendLE(out, 0, 3);
    out.push_back(type);
    appendLE(out, static_cast<uint32_t>(body.size()), 4);
  } else {
    appendLE(out, static_cast<uint32_t>(body.size()), 3);
    out.push_back(type);
  }
  append(out, body);
  return out;
}

inline Bytes snappyCompress(const Bytes& raw) {
  std::string packed;
  snappy::Compress(reinterpret_cast<const char*>(raw.data()), raw.size(), &packed);
  return Bytes(packed.begin(), packed.end());
}

// Deterministic bytes that do not compress to nothing.
inline Bytes patternBytes(size_t size, uint8_t seed) {
  Bytes out(size);
  uint32_t state = 2166136261u ^ seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 16777619u + static_cast<uint32_t>(i / 7);
    out[i] = static_cast<uint8_t>(state >> 13);
  }
  return out;
}

// The body of a texture section of compressor 0xC: decode instructions plus chunk data.
// `snappyChunks[i]` says whether chunk i is Snappy-compressed; with offsets, the chunks are stored
// in reverse order so that only a reader that honours the offset table finds them.
inline Bytes chunkedBody(const Bytes& raw, const std::vector<bool>& snappyChunks, bool withOffsets,
                         bool longHeaders = false) {
  const size_t count = snappyChunks.size();
  std::vector<Bytes> chunks;
  size_t begin = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t end = raw.size() * (i + 1) / count;
    Bytes part(raw.begin() + static_cast<long>(begin), raw.begin() + static_cast<long>(end));
    chunks.push_back(snappyChunks[i] ? snappyCompress(part) : part);
    begin = end;
  }
  Bytes compressors, sizes, offsets, data;
  std::vector<uint32_t> offsetOf(count);
  if (withOffsets) {
    for (size_t i = count; i-- > 0;) {
      offsetOf[i] = static_cast<uint32_t>(data.size());
      append(data, chunks[i]);
    }
  } else {
    for (size_t i = 0; i < count; ++i) append(data, chunks[i]);
  }
  for (size_t i = 0; i < count; ++i) {
    compressors.push_back(snappyChunks[i] ? 0x0B : 0x0A);
    appendLE(sizes, static_cast<uint32_t>(chunks[i].size()), 4);
    appendLE(offsets, offsetOf[i], 4);
  }
  Bytes container;
  append(container, section(0x02, compressors, longHeaders));
  append(container, section(0x03, sizes, longHeaders));
  if (withOffsets) append(container, section(0x04, offsets, longHeaders));
  Bytes body = section(0x01, container, longHeaders);
  append(body, data);
  return body;
}

// A texture section of format nibble `format` (0xB, 0xE, 0xF, 0x1) holding `raw` with the given
// second stage: 0xA none, 0xB Snappy, 0xC chunked (three chunks: Snappy, none, Snappy).
inline Bytes textureSection(uint8_t format, uint8_t compressor, const Bytes& raw, bool longHeader = false) {
  const uint8_t type = static_cast<uint8_t>((compressor << 4) | format);
  switch (compressor) {
    case 0xA:
      return section(type, raw, longHeader);
    case 0xB:
      return section(type, snappyCompress(raw), longHeader);
    default:
      return section(type, chunkedBody(raw, {true, false, true}, true, longHeader), longHeader);
  }
}

// RGB565 of 8-bit channels.
inline uint16_t rgb565(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

// A DXT1 colour block of one colour (both end points equal, every index 0).
inline void appendSolidColourBlock(Bytes& out, uint16_t colour) {
  appendLE(out, colour, 2);
  appendLE(out, colour, 2);
  appendLE(out, 0, 4);
}

// A DXT5 alpha / RGTC1 block of one value.
inline void appendSolidValueBlock(Bytes& out, uint8_t value) {
  out.push_back(value);
  out.push_back(value);
  appendLE(out, 0, 3);
  appendLE(out, 0, 3);
}

// Planes whose 4x4 blocks each hold one value chosen by the block's position, so that a texture
// read back in the wrong order or orientation shows. blockValue(bx, by) gives 0..255.
inline uint8_t blockValue(uint32_t bx, uint32_t by) { return static_cast<uint8_t>((bx * 37 + by * 91 + 16) & 0xF8); }

inline Bytes dxt1Plane(uint32_t width, uint32_t height) {
  Bytes out;
  for (uint32_t by = 0; by < height / 4; ++by)
    for (uint32_t bx = 0; bx < width / 4; ++bx) {
      uint8_t v = blockValue(bx, by);
      appendSolidColourBlock(out, rgb565(v, static_cast<uint8_t>(255 - v), 0x80));
    }
  return out;
}

inline Bytes dxt5Plane(uint32_t width, uint32_t height) {
  Bytes out;
  for (uint32_t by = 0; by < height / 4; ++by)
    for (uint32_t bx = 0; bx < width / 4; ++bx) {
      uint8_t v = blockValue(bx, by);
      appendSolidValueBlock(out, static_cast<uint8_t>(255 - v));
      appendSolidColourBlock(out, rgb565(v, 0x40, static_cast<uint8_t>(255 - v)));
    }
  return out;
}

inline Bytes rgtc1Plane(uint32_t width, uint32_t height) {
  Bytes out;
  for (uint32_t by = 0; by < height / 4; ++by)
    for (uint32_t bx = 0; bx < width / 4; ++bx) appendSolidValueBlock(out, blockValue(bx, by));
  return out;
}

}  // namespace tolvane::haptest
