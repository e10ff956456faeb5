/*
 * Builds a PNG byte string for a picture of one colour. One filtered row is made once and fed to
 * zlib's deflate once per image row, and the whole compressed stream goes into a single IDAT chunk
 * between the signature and IHDR at the front and IEND at the end. putChunk frames each chunk as
 * its length, type, data and a CRC-32.
 */
#include "engine/playback/SolidPng.h"

#include <zlib.h>

#include <vector>

namespace tolvane {
namespace {

// Big-endian, most significant byte first, as PNG stores every integer.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void putChunk(std::string& out, const char type[4], const std::string& data) {
  putU32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  // The CRC covers the type and the data but not the length, so it runs over body alone.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  putU32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::optional<std::string> encodeSolidPng(int64_t width, int64_t height, std::array<uint8_t, 4> rgba) {
  // Width times 4 must fit in 31 bits, which keeps the row size within uInt and both sides within
  // PNG's limit: width 536870911 gives a row of 2147483645 bytes.
  if (width < 1 || height < 1 || width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF) return std::nullopt;

  // One row: the filter byte (0, none) and the pixels.
  std::vector<uint8_t> row(1 + static_cast<size_t>(width) * 4);
  row[0] = 0;
  for (int64_t x = 0; x < width; ++x)
    for (size_t c = 0; c < 4; ++c) row[1 + static_cast<size_t>(x) * 4 + c] = rgba[c];

  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return std::nullopt;
  std::string compressed;
  std::vector<uint8_t> buffer(64 * 1024);
  // Calls deflate again while it fills the whole buffer, and with Z_FINISH until it reports
  // Z_STREAM_END.
  auto pump = [&](int flush) {
    int rc;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
      compressed.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
  };
  bool ok = true;
  for (int64_t y = 0; y < height && ok; ++y) {
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    ok = pump(Z_NO_FLUSH);
  }
  if (ok) {
    z.next_in = nullptr;
    z.avail_in = 0;
    ok = pump(Z_FINISH);
  }
  // Runs on failure too, so zlib's state is freed before either return.
  deflateEnd(&z);
  if (!ok) return std::nullopt;

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  putU32(header, static_cast<uint32_t>(width));
  putU32(header, static_cast<uint32_t>(height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filter, no interlace
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", compressed);
  putChunk(png, "IEND", {});
  return png;
}

}  // namespace tolvane
