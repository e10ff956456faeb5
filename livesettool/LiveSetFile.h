#pragma once
// Whole-file gzip handling and file input/output for Live set, group and preset files.
// Live stores these as gzip-compressed XML text. Pure functions; callable from any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::livesettool {

// Largest decompressed size accepted from one file. Real sets stay far below it; anything
// larger is treated as a decompression bomb and refused before it can exhaust memory.
inline constexpr size_t kDefaultMaxInflatedBytes = size_t{512} << 20;

// True when the data has at least two bytes and they are 0x1f 0x8b.
bool isGzip(std::string_view bytes);

enum class InflateStatus { ok, tooLarge, damaged };

// Decompresses a whole zlib or gzip stream (window bits 47: the header is detected).
// Concatenated gzip members are decompressed one after another; bytes after the last member
// that do not start another member are ignored. Stops with tooLarge as soon as the output
// would exceed maxBytes, and with damaged on corrupt or truncated data; `out` is then
// unspecified.
InflateStatus gunzipBounded(std::string_view compressed, size_t maxBytes, std::string& out);

// Compresses into one gzip member (window bits 31) at the default level. Empty when zlib fails.
std::optional<std::string> gzipCompress(std::string_view data);

enum class ReadStatus { ok, cannotRead, notGzip, tooLarge, damaged, noData };

// Reads a gzip-compressed text file whole: checks the gzip signature, decompresses with the
// bound and requires non-empty, well-formed UTF-8 text. Logs nothing; the caller reports.
ReadStatus readLiveSetText(const std::filesystem::path& path, size_t maxInflatedBytes,
                           std::string& text);

// Writes the bytes to a new temporary file in the target's folder, flushes it to disk and
// renames it over `path`, so the target is replaced in one step and never left half
// written. On failure logs one line with the reason, removes the temporary file and
// returns false.
bool writeFileReplacing(const std::filesystem::path& path, std::string_view bytes);

// Reads a small text file whole (at most maxBytes); empty when it cannot be read or is larger.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes);

}  // namespace tolvane::livesettool
