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

// The run's private folder, made on first use and removed at exit.
inline const std::filesystem::path& runFolder() {
  static const std::filesystem::path folder = [] {
    std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/tolvane-fuzz-XXXXXX"
                                                                 : "/tmp/tolvane-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    std::atexit([] { std::filesystem::remove_all(runFolder()); });
    return std::filesystem::path(dir);
  }();
  return folder;
}

}  // namespace tolvane::fuzz
