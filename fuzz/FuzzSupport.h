#pragma once
// Helpers shared by the fuzz harnesses: log lines off, and a private folder for files a harness
// writes, on a memory file system when there is one and removed when the run ends.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/platform/Log.h"

namespace tolvane::fuzz {

// Turns the log's stderr copy off once; call at the top of every input.
inline void quietLog() {
  static const bool quiet = [] {
    log::setStderrEnabled(false);
    return true;
  }();
  (void)quiet;
}

// The run's private folder, made on first use and removed at exit. The path is never destroyed:
// the exit handler runs after static destructors that were registered later.
inline const std::filesystem::path& runFolder() {
  static const std::filesystem::path* folder = [] {
    std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/tolvane-fuzz-XXXXXX"
                                                                 : "/tmp/tolvane-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    auto* path = new std::filesystem::path(dir);
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(*folder, error);
    });
    return path;
  }();
  return *folder;
}

}  // namespace tolvane::fuzz
