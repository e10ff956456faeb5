// Fuzzes the set tool's set reader and both passes over a dropped file. The first byte chooses
// the pass (bit 0) and whether the rest is the set's text, which the harness compresses as Live
// does (bit 1), or the file's raw bytes, damaged gzip included. The upgrade table names devices
// the fuzzer can find in the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/platform/Log.h"
#include "livesettool/DropView.h"

namespace fs = std::filesystem;
namespace lst = tolvane::livesettool;

namespace {

// A private folder on a memory file system for the dropped file and its copies, removed when the
// run ends.
const fs::path& folder() {
  static const fs::path dir = [] {
    std::string dir = fs::is_directory("/dev/shm") ? "/dev/shm/tolvane-fuzz-XXXXXX" : "/tmp/tolvane-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    std::atexit([] { fs::remove_all(folder()); });
    return fs::path(dir);
  }();
  return dir;
}

lst::DropView& view() {
  static lst::DropView* view = [] {
    auto* v = new lst::DropView;
    v->setTableFromText(
        "oldName,newerName,oldPath,newerPath\n"
        "Old Device,New Device,Devices/,Tolvane/Video/\n"
        "Mixer,,Old/Mixer/,Tolvane/Mix/\n");
    // Small enough that a decompression bomb is refused quickly.
    v->setMaxInflatedBytes(size_t{4} << 20);
    return v;
  }();
  return *view;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tolvane::log::setStderrEnabled(false);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string fileBytes;
  if (data[0] & 2) {
    std::optional<std::string> compressed = lst::gzipCompress(body);
    if (!compressed) abort();
    fileBytes = std::move(*compressed);
  } else {
    fileBytes.assign(body);
  }
  const fs::path set = folder() / "set.als";
  {
    std::ofstream out(set, std::ios::binary | std::ios::trunc);
    out.write(fileBytes.data(), static_cast<std::streamsize>(fileBytes.size()));
  }
  view().setMode(data[0] & 1);
  view().parseFiles({set});
  return 0;
}
