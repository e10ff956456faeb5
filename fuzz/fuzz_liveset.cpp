// Fuzzes the set tool's set reader and both passes over a dropped file. The first byte chooses
// the pass (bit 0) and whether the rest is the set's text, which the harness compresses as Live
// does (bit 1), or the file's raw bytes, damaged gzip included. The upgrade table names devices
// the fuzzer can find in the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "livesettool/DropView.h"

namespace fs = std::filesystem;
namespace lst = tolvane::livesettool;

namespace {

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
  tolvane::fuzz::quietLog();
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
  const fs::path set = tolvane::fuzz::runFolder() / "set.als";
  {
    std::ofstream out(set, std::ios::binary | std::ios::trunc);
    out.write(fileBytes.data(), static_cast<std::streamsize>(fileBytes.size()));
  }
  view().setMode(data[0] & 1);
  view().parseFiles({set});
  return 0;
}
