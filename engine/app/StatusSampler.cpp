/*
 * Builds the status bar's label texts and turns successive process readings into rates. sample()
 * passes CPU seconds and disk-read bytes, each timed by the kernel uptime, through rate(). rate()
 * keeps one previous reading per counter in cpu_ and disk_. The label functions then format the
 * results and fall back to the N/A text for missing or unusable figures. Samples must come one at
 * a time, since each one moves the stored readings forward.
 */
#include "engine/app/StatusSampler.h"

#include <cmath>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {
constexpr double kMega = 1000000.0;
constexpr uint64_t kMegaBytes = 1000000;

// A figure a label can show: finite and not below 0 (-0 shown as 0); nothing otherwise.
std::optional<double> showable(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value < 0.0) return std::nullopt;
  return *value + 0.0;
}
}  // namespace

std::string cpuLabel(std::optional<double> reading) {
  const std::optional<double> percent = showable(reading);
  if (!percent) return stringFormat("CPU:%s", kNotAvailable);
  return stringFormat("CPU:%.01f%%", *percent);
}

std::string memoryLabel(uint64_t residentBytes, uint64_t externalLoadBytes) {
  return stringFormat("Mem:%lluMb", static_cast<unsigned long long>(externalLoadBytes / kMegaBytes +
                                                                     residentBytes / kMegaBytes));
}

std::string diskLabel(std::optional<double> reading) {
  const std::optional<double> bytesPerSecond = showable(reading);
  if (!bytesPerSecond) return stringFormat("Disk:%s", kNotAvailable);
  const double rate = *bytesPerSecond;
  // Example: 250000 bytes a second gives "Disk:250.0Kb/s"; 1500000 gives "Disk:1.5Mb/s".
  if (rate < kMega) return stringFormat("Disk:%.01f%s", rate / 1000.0, "Kb/s");
  return stringFormat("Disk:%.01f%s", rate / kMega, "Mb/s");
}

std::string texmemLabel(uint64_t gpuBytes) {
  return stringFormat("Texmem:%.01fMb", static_cast<double>(gpuBytes) / kMega);
}

std::string resolutionLabel(SizeD renderSize) { return stringFormat("%.0fx%.0f", renderSize.width, renderSize.height); }

std::optional<double> StatusSampler::rate(std::optional<Previous>& previous, double nowSeconds, double value,
                                          std::optional<double> startSeconds) {
  Previous from;
  if (previous) {
    from = *previous;
  } else if (startSeconds) {
    from = Previous{*startSeconds, 0.0};
  } else {
    // Without a start time the first reading only becomes the base, so no rate can be given until
    // a later one arrives.
    previous = Previous{nowSeconds, value};
    return std::nullopt;
  }
  const double elapsed = nowSeconds - from.atSeconds;
  // This also rejects a NaN interval. The stored reading stays, so the next sample measures from
  // the last usable one.
  if (!(elapsed > 0.0)) return std::nullopt;
  previous = Previous{nowSeconds, value};
  // A counter never runs backwards for one process; a smaller reading counts as no change.
  return value >= from.value ? (value - from.value) / elapsed : 0.0;
}

StatusSample StatusSampler::sample(const ProcessReadings& r, uint64_t externalLoadBytes, uint64_t gpuBytes) {
  StatusSample out;
  std::optional<double> cpuPercent;
  std::optional<double> diskRate;
  if (r.uptimeSeconds) {
    if (r.cpuSeconds) {
      // Example: started at uptime 10 s and now at 12 s, with 1 CPU second used, gives 0.5 a
      // second, shown as "CPU:50.0%".
      if (auto perSecond = rate(cpu_, *r.uptimeSeconds, *r.cpuSeconds, r.startSeconds)) cpuPercent = *perSecond * 100.0;
    }
    if (r.diskReadBytes)
      diskRate = rate(disk_, *r.uptimeSeconds, static_cast<double>(*r.diskReadBytes), r.startSeconds);
  }
  out.cpu = cpuLabel(cpuPercent);
  // Below 10^6 resident bytes the whole megabytes come to 0, so the memory text is left out, just
  // as for an unreadable reading.
  if (r.residentBytes && *r.residentBytes / kMegaBytes > 0) out.memory = memoryLabel(*r.residentBytes, externalLoadBytes);
  out.disk = diskLabel(diskRate);
  out.texmem = texmemLabel(gpuBytes);
  return out;
}

}  // namespace tolvane
