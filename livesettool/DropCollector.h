#pragma once
// Gathers the file names of one drop into one list. The window feeds it SDL's drop events:
// begin, one file per dropped item, complete. A file that arrives with no drop begun starts
// a list of its own (some window systems send no begin). Main thread only.

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace tolvane::livesettool {

class DropCollector {
 public:
  void begin() {
    files_.clear();
    open_ = true;
  }
  void addFile(std::filesystem::path file) {
    if (!open_) begin();
    files_.push_back(std::move(file));
  }
  // Ends the drop; returns its files, or none when nothing was dropped.
  std::optional<std::vector<std::filesystem::path>> complete() {
    open_ = false;
    if (files_.empty()) return std::nullopt;
    return std::exchange(files_, {});
  }
  bool open() const { return open_; }

 private:
  bool open_ = false;
  std::vector<std::filesystem::path> files_;
};

}  // namespace tolvane::livesettool
