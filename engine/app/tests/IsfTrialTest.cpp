// The trial of ISF effects with the real trial program (tolvane-isf-trial, TOLVANE_ISF_TRIAL):
// the verdicts of a table of shader files, the remembered verdict of an unchanged file (no trial
// program started: counted), a changed file tried again, a missing program, and a shutdown that
// kills a trial in the middle of its draw; and the runner's reading of stand-in programs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/effects/isf/IsfTrialRunner.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using reply::FxStatus;
using namespace std::chrono_literals;

// A failure guard: a sanitizer build starts the program in seconds on a loaded machine.
constexpr auto kGuard = std::chrono::seconds(180);

constexpr const char* kPlain = R"isf(/*{"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}]}*/
void main() { gl_FragColor = IMG_THIS_PIXEL(inputImage).bgra; }
)isf";

// A loop whose count the compiler cannot know: 10^9 rounds a pixel at the default value.
constexpr const char* kRunaway = R"isf(/*{"INPUTS": [{"NAME": "inputImage", "TYPE": "image"},
	{"NAME": "rounds", "TYPE": "float", "DEFAULT": 1000000000.0}]}*/
void main() {
	vec4 c = IMG_THIS_PIXEL(inputImage);
	float acc = c.r;
	for (float i = 0.0; i < rounds; i += 1.0) acc = fract(sin(acc * 12.9898 + i) * 43758.5453);
	gl_FragColor = vec4(acc, c.gb, 1.0);
}
)isf";

constexpr const char* kBroken = R"isf(/*{"INPUTS": []}*/
void main() { gl_FragColor = vec4(undefinedThing); }
)isf";

// Verdicts as the runner delivers them, each delivery kept, by path.
class Verdicts {
 public:
  EffectTrials::Done doneFor(const std::string& path) {
    return [this, path](const EffectTrialVerdict& verdict) {
      std::lock_guard lock(mutex_);
      got_.emplace(path, verdict);
      changed_.notify_all();
    };
  }
  // The first delivery for a path not taken yet, waiting for it (a failure guard); nothing when
  // none came.
  std::optional<EffectTrialVerdict> await(const std::string& path) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kGuard, [&] { return got_.count(path) > 0; });
    auto it = got_.find(path);
    if (it == got_.end()) return std::nullopt;
    auto verdict = it->second;
    got_.erase(it);
    return verdict;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::string, EffectTrialVerdict> got_;
};

IsfTrialRunner::Options withProgram(std::string program) {
  IsfTrialRunner::Options options;
  options.program = std::move(program);
  return options;
}

TEST(IsfTrial, VerdictsRememberedPerFileAndAChangedFileTriedAgain) {
  testing::TempDir dir;
  const std::string plain = dir.write("plain.fs", kPlain).string();
  const std::string runaway = dir.write("runaway.fs", kRunaway).string();
  const std::string broken = dir.write("broken.fs", kBroken).string();
  IsfTrialRunner runner(withProgram(TOLVANE_ISF_TRIAL));
  Verdicts verdicts;

  struct Case {
    const std::string& path;
    EffectTrialVerdict want;
  };
  const IsfTrialBounds bounds;
  const Case cases[] = {
      {plain, {FxStatus::kOn, -1}},  // its cost is whatever the machine gives
      {runaway, {FxStatus::kRefusedStuck, bounds.drawDeadline.count()}},
      {broken, {FxStatus::kRefusedBroken, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(runner.knownVerdict(c.path));
    EXPECT_FALSE(runner.request(c.path, verdicts.doneFor(c.path))) << c.path;
  }
  // Asked again while waiting or running: the same trial, one verdict each.
  EXPECT_FALSE(runner.request(runaway, verdicts.doneFor(runaway)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto verdict = verdicts.await(c.path);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->status, c.want.status);
    if (c.want.costMs >= 0) {
      EXPECT_EQ(verdict->costMs, c.want.costMs);
    }
  }
  auto second = verdicts.await(runaway);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, FxStatus::kRefusedStuck);
  EXPECT_EQ(runner.programsStarted(), 3u);

  // Unchanged files: known at once, no program started.
  for (const auto& c : cases) {
    auto known = runner.request(c.path, verdicts.doneFor(c.path));
    ASSERT_TRUE(known) << c.path;
    EXPECT_EQ(known->status, c.want.status);
    EXPECT_EQ(runner.knownVerdict(c.path), known);
  }
  EXPECT_EQ(runner.programsStarted(), 3u);

  // The broken file mended, and a vertex file put beside the plain one: both tried again.
  dir.write("broken.fs", kPlain);
  dir.write("plain.vs", "void main() { isf_vertShaderInit(); }\n");
  for (const std::string& path : {broken, plain}) {
    EXPECT_FALSE(runner.knownVerdict(path)) << path;
    EXPECT_FALSE(runner.request(path, verdicts.doneFor(path))) << path;
  }
  for (const std::string& path : {broken, plain}) {
    auto verdict = verdicts.await(path);
    ASSERT_TRUE(verdict) << path;
    EXPECT_EQ(verdict->status, FxStatus::kOn) << path;
  }
  EXPECT_EQ(runner.programsStarted(), 5u);
  EXPECT_EQ(verdicts.count(), 0u);
}

TEST(IsfTrial, AProgramThatCannotStartRefusesWithoutRemembering) {
  testing::TempDir dir;
  const std::string plain = dir.write("plain.fs", kPlain).string();
  IsfTrialRunner runner(withProgram((dir / "no-such-program").string()));
  Verdicts verdicts;
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(runner.request(plain, verdicts.doneFor(plain)));
    auto verdict = verdicts.await(plain);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, (EffectTrialVerdict{FxStatus::kRefusedBroken, 0}));
  }
  EXPECT_EQ(runner.programsStarted(), 0u);
}

