#pragma once
// Fixture helpers for the Live-set tool's tests: gzip files written and read with zlib's own
// gz file functions (independent of the code under test), and set text built from lines.

#include <zlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::livesettool::fixtures {

inline void writeGzipFile(const std::filesystem::path& path, std::string_view text) {
  gzFile f = gzopen(path.c_str(), "wb");
  if (!f) return;
  if (!text.empty()) gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
}

inline std::optional<std::string> readGzipFile(const std::filesystem::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int rc = gzclose(f);
  if (n < 0 || rc != Z_OK) return std::nullopt;
  return out;
}

inline std::string joinWith(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i];
  }
  return out;
}

}  // namespace tolvane::livesettool::fixtures
