#pragma once
// Fixture helpers of the Hap, image, colour and test-pattern tests: files made with the ffmpeg
// program at test time, ffmpeg's own decode of a file as the reference, byte comparisons.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tolvane::sourcetest {

using Bytes = std::vector<uint8_t>;

// Single-quotes a path or argument for /bin/sh.
inline std::string quote(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs the ffmpeg program with these arguments (quiet, overwriting, no input from the terminal).
inline bool runFFmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
  return std::system(command.c_str()) == 0;
}

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ffmpeg's decode of the file's first picture (or of every picture: frames = 0) as raw pixels
// of pixelFormat ("rgba", "rgb24", "gray"), rows from the top. Empty on failure.
inline Bytes decodeWithFFmpeg(const std::filesystem::path& file, const std::string& pixelFormat, int frames = 1) {
  const std::filesystem::path out = file.string() + "." + pixelFormat + ".raw";
  const std::string limit = frames > 0 ? " -frames:v " + std::to_string(frames) : "";
  if (!runFFmpeg("-i " + quote(file) + limit + " -f rawvideo -pix_fmt " + pixelFormat + " " + quote(out))) return {};
  return readFile(out);
}

inline int maxDifference(const Bytes& a, const Bytes& b) {
  int worst = a.size() == b.size() ? 0 : 256;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// A PNG file whose header declares width x height, with one tiny compressed row after it: what
// a picture far too large to decode looks like to whoever reads its header. True when written.
inline bool writePngDeclaring(const std::filesystem::path& path, uint32_t width, uint32_t height) {
  auto be32 = [](Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  auto crc32 = [](const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  auto chunk = [&](Bytes& out, const char* type, const Bytes& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    be32(out, crc32(out.data() + start, out.size() - start));
  };
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  be32(header, width);
  be32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  chunk(png, "IHDR", header);
  // A stored (uncompressed) zlib block holding one filter byte and one black pixel.
  chunk(png, "IDAT", {0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x01});
  chunk(png, "IEND", {});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

// Deterministic bytes that look like a picture with detail.
inline Bytes patternBytes(size_t size, uint8_t seed) {
  Bytes out(size);
  uint32_t state = 2166136261u ^ seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(state >> 16);
  }
  return out;
}

}  // namespace tolvane::sourcetest

namespace tolvane::sourcetest {

// A Hap movie made by ffmpeg's encoder from a test picture: format "hap", "hap_alpha" or
// "hap_q"; chunks 1..64; compressor "snappy" or "none". The picture has an alpha ramp (opaque
// at the right) so that Hap Alpha frames carry real alpha.
inline bool makeHapMovie(const std::filesystem::path& file, const std::string& format, int chunks = 1,
                         const std::string& compressor = "snappy", int width = 64, int height = 48, int frames = 5) {
  const std::string source = "testsrc2=s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=10";
  return runFFmpeg("-f lavfi -i " + source + " -frames:v " + std::to_string(frames) +
                   " -vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='min(255,X*255/(W-1))'\"" +
                   " -c:v hap -format " + format + " -chunks " + std::to_string(chunks) + " -compressor " +
                   compressor + " " + quote(file));
}

}  // namespace tolvane::sourcetest
