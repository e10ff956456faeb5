#pragma once
// IsfTrialRunner: the engine's trial of ISF effects (EffectTrials.h). Each shader file is drawn
// once by the trial program (tolvane-isf-trial beside the engine; its report and the verdicts in
// IsfTrialReport.h) in a process of its own with a headless GL context of its own, so a draw that
// never ends holds that process, never the engine: the program is killed at its deadline.
//
// Bounds and overflow:
//   - at most kWorkers (2) trial programs at once, one per worker thread of the runner's own;
//   - at most kQueueCapacity (64) files waiting; a request beyond that is refused at once
//     (kRefusedBroken, one log line, not remembered, so a later load of the file tries again);
//     a file asked for while its trial waits or runs joins that trial;
//   - the entries' preparations (prepare(): decoding imported images) run one at a time on the
//     runner's "ISF Picture Queue", at most kPreparationCapacity (64) waiting; prepare() refuses
//     more (the caller then draws the effect without its images);
//   - verdicts are remembered per file for kCacheCapacity (1024) files, the oldest forgotten
//     first; a file is the same while its path, size and modification time, and the size and
//     modification time of its vertex file (".vs" beside it, or its absence) stay the same. A
//     file changed between the engine's load and the trial's is tried as the trial read it.
//
// Deadlines (IsfTrialReport.h): the start-up guard for each step before "ready" (from the start
// to the first line, and from each line to the next: loading and decoding, compiling, the
// reference frames), then the draw deadline from "ready" to the last frame.
//
// Threads: knownVerdict, request and prepare on any thread (the Handler Queue in the engine),
// never waiting for a trial; verdicts delivered on the workers, one line logged per trial.
// shutdown() on any thread but a worker: kills the running programs, drops the waiting trials
// (their `done` never runs, and nothing a killed trial showed is remembered) and joins the
// workers; later requests and preparations are refused at once. The destructor shuts down and
// lets a running preparation finish.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/effects/EffectTrials.h"
#include "engine/effects/isf/IsfTrialReport.h"
#include "engine/platform/SerialQueue.h"

namespace tolvane {

class ChildProcess;

// What makes a shader file "the same file" for the remembered verdicts; -1 for a size or time
// that cannot be read (a missing vertex file).
struct IsfFileIdentity {
  std::string path;
  int64_t sizeBytes = -1;
  int64_t modifiedNs = -1;
  int64_t vertexSizeBytes = -1;
  int64_t vertexModifiedNs = -1;
  bool operator==(const IsfFileIdentity&) const = default;

  // Reads the file system now.
  static IsfFileIdentity of(const std::string& path);
};

class IsfTrialRunner final : public EffectTrials {
 public:
  static constexpr int kWorkers = 2;
  static constexpr size_t kQueueCapacity = 64;
  static constexpr size_t kCacheCapacity = 1024;
  static constexpr size_t kPreparationCapacity = 64;

  struct Options {
    std::string program;  // the trial program's path
    IsfTrialBounds bounds;
  };
  // "tolvane-isf-trial" in the folder of the running program (where the build puts it beside the
  // engine program).
  static std::string programBesideThisOne();

  explicit IsfTrialRunner(Options options);
  ~IsfTrialRunner() override;
  IsfTrialRunner(const IsfTrialRunner&) = delete;
  IsfTrialRunner& operator=(const IsfTrialRunner&) = delete;

  std::optional<EffectTrialVerdict> knownVerdict(const std::string& path) override;
  std::optional<EffectTrialVerdict> request(const std::string& path, Done done) override;
  bool prepare(std::function<void()> work) override;
  void shutdown();

  // Trial programs started so far (tests: a remembered verdict starts none).
  uint64_t programsStarted() const { return programsStarted_.load(std::memory_order_relaxed); }
  const Options& options() const { return options_; }

 private:
  struct Trial {
    IsfFileIdentity file;
    std::vector<Done> waiting;
  };
  struct Known {
    IsfFileIdentity file;
    EffectTrialVerdict verdict;
  };

  void work();
  // Runs the program for one file and reads its report; the verdict and whether to keep it.
  EffectTrialVerdict run(const IsfFileIdentity& file, bool& keep);
  std::optional<EffectTrialVerdict> knownLocked(const IsfFileIdentity& file) const;
  std::shared_ptr<Trial> pendingLocked(const IsfFileIdentity& file) const;
  void rememberLocked(const IsfFileIdentity& file, const EffectTrialVerdict& verdict);

  const Options options_;
  std::atomic<uint64_t> programsStarted_{0};
  std::unique_ptr<SerialQueue> preparations_;
  std::atomic<bool> preparing_{true};  // false once shut down

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Trial>> queue_;
  std::vector<std::shared_ptr<Trial>> running_;
  std::vector<ChildProcess*> children_;  // the running programs, for shutdown()
  std::unordered_map<std::string, Known> known_;  // by path
  std::deque<std::string> knownOrder_;           // paths, oldest first
  std::vector<std::thread> workers_;
};

}  // namespace tolvane
