/*
 * Reads, decompresses, compresses and replaces the tool's gzip files using zlib and POSIX calls.
 * gunzipBounded and gzipCompress feed zlib from the caller's buffer in pieces of at most UINT_MAX
 * bytes and collect output through one reusable 64 KiB chunk. readLiveSetText checks the signature
 * and the file size, reads the whole file, passes it to gunzipBounded and then requires UTF-8
 * text. writeFileReplacing writes a fresh temporary file and renames it over the target, and
 * readSmallFile reads a size-checked plain file. No state is shared between calls.
 */
#include "livesettool/LiveSetFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>

#include "engine/platform/Log.h"
#include "livesettool/LiveSetText.h"
#include "shared/text/Utf8.h"

namespace tolvane::livesettool {
namespace {

constexpr int kInflateWindowBits = 47;  // 15 + 32: zlib or gzip header detected automatically
constexpr int kGzipWindowBits = 31;     // 15 + 16: gzip wrapper
constexpr int kMemLevel = 8;
// Small enough for malloc to reuse a block (larger ones are mapped and unmapped on every call).
constexpr size_t kChunkBytes = size_t{64} << 10;

// zlib counts in uInt; feed large buffers in pieces.
uInt clampToUInt(size_t n) { return static_cast<uInt>(std::min<size_t>(n, UINT_MAX)); }

}  // namespace

bool isGzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// Output is appended only after checking that the next chunk still fits, so out never grows past
// maxBytes. Each inflate call gets the whole chunk as fresh output room.
InflateStatus gunzipBounded(std::string_view compressed, size_t maxBytes, std::string& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit2(&zs, kInflateWindowBits) != Z_OK) return InflateStatus::damaged;

  const auto* next = reinterpret_cast<const Bytef*>(compressed.data());
  size_t inLeft = compressed.size();
  InflateStatus status = InflateStatus::damaged;
  std::string chunk(kChunkBytes, '\0');
  for (;;) {
    // New input is handed over only after zlib has used up the previous piece. For inputs of up to
    // UINT_MAX bytes this happens once.
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = clampToUInt(inLeft);
      next += zs.avail_in;
      inLeft -= zs.avail_in;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = chunk.size() - zs.avail_out;
    // Here out.size() never exceeds maxBytes, so the subtraction cannot wrap. Example: with
    // maxBytes 100 and out holding 90, a chunk of 20 gives 20 > 10, and the call stops with
    // tooLarge before appending.
    if (produced > maxBytes - out.size()) {
      status = InflateStatus::tooLarge;
      break;
    }
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      // What is left of the input lies contiguously at the end of `compressed`.
      size_t rest = zs.avail_in + inLeft;
      // Example: with two concatenated gzip members, rest counts the bytes still unread when the
      // first member ends. The view starting there begins with 0x1f 0x8b, so inflateReset starts
      // the second member with the same settings. Trailing bytes without the signature end the
      // loop with ok.
      if (isGzip(compressed.substr(compressed.size() - rest))) {
        inflateReset(&zs);  // another gzip member follows
        continue;
      }
      status = InflateStatus::ok;
      break;
    }
    // Z_OK means zlib made progress, so the loop keeps calling until the stream ends or an error
    // code comes back.
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with all input used means the stream is truncated; anything else is corrupt.
    status = InflateStatus::damaged;
    break;
  }
  // Reached on every exit from the loop, so zlib's internal state is always released.
  inflateEnd(&zs);
  return status;
}

