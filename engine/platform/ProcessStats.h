#pragma once
// The process's own CPU time, resident memory and disk reads, read from the kernel's /proc files
// (no child process). Each reader takes the /proc folder so tests can hand in fixture files; each
// reads a bounded amount and returns nothing when its file is missing, unreadable or malformed
// (some kernels and sandboxes deny <proc>/self/io).
//
// Threads: any; no shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvane {

inline constexpr const char* kProcRoot = "/proc";

// From <proc>/self/stat: CPU time (user + system) and the start time after boot, in clock ticks.
struct ProcessTimes {
  uint64_t cpuTicks = 0;
  uint64_t startTicks = 0;
};
std::optional<ProcessTimes> readProcessTimes(const std::filesystem::path& procRoot = kProcRoot);
// From <proc>/self/status: the resident set (VmRSS) in bytes.
std::optional<uint64_t> readResidentBytes(const std::filesystem::path& procRoot = kProcRoot);
// From <proc>/self/io: the bytes the process caused to be read from storage (read_bytes).
std::optional<uint64_t> readDiskReadBytes(const std::filesystem::path& procRoot = kProcRoot);
// From <proc>/uptime: seconds since boot (the clock the start time above counts on).
std::optional<double> readUptimeSeconds(const std::filesystem::path& procRoot = kProcRoot);
// From <proc>/self/task/*/comm: how many of the process's threads have a name that starts with
// `prefix` (a software GL renderer's workers: "llvmpipe-0", ...).
size_t countThreadsNamed(std::string_view prefix, const std::filesystem::path& procRoot = kProcRoot);
// The CPU time all threads of the process have used so far, in nanoseconds (the kernel's own
// accounting, CLOCK_PROCESS_CPUTIME_ID: fine-grained, unlike the ticks above).
uint64_t processCpuTimeNs();

// Clock ticks per second of the times above (sysconf(_SC_CLK_TCK), 100 when unknown).
uint64_t clockTicksPerSecond();

// Everything above at once, times in seconds.
struct ProcessReadings {
  std::optional<double> cpuSeconds;
  std::optional<double> startSeconds;  // after boot
  std::optional<uint64_t> residentBytes;
  std::optional<uint64_t> diskReadBytes;
  std::optional<double> uptimeSeconds;
};
ProcessReadings readProcessReadings(const std::filesystem::path& procRoot = kProcRoot,
                                    uint64_t ticksPerSecond = clockTicksPerSecond());

}  // namespace tolvane
