#pragma once
// The status bar's figures: the label texts, and the sampler that turns readings of the process
// (ProcessStats) and the resource tracker's sums into them.
//
// Rates (CPU load, disk reads) are the change since the previous reading over the time between
// the two, on the kernel's clock since boot (<proc>/uptime). The first reading has no previous
// one: it is measured from the process's start (zero CPU time, zero bytes, its start time), so
// the first figures are the averages since the process began.
//
// Threads: StatusSampler is used by one thread at a time (the status bar's "checkQueue"); the
// label functions are pure.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/platform/ProcessStats.h"
#include "engine/render/TextureSource.h"

namespace tolvane {

inline constexpr const char* kNotAvailable = "N/A";

// "CPU:12.3%" (percent of one core; more than 100 with several threads busy); "CPU:N/A" for no
// reading and for one that is not a finite number of at least 0 (a negative load is no load).
std::string cpuLabel(std::optional<double> percent);
// "Mem:706Mb": the resident memory and the external load-to-memory bytes, each in whole
// megabytes (10^6 bytes, truncated), added.
std::string memoryLabel(uint64_t residentBytes, uint64_t externalLoadBytes);
// "Disk:1000.0Kb/s" below 10^6 bytes a second (kilobytes of 10^3), else "Disk:1.5Mb/s"; "Disk:N/A"
// for no reading and for one that is not a finite number of at least 0.
std::string diskLabel(std::optional<double> bytesPerSecond);
// "Texmem:12.3Mb" (10^6 bytes).
std::string texmemLabel(uint64_t gpuBytes);
// "1280x720".
std::string resolutionLabel(SizeD renderSize);

// What one sample changes. The memory text is absent when the resident memory could not be read
// or read 0 (the label keeps its previous text).
struct StatusSample {
  std::string cpu;
  std::optional<std::string> memory;
  std::string disk;
  std::string texmem;
};

class StatusSampler {
 public:
  StatusSample sample(const ProcessReadings& readings, uint64_t externalLoadBytes, uint64_t gpuBytes);

 private:
  struct Previous {
    double atSeconds = 0.0;
    double value = 0.0;
  };
  // A rate since the previous reading (or since the start); nothing when the clock did not
  // move forward. The previous reading is replaced only by a usable one.
  static std::optional<double> rate(std::optional<Previous>& previous, double nowSeconds, double value,
                                    std::optional<double> startSeconds);

  std::optional<Previous> cpu_;
  std::optional<Previous> disk_;
};

}  // namespace tolvane