// Produces one gzip member holding all of data. An empty input still gives a member with its
// header and trailer.
std::optional<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out;
  // The reserve guesses a quarter of the input plus header room. It is capped at 64 MiB so a huge
  // input does not reserve a huge block up front.
  out.reserve(std::min<size_t>(data.size() / 4 + 64, size_t{64} << 20));
  const auto* next = reinterpret_cast<const Bytef*>(data.data());
  size_t inLeft = data.size();
  std::string chunk(kChunkBytes, '\0');
  int rc = Z_OK;
  do {
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = clampToUInt(inLeft);
      next += zs.avail_in;
      inLeft -= zs.avail_in;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    // Z_FINISH is requested only once the last piece of input has been handed to zlib; before
    // that, Z_NO_FLUSH lets zlib buffer freely. Z_FINISH is repeated with fresh output room until
    // deflate returns Z_STREAM_END.
    rc = deflate(&zs, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) break;
    out.append(chunk.data(), chunk.size() - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

ReadStatus readLiveSetText(const std::filesystem::path& path, size_t maxInflatedBytes,
                           std::string& text) {
  text.clear();
  std::error_code ec;
  // Only regular files: a FIFO or device named like a set would block or never end.
  if (!std::filesystem::is_regular_file(path, ec)) return ReadStatus::cannotRead;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadStatus::cannotRead;
  char magic[2] = {};
  in.read(magic, 2);
  // A file shorter than two bytes gives a gcount below 2 and is reported as notGzip.
  if (!isGzip(std::string_view(magic, static_cast<size_t>(in.gcount())))) return ReadStatus::notGzip;

  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return ReadStatus::cannotRead;
  // A compressed stream is never much larger than what it holds: past the bound it is refused
  // without reading it.
  if (size > maxInflatedBytes) return ReadStatus::tooLarge;
  // The buffer is sized from file_size. If the file shrank in the meantime, gcount falls short and
  // the read counts as cannotRead.
  std::string compressed(static_cast<size_t>(size), '\0');
  // Rewinds so the two signature bytes are part of the data passed to zlib.
  in.seekg(0);
  in.read(compressed.data(), static_cast<std::streamsize>(compressed.size()));
  if (static_cast<size_t>(in.gcount()) != compressed.size()) return ReadStatus::cannotRead;

  switch (gunzipBounded(compressed, maxInflatedBytes, text)) {
    case InflateStatus::ok: break;
    // text is cleared on each failure because gunzipBounded can leave partial output behind.
    case InflateStatus::tooLarge: text.clear(); return ReadStatus::tooLarge;
    case InflateStatus::damaged: text.clear(); return ReadStatus::damaged;
  }
  // An empty result and bytes that are not UTF-8 both count as noData and leave text empty.
  if (text.empty() || !isValidUtf8(text)) {
    text.clear();
    return ReadStatus::noData;
  }
  return ReadStatus::ok;
}

// Creating the temporary file in the target's own folder keeps it on the same file system, where
// POSIX rename replaces the target in one step.
bool writeFileReplacing(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::random_device random;
  std::filesystem::path temp;
  int fd = -1;
  // O_EXCL makes open fail on an existing name instead of reusing it. Only EEXIST leads to another
  // random name, for up to 16 attempts; any other error stops at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // A short fixed-length name: the target's own name may already be near the length limit.
    temp = folder / stringFormat(".tLiveSetTool-%08x%08x.tmp", random(), random());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    LogFormat("Cannot create a temporary file in %s: %s", folder.c_str(), std::strerror(errno));
    return false;
  }

  const char* step = nullptr;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried. A zero-byte write counts as failure, so the loop
    // cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      step = "write";
      break;
    }
    done += static_cast<size_t>(n);
  }
  // fsync runs before rename so the data is on disk before the name points at it.
  if (!step && ::fsync(fd) != 0) step = "fsync";
  // errno is saved before close, which may overwrite it. close runs even after a failed write, so
  // the descriptor is closed on every path.
  int savedErrno = errno;
  if (::close(fd) != 0 && !step) {
    step = "close";
    savedErrno = errno;
  }
  // rename runs only when every earlier step succeeded, so a partly written file never replaces
  // the target.
  if (!step && ::rename(temp.c_str(), path.c_str()) != 0) {
    step = "rename";
    savedErrno = errno;
  }
  if (step) {
    ::unlink(temp.c_str());
    LogFormat("Cannot write %s (%s): %s", path.c_str(), step, std::strerror(savedErrno));
    return false;
  }
  return true;
}

// Returns nullopt for files that are not regular, are over maxBytes, or yield fewer bytes than
// their reported size. An empty file gives an empty string.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > maxBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (static_cast<size_t>(in.gcount()) != text.size()) return std::nullopt;
  return text;
}

}  // namespace tolvane::livesettool
