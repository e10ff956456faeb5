// Routes arbitrary messages (NUL-separated in the input) through the router, the "/global"
// settings and the track handlers (no Scene: loads are answered at once), then runs one frame of
// every track and of the global settings, as the render queue would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/app/Engine.h"
#include "engine/platform/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tolvane::MainLoop loop;
  static tolvane::Engine* engine = [] {
    tolvane::log::setStderrEnabled(false);
    std::string dir = "/tmp/tolvane-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    auto* e = new tolvane::Engine(loop, tolvane::PipePaths::inFolder(dir));
    if (!e->ok()) abort();
    // The pipes stay open; their names are not needed again, so no run leaves a folder behind.
    std::filesystem::remove_all(dir);
    e->connection().setExitHandler([](int) {});
    return e;
  }();
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string_view::npos) end = all.size();
    if (auto words = tolvane::splitWords(all.substr(start, end - start)))
      engine->connection().takeMessageFromPipe(*words);
    start = end + 1;
  }
  (void)engine->globalSettings()->updateForTime(1000);
  for (const auto& handler : engine->handlers()) (void)handler->updateForTime(1000);
  return 0;
}