TEST(IsfTrial, AShutdownKillsATrialInItsDrawAndDeliversNothing) {
  testing::TempDir dir;
  const std::string runaway = dir.write("runaway.fs", kRunaway).string();
  IsfTrialBounds bounds;
  bounds.drawDeadline = std::chrono::minutes(10);  // only the shutdown can end this trial
  IsfTrialRunner runner({TOLVANE_ISF_TRIAL, bounds});
  Verdicts verdicts;
  testing::LogCapture log;
  EXPECT_FALSE(runner.request(runaway, verdicts.doneFor(runaway)));
  ASSERT_TRUE(testing::waitUntil([&] { return runner.programsStarted() == 1; }, kGuard));
  runner.shutdown();
  EXPECT_EQ(verdicts.count(), 0u);
  EXPECT_FALSE(runner.knownVerdict(runaway));
  // Later requests are refused at once.
  auto refused = runner.request(runaway, verdicts.doneFor(runaway));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, FxStatus::kRefusedBroken);
}

// The runner's reading of a trial program, with stand-ins that print what a program might: steps
// that each keep within the start-up guard although together they take longer, silence, a draw
// that never ends, a crash, "broken", and frames too slow. Guard and deadline 5 s here.
TEST(IsfTrial, TheRunnerReadsAnyProgramUnderItsGuardAndDeadline) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    EffectTrialVerdict want;
  };
  const Case cases[] = {
      {"steps", "sleep 1; echo loaded; sleep 1; echo 'renderer 0'; sleep 1; echo 'reference 1000 0'; sleep 1; "
                "echo ready; echo 'frame 2000 0'; echo 'frame 3000 0'",
       {FxStatus::kOn, 36}},
      {"silent", "exec sleep 600", {FxStatus::kRefusedStuck, 5000}},
      {"drawing", "echo loaded; echo ready; exec sleep 600", {FxStatus::kRefusedStuck, 5000}},
      {"crash", "echo loaded; echo ready; echo 'frame 1 1'; kill -SEGV $$", {FxStatus::kRefusedBroken, 0}},
      {"broken", "echo 'broken the shader does not build'; exec sleep 600", {FxStatus::kRefusedBroken, 0}},
      {"slow", "echo ready; echo 'frame 20000 0'; echo 'frame 20000 0'", {FxStatus::kRefusedSlow, 720}},
  };
  Verdicts verdicts;
  std::vector<std::unique_ptr<IsfTrialRunner>> runners;
  for (const auto& c : cases) {
    const auto program = dir.write(std::string(c.name) + ".sh", std::string("#!/bin/sh\n") + c.script + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    IsfTrialBounds bounds;
    bounds.startupGuard = 5s;
    bounds.drawDeadline = 5s;
    runners.push_back(std::make_unique<IsfTrialRunner>(IsfTrialRunner::Options{program.string(), bounds}));
    const std::string shader = dir.write(std::string(c.name) + ".fs", kPlain).string();
    EXPECT_FALSE(runners.back()->request(shader, verdicts.doneFor(shader)));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = verdicts.await((dir / (std::string(c.name) + ".fs")).string());
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, c.want);
  }
}

}  // namespace
}  // namespace tolvane
