/*
 * Writes and reads the line report of a shader trial: each line function emits one word and its
 * arguments, and IsfTrialReport::take parses such lines into a phase that goes from starting to
 * ready to done, or to broken. Renderer and reference lines count only while starting, frame lines
 * only once ready, and kTrialFrames frames finish the report. isfTrialEstimateMs turns the
 * quickest frame minus the reference into milliseconds scaled to the output's pixel count, and
 * isfTrialVerdict combines that estimate with how the trial ended to give a status and a number.
 */
#include "engine/effects/isf/IsfTrialReport.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/protocol/MessageWords.h"

namespace tolvane {
namespace {

using reply::FxStatus;

enum class Word { kLoaded, kRenderer, kReference, kReady, kFrame, kBroken };

// The first word of each report line.
constexpr std::array<std::pair<Word, std::string_view>, 6> kWords{{
    {Word::kLoaded, "loaded"},
    {Word::kRenderer, "renderer"},
    {Word::kReference, "reference"},
    {Word::kReady, "ready"},
    {Word::kFrame, "frame"},
    {Word::kBroken, "broken"},
}};

std::string_view wordText(Word word) {
  for (const auto& [w, text] : kWords)
    if (w == word) return text;
  return {};
}

std::optional<Word> wordOf(std::string_view text) {
  for (const auto& [w, name] : kWords)
    if (name == text) return w;
  return std::nullopt;
}

// A whole number 0 or more; nothing for anything else.
std::optional<int64_t> count(std::string_view text) {
  // At most 18 digits keeps the value below 10^18, inside int64_t; signs, blanks and empty text
  // are refused.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return readInt64(text);
}

// "<wall> <cpu>".
std::optional<IsfTrialTime> timeOf(std::string_view text) {
  // Two fields split at the first blank; any extra field makes the second one non-digit and the
  // time is refused.
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto wall = count(text.substr(0, blank));
  auto cpu = count(text.substr(blank + 1));
  if (!wall || !cpu) return std::nullopt;
  return IsfTrialTime{*wall, *cpu};
}

std::string timeText(IsfTrialTime time) { return std::to_string(time.wallUs) + " " + std::to_string(time.cpuUs); }

int64_t wholeMs(double ms, bool up) {
  // Negative values and NaN give 0.
  if (!(ms >= 0.0)) return 0;
  const double rounded = up ? std::ceil(ms) : std::round(ms);
  // Values too large for int64_t are clamped before the cast. Rounding up turns 12.2 into 13,
  // rounding to nearest into 12.
  return rounded >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(rounded);
}

}  // namespace

std::string isfTrialLoadedLine() { return std::string(wordText(Word::kLoaded)); }
std::string isfTrialRendererLine(int64_t softwareThreads) {
  return std::string(wordText(Word::kRenderer)) + " " + std::to_string(softwareThreads);
}
std::string isfTrialReferenceLine(IsfTrialTime time) {
  return std::string(wordText(Word::kReference)) + " " + timeText(time);
}
std::string isfTrialReadyLine() { return std::string(wordText(Word::kReady)); }
std::string isfTrialFrameLine(IsfTrialTime time) { return std::string(wordText(Word::kFrame)) + " " + timeText(time); }
std::string isfTrialBrokenLine(std::string_view why) {
  std::string line = std::string(wordText(Word::kBroken)) + " " + std::string(why);
  // One line: a reason never carries a line break into the report.
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

void IsfTrialReport::take(std::string_view line) {
  if (finished()) return;
  // A line without a blank is all first word, with empty arguments.
  const size_t blank = line.find(' ');
  const std::string_view first = line.substr(0, blank);
  const std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  const std::optional<Word> word = wordOf(first);
  // Lines whose first word is unknown are ignored.
  if (!word) return;
  switch (*word) {
    case Word::kLoaded: break;  // progress only
    case Word::kRenderer:
      // A malformed count gives 0, which makes costUs fall back to wall time.
      if (phase == Phase::kStarting) softwareThreads = count(rest).value_or(0);
      break;
    case Word::kReference:
      // A malformed reference line clears any earlier reference.
      if (phase == Phase::kStarting) reference = timeOf(rest);
      break;
    case Word::kReady:
      if (phase == Phase::kStarting) phase = Phase::kReady;
      break;
    case Word::kFrame:
      if (phase != Phase::kReady) break;
      // A malformed frame line is skipped and does not count towards kTrialFrames.
      if (auto time = timeOf(rest)) frames.push_back(*time);
      if (static_cast<int>(frames.size()) >= IsfTrialBounds::kTrialFrames) phase = Phase::kDone;
      break;
    case Word::kBroken:
      // Accepted in every phase that take still handles, with the rest of the line as the reason.
      brokenReason = std::string(rest);
      phase = Phase::kBroken;
      break;
  }
}

double IsfTrialReport::costUs(const IsfTrialTime& time) const {
  // With a thread count the CPU time is shared out: 8000 us of CPU over 4 threads costs 2000 us.
  if (softwareThreads > 0) return static_cast<double>(time.cpuUs) / static_cast<double>(softwareThreads);
  return static_cast<double>(time.wallUs);
}

std::optional<double> isfTrialEstimateMs(const IsfTrialReport& report) {
  if (report.frames.empty()) return std::nullopt;
  double quickest = report.costUs(report.frames.front());
  for (const auto& frame : report.frames) quickest = std::min(quickest, report.costUs(frame));
  // Without a reference the effect's whole frame is its cost.
  const double reference = report.reference ? report.costUs(*report.reference) : 0.0;
  // A reference slower than the quickest frame gives 0, never a negative cost.
  const double addedUs = std::max(0.0, quickest - reference);
  const double trialPixels = double{IsfTrialBounds::kTrialWidth} * IsfTrialBounds::kTrialHeight;
  // E.g. quickest 3000 us minus reference 1000 us gives 2 ms, then scaled by output pixels over
  // trial pixels: an output four times the trial area gives 8 ms.
  return addedUs / 1000.0 * IsfTrialBounds::kOutputPixels / trialPixels;
}

EffectTrialVerdict isfTrialVerdict(const IsfTrialReport& report, IsfTrialEnd end, const IsfTrialBounds& bounds) {
  // Checked in order: not started or broken, then the two stuck guards, then a trial that never
  // finished.
  if (end == IsfTrialEnd::kNotStarted || report.phase == IsfTrialReport::Phase::kBroken)
    return {FxStatus::kRefusedBroken, 0};
  if (end == IsfTrialEnd::kStartupGuard) return {FxStatus::kRefusedStuck, bounds.startupGuard.count()};
  if (end == IsfTrialEnd::kDrawDeadline) return {FxStatus::kRefusedStuck, bounds.drawDeadline.count()};
  if (report.phase != IsfTrialReport::Phase::kDone) return {FxStatus::kRefusedBroken, 0};
  const double estimate = isfTrialEstimateMs(report).value_or(0.0);
  // Rounding up means a slow figure is always above the bound it exceeded.
  if (estimate > IsfTrialBounds::kSlowBoundMs) return {FxStatus::kRefusedSlow, wholeMs(estimate, true)};
  return {FxStatus::kOn, wholeMs(estimate, false)};
}

// Every ending but one that never started keeps its verdict.
bool isfTrialVerdictIsKept(IsfTrialEnd end) { return end != IsfTrialEnd::kNotStarted; }

}  // namespace tolvane
