// The trial program's report as the engine reads it, and the verdict drawn from it: one table of
// reports and endings, the expected verdicts worked out from the rule (IsfTrialReport.h), not from
// the code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/effects/isf/IsfTrialReport.h"

namespace tolvane {
namespace {

using reply::FxStatus;

// Each row feeds its lines to a report in order, then draws the verdict from the report, how the
// trial ended and the bounds. Times are microseconds, wall then CPU. In the first row the quickest
// frame, 2000, less the reference 1000 leaves 1 ms, times 36 is 36 ms. With a software renderer
// the CPU times count, divided by the workers: (24000 - 8000) / 8 = 2000 us, times 36 is 72 ms.
TEST(IsfTrialReport, VerdictTable) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    IsfTrialEnd end;
    EffectTrialVerdict want;
  };
  // A start-up that never gets ready reports the guard's 30000 ms, a missing frame the 2000 ms
  // deadline.
  const IsfTrialBounds bounds;  // 2000 ms deadline, 30000 ms start-up guard
  // The estimate is (quickest frame - reference) x 36: 1920 x 1080 is 36 times 320 x 180.
  const Case cases[] = {
      {"GPU: wall time, 1 ms added",
       {"renderer 0", "reference 1000 50", "ready", "frame 3000 90", "frame 2000 80"},
       IsfTrialEnd::kReported,
       {FxStatus::kOn, 36}},
      {"GPU: 19 ms added is 684 ms at the output size",
       {"renderer 0", "reference 1000 50", "ready", "frame 20000 90", "frame 21000 80"},
       IsfTrialEnd::kReported,
       {FxStatus::kRefusedSlow, 684}},
      {"GPU: just over the bound (13.9 ms added, 500.4 ms) rounds up",
       {"renderer 0", "reference 100 0", "ready", "frame 14000 0", "frame 14000 0"},
       IsfTrialEnd::kReported,
       {FxStatus::kRefusedSlow, 501}},
      {"software renderer: CPU time over its 8 workers, the waits of a busy machine left out",
       {"renderer 8", "reference 9000 8000", "ready", "frame 90000 24000", "frame 80000 40000"},
       IsfTrialEnd::kReported,
       {FxStatus::kOn, 72}},
      {"an effect quicker than the reference adds nothing",
       {"renderer 0", "reference 5000 0", "ready", "frame 4000 0", "frame 4500 0"},
       IsfTrialEnd::kReported,
       {FxStatus::kOn, 0}},
      {"no reference: the whole frame",
       {"ready", "frame 2000 0", "frame 2500 0"},
       IsfTrialEnd::kReported,
       {FxStatus::kOn, 72}},
      {"the shader does not build",
       {"renderer 8", "broken the shader does not build"},
       IsfTrialEnd::kReported,
       {FxStatus::kRefusedBroken, 0}},
      {"never ready",
       {"renderer 8", "reference 1 1"},
       IsfTrialEnd::kStartupGuard,
       {FxStatus::kRefusedStuck, 30000}},
      {"ready, no frame by the deadline",
       {"renderer 8", "reference 1 1", "ready"},
       IsfTrialEnd::kDrawDeadline,
       {FxStatus::kRefusedStuck, 2000}},
      {"one frame, then the program died",
       {"renderer 8", "reference 1 1", "ready", "frame 10 10"},
       IsfTrialEnd::kOutputEnded,
       {FxStatus::kRefusedBroken, 0}},
      {"died before a word", {}, IsfTrialEnd::kOutputEnded, {FxStatus::kRefusedBroken, 0}},
      {"never started", {}, IsfTrialEnd::kNotStarted, {FxStatus::kRefusedBroken, 0}},
      {"frames before ready, unknown and malformed lines count for nothing",
       {"frame 99999999 0", "renderer 0", "hello", "reference 1000", "reference x y", "reference 1000 0", "ready",
        "frame -5 0", "frame 1e9 0", "frame 3000 0", "ready", "frame 2000 0"},
       IsfTrialEnd::kReported,
       {FxStatus::kOn, 36}},
  };
  // In the last row only "reference 1000 0" and the frames 3000 and 2000 after ready count, so the
  // estimate is again (2000 - 1000) x 36 = 36000 us, 36 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IsfTrialReport report;
    for (const auto& line : c.lines) report.take(line);
    EXPECT_EQ(isfTrialVerdict(report, c.end, bounds), c.want);
  }
}

// The lines the printing functions produce parse back to the values printed.
TEST(IsfTrialReport, LinesReadBackAsPrintedAndEndTheReport) {
  IsfTrialReport report;
  for (const std::string& line : {isfTrialRendererLine(6), isfTrialReferenceLine({12, 34}), isfTrialReadyLine()})
    report.take(line);
  EXPECT_EQ(report.softwareThreads, 6);
  ASSERT_TRUE(report.reference);
  EXPECT_EQ(report.reference->wallUs, 12);
  EXPECT_EQ(report.reference->cpuUs, 34);
  EXPECT_EQ(report.phase, IsfTrialReport::Phase::kReady);
  // The report is finished once kTrialFrames frames arrive after ready, not before.
  for (int i = 0; i < IsfTrialBounds::kTrialFrames; ++i) {
    EXPECT_FALSE(report.finished());
    report.take(isfTrialFrameLine({100 + i, 200 + i}));
  }
  EXPECT_TRUE(report.finished());
  EXPECT_EQ(report.frames.size(), static_cast<size_t>(IsfTrialBounds::kTrialFrames));
  // Lines after the report is done, even a broken one, leave the phase at kDone.
  report.take(isfTrialBrokenLine("late"));
  EXPECT_EQ(report.phase, IsfTrialReport::Phase::kDone);

  IsfTrialReport broken;
  // A newline inside the reason comes back as a space.
  broken.take(isfTrialBrokenLine("no GL\ncontext"));
  EXPECT_EQ(broken.phase, IsfTrialReport::Phase::kBroken);
  EXPECT_EQ(broken.brokenReason, "no GL context");
  // Of these two endings, a verdict is kept after a missed draw deadline but not when the program
  // never started.
  EXPECT_FALSE(isfTrialVerdictIsKept(IsfTrialEnd::kNotStarted));
  EXPECT_TRUE(isfTrialVerdictIsKept(IsfTrialEnd::kDrawDeadline));
}

}  // namespace
}  // namespace tolvane
