// Fuzzes the installer's unpack with archives built from the input, into a scratch target that
// already holds an earlier install and some links, next to a folder that must not change. After
// each input: nothing beside the target changed, no staging folder is left, and no link the
// unpack made leads out of the target.
//
// Input: byte 0 chooses the links standing in the target (bits 0-2) and whether the rest is the
// archive file's raw bytes (bit 7). Otherwise the rest is a list of entries, each
// [kind][name length][name bytes][data length][data bytes]: names and link texts are made of
// path pieces chosen by their bytes, so that links, "..", "." and shared folder names are common.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "installer/ZipUnpack.h"

namespace fs = std::filesystem;

namespace {

const char* const kPieces[] = {"T", "a", "b", "..", ".", "up", "sub", "pre", "Old", "x"};
constexpr size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A path of pieces; the top bit of the first byte makes it absolute.
std::string pathOf(const std::string& codes) {
  std::string out = !codes.empty() && (codes[0] & 0x80) ? "/" : "";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) out += '/';
    out += kPieces[static_cast<uint8_t>(codes[i]) % kPieceCount];
  }
  return out;
}

bool writeArchive(const fs::path& path, Reader& in) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return false;
  std::vector<std::unique_ptr<std::string>> buffers;
  while (in.more()) {
    const uint8_t kind = in.byte() % 4;  // file, folder, link, file without unix attributes
    std::string name = pathOf(in.bytes(in.byte() % 8));
    std::string data = in.bytes(in.byte());
    if (name.empty()) continue;
    zip_int64_t index;
    if (kind == 1) {
      index = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      if (kind == 2) data = pathOf(data.substr(0, 8));
      buffers.push_back(std::make_unique<std::string>(data));
      zip_source_t* s = zip_source_buffer(z, buffers.back()->data(), buffers.back()->size(), 0);
      index = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(s);
    }
    if (index < 0) continue;
    const unsigned mode = kind == 1 ? S_IFDIR | 0755 : kind == 2 ? S_IFLNK | 0777 : S_IFREG | 0644;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, kind == 3 ? ZIP_OPSYS_DOS : ZIP_OPSYS_UNIX,
                                     kind == 3 ? 0 : mode << 16);
  }
  return zip_close(z) == 0;
}

// Everything below root (links not followed): path -> type and content or link text. The
// target's own subtree is left out.
void snapshot(const fs::path& root, const fs::path& skip, std::map<std::string, std::string>& out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "@" + fs::read_symlink(it->path(), ec).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream f(it->path(), std::ios::binary);
      out[rel] = std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvane::fuzz::quietLog();
  if (size < 1) return 0;
  Reader in(data + 1, size - 1);
  const fs::path scratch = tolvane::fuzz::runFolder() / "scratch";
  const fs::path target = scratch / "lib";
  const fs::path archive = tolvane::fuzz::runFolder() / "input.zip";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(target / "Old", ec);
  fs::create_directories(scratch / "outside", ec);
  std::ofstream(scratch / "outside/victim.txt") << "keep";
  std::ofstream(target / "Old/keep.txt") << "earlier";
  std::ofstream(scratch / "beside.txt") << "beside";
  // Links already standing in the target, some of them leading out.
  std::map<std::string, std::string> standing;
  const struct {
    const char* name;
    const char* text;
  } kStanding[] = {{"pre", "."}, {"up", ".."}, {"x", "../outside"}};
  for (int bit = 0; bit < 3; ++bit) {
    if (!(data[0] & (1 << bit))) continue;
    fs::create_symlink(kStanding[bit].text, target / kStanding[bit].name, ec);
    standing[(target / kStanding[bit].name).string()] = kStanding[bit].text;
  }
  if (data[0] & 0x80) {
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << in.bytes(size);
  } else if (!writeArchive(archive, in)) {
    return 0;
  }
  std::map<std::string, std::string> before, after;
  snapshot(scratch, target, before);

  tolvane::installer::UnpackLimits limits;
  limits.maxEntryBytes = 64 * 1024;
  limits.maxArchiveBytes = 256 * 1024;
  limits.maxEntries = 256;
  tolvane::installer::unpackZip(archive, target, limits);

  snapshot(scratch, target, after);
  if (after != before) {
    std::fprintf(stderr, "the unpack changed something outside the target\n");
    abort();
  }
  char resolved[PATH_MAX];
  if (!::realpath(target.c_str(), resolved)) abort();
  const std::string inside = std::string(resolved) + "/";
  for (auto it = fs::recursive_directory_iterator(target, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->path().filename().string().starts_with(".tolvane-unpack-")) {
      std::fprintf(stderr, "staging folder left: %s\n", path.c_str());
      abort();
    }
    if (!it->is_symlink()) continue;
    auto kept = standing.find(path);
    if (kept != standing.end() && fs::read_symlink(it->path(), ec).string() == kept->second) continue;
    if (::realpath(path.c_str(), resolved) && (std::string(resolved) + "/").rfind(inside, 0) != 0) {
      std::fprintf(stderr, "link %s leads out of the target, to %s\n", path.c_str(), resolved);
      abort();
    }
  }
  return 0;
}
