#pragma once
// The table that maps a beat position of a warped clip to a time in its movie file, piecewise
// linearly between warp markers. Live keeps a file's markers in its analysis file (the movie's
// full name plus ".asd"); the devices may also send them as a text of word pairs "beat seconds".
//
// Threads: the loading operations (file, file2, parseString, parseFile, clear) run on the queue
// that owns the table (the Handler Queue, or the render queue for the arrangement clips' table);
// beat2time may run on any thread at the same time. One mutex guards the table; it is never held
// while a file is read, so a reader waits at most for one table copy.
// Capacity: at most kCapacity markers; storage is allocated once with the table.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane {

class WarpMarkers {
 public:
  static constexpr int64_t kCapacity = 500;

  WarpMarkers();
  WarpMarkers(const WarpMarkers&) = delete;
  WarpMarkers& operator=(const WarpMarkers&) = delete;

  // Loads the table unconditionally: from the text when one is given, else from the movie's
  // analysis file (moviePath + ".asd"). A missing or unreadable analysis file empties the table.
  void file(const std::string& moviePath, const std::optional<std::string>& markers);
  // Loads the table only when its source changed: another text than the last one, a switch
  // between text and file, another resolved analysis file, or a new modification date of it.
  // True when it loaded.
  bool file2(const std::string& moviePath, const std::optional<std::string>& markers);

  // Fills the table from a marker text (pairs of blank-separated words: beat, seconds). Without a
  // text, or with an odd number of words, the table keeps its markers and the result is false;
  // the text last parsed is not parsed again (true, no change).
  bool parseString(const std::optional<std::string>& text);
  // Fills the table from the analysis file named by filename() (set by file/file2). False when
  // the table is not meant to come from a file, or when the file cannot be opened (the table is
  // then empty). Only a readable regular file is opened, without waiting: a FIFO or a device in
  // the analysis file's place is never read (it could hold the queue for good).
  bool parseFile();

  // Seconds in the file for a beat position; extrapolates before the first and after the last
  // marker. 0.0 with fewer than two markers. Never NaN for finite input. Any thread.
  double beat2time(double beat) const;

  // Empties the table and forgets where it came from, so that the next file2 loads again.
  void clear();

  int64_t markercount() const { return markercount_.load(); }
  // Clamped to 0…kCapacity.
  void setMarkercount(int64_t count);

  // For inspection (tests, log): marker i's beat and time; tempo of the segment starting at i.
  double markerbeat(int64_t i) const;
  double markertime(int64_t i) const;
  double markertempo(int64_t i) const;
  // The resolved analysis file last read; whether the table is meant to come from a file.
  std::string filename() const;
  bool fileflag() const;

 private:
  struct Table {
    std::array<double, kCapacity> tempo{};
    std::array<double, kCapacity> beat{};
    std::array<double, kCapacity> time{};
  };

  // Tempos of the segments; caller holds mutex_.
  void markerprocessLocked();
  void resolveAnalysisFile(const std::string& moviePath, std::string& resolved,
                           std::optional<std::filesystem::file_time_type>& modDate) const;

  mutable std::mutex mutex_;
  std::unique_ptr<Table> table_;
  std::string filename_;
  bool fileflag_ = false;
  std::atomic<int64_t> markercount_{0};
  std::optional<std::filesystem::file_time_type> modDate_;
  std::optional<std::string> warpmarkerstring_;
  std::optional<std::string> previousWarpmarkerstring_;
};

}  // namespace tolvane
