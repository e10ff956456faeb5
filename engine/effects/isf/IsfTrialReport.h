#pragma once
// The trial of an ISF effect: what the trial program (tolvane-isf-trial, engine/app) reports on
// its standard output, and the verdict the engine (IsfTrialRunner.h) draws from that report and
// from how the program ended. Pure functions and records; any thread.
//
// The program loads the file through the engine's loader, builds the effect's plane as an effect
// chain does (a chain of the one entry, its default values) on a headless GL context of its own,
// and writes one line per step, in this order:
//   "loaded"                 the file is loaded and its images decoded
//   "renderer <n>"           the worker threads of a software renderer (llvmpipe), 0 on a GPU
//   "reference <wall> <cpu>" the chain without the effect: the quicker of two frames at the trial
//                            size, each waited for on the GPU (glFinish); microseconds of wall
//                            time and of the process's CPU time
//   "ready"                  loaded, built, compiled (a frame drawn for one pixel, so that the
//                            driver compiles every pass); the draw deadline starts here
//   "frame <wall> <cpu>"     one frame of the chain with the effect at the trial size, waited for
//                            on the GPU; kTrialFrames of them
//   "broken <why>"           the trial cannot go on: the file does not load or the shader does
//                            not build
// Other lines are ignored. One table of the words serves the program's printing and the engine's
// reading.
//
// Verdicts (EffectTrials.h), first match:
//   | how the trial ended                                | status         | costMs             |
//   | the program could not be started                   | kRefusedBroken | 0 (not remembered) |
//   | a "broken" line                                    | kRefusedBroken | 0                  |
//   | a step before "ready" over the start-up guard      | kRefusedStuck  | the guard          |
//   | not all frames within the draw deadline            | kRefusedStuck  | the deadline       |
//   | the output ended before all frames (a crash)       | kRefusedBroken | 0                  |
//   | all frames; the estimate over kSlowBoundMs         | kRefusedSlow   | the estimate       |
//   | all frames                                         | kOn            | the estimate       |
// The estimate is what the effect adds to a frame at the reference output size (1920 x 1080):
// (the quicker effect frame - the reference) x output pixels / trial pixels. A frame's time is
// its wall time on a GPU; on a software renderer, whose drawing is the program's own CPU work, it
// is the CPU time over the renderer's worker threads: the wall time of a busy machine counts the
// waits for other programs (tens of milliseconds a frame under load), which the scaling would
// multiply into a refusal of any effect. The bound is twice the per-frame bound of an effect
// plane on the render queue (250 ms): an effect refused here would be switched off there at once,
// and one that passes has room to spare.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/EffectTrials.h"

namespace tolvane {

struct IsfTrialBounds {
  static constexpr uint32_t kTrialWidth = 320;
  static constexpr uint32_t kTrialHeight = 180;
  static constexpr int kTrialFrames = 2;
  static constexpr double kOutputPixels = 1920.0 * 1080.0;
  static constexpr double kSlowBoundMs = 500.0;

  // From "ready" to the last frame.
  std::chrono::milliseconds drawDeadline{2000};
  // For each step before "ready" (from the start to the first line, from a line to the next):
  // start-up, loading and decoding images, compiling. Generous: a sanitizer build on a loaded
  // machine starts in seconds, and a large picture decodes in seconds.
  std::chrono::milliseconds startupGuard{30000};
};

// One measured frame, in microseconds.
struct IsfTrialTime {
  int64_t wallUs = 0;
  int64_t cpuUs = 0;
};

// The report lines (the program prints them with these, the engine reads them with take()).
std::string isfTrialLoadedLine();
std::string isfTrialRendererLine(int64_t softwareThreads);
std::string isfTrialReferenceLine(IsfTrialTime time);
std::string isfTrialReadyLine();
std::string isfTrialFrameLine(IsfTrialTime time);
std::string isfTrialBrokenLine(std::string_view why);

struct IsfTrialReport {
  enum class Phase { kStarting, kReady, kDone, kBroken };

  Phase phase = Phase::kStarting;
  int64_t softwareThreads = 0;
  std::optional<IsfTrialTime> reference;
  std::vector<IsfTrialTime> frames;
  std::string brokenReason;

  // Reads one line of the program's output; lines after kDone or kBroken change nothing.
  void take(std::string_view line);
  bool finished() const { return phase == Phase::kDone || phase == Phase::kBroken; }
  // A frame's time as the estimate counts it (see above), in microseconds.
  double costUs(const IsfTrialTime& time) const;
};

enum class IsfTrialEnd {
  kReported,       // the report finished (all frames, or "broken")
  kNotStarted,     // the program could not be started
  kStartupGuard,   // a step before "ready" took longer than the start-up guard: killed
  kDrawDeadline,   // not all frames within the draw deadline: killed
  kOutputEnded,    // the program's output ended before the report finished
};

// The verdict of the table above.
EffectTrialVerdict isfTrialVerdict(const IsfTrialReport& report, IsfTrialEnd end, const IsfTrialBounds& bounds);
// Whether a verdict may be remembered for the file: every one but a program that did not start.
bool isfTrialVerdictIsKept(IsfTrialEnd end);
// The estimate of the table above, in milliseconds; nothing without frames.
std::optional<double> isfTrialEstimateMs(const IsfTrialReport& report);

}  // namespace tolvane
