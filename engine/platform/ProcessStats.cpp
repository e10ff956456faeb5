/*
 * Reads the process's own counters from text files under a given proc folder and turns them into
 * numbers. Each reader loads one small file with readSmallFile, splits it into words and parses
 * the words it needs, returning nothing on any mismatch. readProcessReadings calls the readers
 * independently, so a missing file empties only its own field, and it turns tick counts into
 * seconds. processCpuTimeNs and clockTicksPerSecond ask the kernel directly instead.
 */
#include "engine/platform/ProcessStats.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
namespace {

// These files are a few hundred bytes; anything past this is not one of them.
constexpr size_t kLargestProcFile = 64 * 1024;

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads at most kLargestProcFile bytes, so a longer file is cut, and gcount tells how many
  // arrived. Reaching the end sets failbit, not badbit, so only a real read error gives nothing.
  std::string text(kLargestProcFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<uint64_t> parseUnsigned(std::string_view word) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be digits: "12kB", "-1", "" and values above 2^64-1 all give nothing.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  // A run of spaces, tabs and newlines counts as one separator, and leading or trailing ones give
  // no empty words; empty text gives no words.
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The value of a "key: value" line, the words after the colon.
std::optional<std::vector<std::string_view>> fieldOf(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The key must start the line and be followed at once by ':'; the size test keeps that index
    // in range. "VmRSS:\t  2048 kB" gives {"2048", "kB"}, and the first matching line wins.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':')
      return splitBlanks(line.substr(key.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessTimes> readProcessTimes(const std::filesystem::path& procRoot) {
  const std::optional<std::string> text = readSmallFile(procRoot / "self" / "stat");
  if (!text) return std::nullopt;
  // The command name sits in parentheses and may itself hold blanks and parentheses: the fields
  // are counted from the last ')'.
  const size_t close = text->rfind(')');
  // Text with no ')' at all cannot be a stat line.
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> fields = splitBlanks(std::string_view(*text).substr(close + 1));
  // After ')': field 3 (state) is index 0, so utime (14) is 11, stime (15) 12, starttime (22) 19.
  if (fields.size() < 20) return std::nullopt;
  const auto user = parseUnsigned(fields[11]);
  const auto system = parseUnsigned(fields[12]);
  const auto start = parseUnsigned(fields[19]);
  if (!user || !system || !start) return std::nullopt;
  return ProcessTimes{*user + *system, *start};
}

std::optional<uint64_t> readResidentBytes(const std::filesystem::path& procRoot) {
  const std::optional<std::string> text = readSmallFile(procRoot / "self" / "status");
  if (!text) return std::nullopt;
  const auto words = fieldOf(*text, "VmRSS");
  // Only the "<number> kB" form is accepted. 2048 kB becomes 2,097,152 bytes, and a count above
  // UINT64_MAX / 1024 is refused rather than wrapped.
  if (!words || words->size() != 2 || (*words)[1] != "kB") return std::nullopt;
  const auto kilobytes = parseUnsigned((*words)[0]);
  if (!kilobytes || *kilobytes > UINT64_MAX / 1024) return std::nullopt;
  return *kilobytes * 1024;
}

std::optional<uint64_t> readDiskReadBytes(const std::filesystem::path& procRoot) {
  const std::optional<std::string> text = readSmallFile(procRoot / "self" / "io");
  if (!text) return std::nullopt;
  const auto words = fieldOf(*text, "read_bytes");
  // The line must hold exactly one number.
  if (!words || words->size() != 1) return std::nullopt;
  return parseUnsigned((*words)[0]);
}

std::optional<double> readUptimeSeconds(const std::filesystem::path& procRoot) {
  const std::optional<std::string> text = readSmallFile(procRoot / "uptime");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> words = splitBlanks(*text);
  // The uptime file holds two numbers, and only the first, seconds since boot, is used.
  if (words.empty()) return std::nullopt;
  double seconds = 0.0;
  auto [end, error] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), seconds);
  // The negated test also refuses NaN, which fails every comparison.
  if (error != std::errc() || end != words[0].data() + words[0].size() || !(seconds >= 0.0)) return std::nullopt;
  return seconds;
}

size_t countThreadsNamed(std::string_view prefix, const std::filesystem::path& procRoot) {
  size_t count = 0;
  std::error_code ec;
  // The error_code form never throws. A missing task folder gives 0, an error partway through
  // stops the count, and a thread that exits during the walk has no comm to read, so it is not
  // counted.
  for (std::filesystem::directory_iterator it(procRoot / "self" / "task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::string> name = readSmallFile(it->path() / "comm");
    // comm ends in a newline, which starts_with ignores.
    if (name && std::string_view(*name).starts_with(prefix)) ++count;
  }
  return count;
}

uint64_t processCpuTimeNs() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  // For example, 2 s and 500,000,000 ns give 2,500,000,000 ns; a failing clock gives 0.
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t clockTicksPerSecond() {
  const long ticks = sysconf(_SC_CLK_TCK);
  // sysconf returns -1 when the rate is unknown.
  return ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
}

ProcessReadings readProcessReadings(const std::filesystem::path& procRoot, uint64_t ticksPerSecond) {
  ProcessReadings r;
  // A zero rate would divide by zero, so it falls back to 100 as clockTicksPerSecond does. At 100
  // ticks per second, 250 CPU ticks become 2.5 s.
  const double tick = 1.0 / static_cast<double>(ticksPerSecond > 0 ? ticksPerSecond : 100);
  if (const auto times = readProcessTimes(procRoot)) {
    r.cpuSeconds = static_cast<double>(times->cpuTicks) * tick;
    r.startSeconds = static_cast<double>(times->startTicks) * tick;
  }
  r.residentBytes = readResidentBytes(procRoot);
  r.diskReadBytes = readDiskReadBytes(procRoot);
  r.uptimeSeconds = readUptimeSeconds(procRoot);
  return r;
}

}  // namespace tolvane
