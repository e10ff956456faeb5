#pragma once
// Archives made by the tests with libzip, a listing of folders to compare trees, and a local
// time zone fixed for a test.

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::installer::testing {

// Sets the local time zone (a POSIX TZ value) while it lives, so that expected local dates
// follow from a fixed clock.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

struct ZipEntry {
  std::string name;      // a name ending in "/" is a folder
  std::string content;   // a link's target for links
  unsigned mode = 0;     // full unix mode (type and permissions); 0 stores DOS attributes only
  bool stored = false;   // kept uncompressed (so that a test can find and damage its bytes)
};

inline bool makeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return false;
  std::vector<std::unique_ptr<std::string>> buffers;
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      buffers.push_back(std::make_unique<std::string>(e.content));
      zip_source_t* s = zip_source_buffer(z, buffers.back()->data(), buffers.back()->size(), 0);
      index = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) {
      zip_discard(z);
      return false;
    }
    if (e.stored) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    // libzip gives new entries unix attributes; mode 0 stands for an archive made elsewhere
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0,
                                     e.mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  return zip_close(z) == 0;
}

// Name -> content of every entry of an archive ("/" ending names for folders, with empty content).
inline std::map<std::string, std::string> zipContents(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, content.data(), st.size);
      zip_fclose(f);
    }
    out[st.name] = content;
  }
  zip_discard(z);
  return out;
}

// Every path below root (relative, "/" after folders, "@" and the target after links, the
// content after files) — a whole tree in one comparable value.
inline std::map<std::string, std::string> listTree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(root, ec))) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[rel] = "@" + std::filesystem::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel + "/"] = "";
    else {
      std::string content;
      FILE* f = std::fopen(it->path().c_str(), "rb");
      if (f) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
        std::fclose(f);
      }
      out[rel] = content;
    }
  }
  return out;
}

inline unsigned permissions(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

}  // namespace tolvane::installer::testing
