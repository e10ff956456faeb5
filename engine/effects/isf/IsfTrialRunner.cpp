/*
 * Runs each shader file's trial in a process of its own and keeps the verdicts. request() looks
 * the file up by its identity, first among the remembered verdicts and then among the queued and
 * running trials; only then does it queue a new Trial and wake a worker. Each of the kWorkers
 * threads takes trials in order, and run() starts the program and feeds its lines to an
 * IsfTrialReport under the start-up guard, then the draw deadline. The worker hands the verdict to
 * every waiting callback outside the lock. mutex_ guards the queue, the running list, the listed
 * child processes and the cache; shutdown() sets stopping_ under it, so nothing is remembered or
 * delivered after it.
 */
#include "engine/effects/isf/IsfTrialRunner.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "engine/effects/isf/ISFShaderTools.h"
#include "engine/platform/ChildProcess.h"
#include "engine/platform/Log.h"

namespace tolvane {
namespace {

using reply::FxStatus;

// Leaves both outputs untouched (the -1 defaults) when either the size or the time cannot be read,
// so a missing vertex file reads as -1 and -1; the time is in nanoseconds since the file clock's
// epoch.
void readSizeAndTime(const std::string& path, int64_t& sizeBytes, int64_t& modifiedNs) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return;
  sizeBytes = static_cast<int64_t>(size);
  modifiedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The verdicts as the log says them.
constexpr std::array<std::pair<FxStatus, const char*>, 4> kVerdictWords{{
    {FxStatus::kOn, "passed"},
    {FxStatus::kRefusedStuck, "refused, its draw did not finish"},
    {FxStatus::kRefusedSlow, "refused, too slow"},
    {FxStatus::kRefusedBroken, "refused, broken"},
}};

// A linear search over the four statuses; "?" for any other status.
const char* verdictWords(FxStatus status) {
  for (const auto& [s, words] : kVerdictWords)
    if (s == status) return words;
  return "?";
}

}  // namespace

// The vertex file beside the shader counts too, so changing either file makes a remembered verdict
// stale.
IsfFileIdentity IsfFileIdentity::of(const std::string& path) {
  IsfFileIdentity identity;
  identity.path = path;
  readSizeAndTime(path, identity.sizeBytes, identity.modifiedNs);
  readSizeAndTime(ISFShaderTools::vertexShaderPath(path), identity.vertexSizeBytes, identity.vertexModifiedNs);
  return identity;
}

// Falls back to the current folder when /proc/self/exe cannot be read.
std::string IsfTrialRunner::programBesideThisOne() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ((ec ? std::filesystem::path(".") : self.parent_path()) / "tolvane-isf-trial").string();
}

IsfTrialRunner::IsfTrialRunner(Options options)
    : options_(std::move(options)),
      preparations_(std::make_unique<SerialQueue>("ISF Picture Queue", kPreparationCapacity)) {
  // The workers capture this and wait on wake_, so shutdown() must join them before any member is
  // destroyed.
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
}

IsfTrialRunner::~IsfTrialRunner() {
  shutdown();
  // The workers are already joined and preparing_ is false, so prepare() refuses new work while
  // the queue goes.
  preparations_.reset();
}

// False after shutdown, or when the queue refuses the work; the work then never runs.
bool IsfTrialRunner::prepare(std::function<void()> work) {
  return preparing_.load() && preparations_->async(std::move(work));
}

// preparing_ is cleared before the lock is taken. Queued trials are dropped without running their
// callbacks. Killing the children makes each running run() see its output end or time out and
// return, and its worker then sees stopping_ and exits before remembering anything.
void IsfTrialRunner::shutdown() {
  preparing_.store(false);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    for (ChildProcess* child : children_) child->kill();
  }
  wake_.notify_all();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
}

// A path cached with a different identity is treated as unknown, not erased: its next verdict
// replaces it.
std::optional<EffectTrialVerdict> IsfTrialRunner::knownLocked(const IsfFileIdentity& file) const {
  auto it = known_.find(file.path);
  if (it == known_.end() || !(it->second.file == file)) return std::nullopt;
  return it->second.verdict;
}

std::shared_ptr<IsfTrialRunner::Trial> IsfTrialRunner::pendingLocked(const IsfFileIdentity& file) const {
  for (const auto& trial : queue_)
    if (trial->file == file) return trial;
  for (const auto& trial : running_)
    if (trial->file == file) return trial;
  return nullptr;
}

// The second member of insert_or_assign's result is true only for a new path, so age counts from a
// path's first verdict. With kCacheCapacity 1024, the 1025th distinct path erases the oldest.
void IsfTrialRunner::rememberLocked(const IsfFileIdentity& file, const EffectTrialVerdict& verdict) {
  const bool added = known_.insert_or_assign(file.path, Known{file, verdict}).second;
  if (!added) return;  // the path keeps its place; its newest verdict replaces the older one
  knownOrder_.push_back(file.path);
  while (knownOrder_.size() > kCacheCapacity) {
    known_.erase(knownOrder_.front());
    knownOrder_.pop_front();
  }
}

std::optional<EffectTrialVerdict> IsfTrialRunner::knownVerdict(const std::string& path) {
  const IsfFileIdentity file = IsfFileIdentity::of(path);
  std::lock_guard lock(mutex_);
  return knownLocked(file);
}

// A remembered verdict answers even after shutdown. A file already queued or running gets its
// callback appended and no second program. The full-queue refusal is not remembered, so a later
// request tries again.
std::optional<EffectTrialVerdict> IsfTrialRunner::request(const std::string& path, Done done) {
  const IsfFileIdentity file = IsfFileIdentity::of(path);
  std::lock_guard lock(mutex_);
  if (auto known = knownLocked(file)) return known;
  if (stopping_) return EffectTrialVerdict{FxStatus::kRefusedBroken, 0};
  if (auto pending = pendingLocked(file)) {
    pending->waiting.push_back(std::move(done));
    return std::nullopt;
  }
  if (queue_.size() >= kQueueCapacity) {
    LogFormat("ISF trial of %s: refused, %zu files are waiting for their trials already", path.c_str(), queue_.size());
    return EffectTrialVerdict{FxStatus::kRefusedBroken, 0};
  }
  auto trial = std::make_shared<Trial>();
  trial->file = file;
  trial->waiting.push_back(std::move(done));
  queue_.push_back(std::move(trial));
  wake_.notify_one();
  return std::nullopt;
}

void IsfTrialRunner::work() {
  while (true) {
    std::shared_ptr<Trial> trial;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Returns even with trials queued: shutdown() has cleared them.
      if (stopping_) return;
      trial = std::move(queue_.front());
      queue_.pop_front();
      running_.push_back(trial);
    }
    bool keep = false;
    // The lock is not held during the trial, so requests and the other worker go on.
    const EffectTrialVerdict verdict = run(trial->file, keep);
    std::vector<Done> waiting;
    {
      std::lock_guard lock(mutex_);
      running_.erase(std::find(running_.begin(), running_.end(), trial));
      // A trial that shutdown() killed says nothing about the file.
      if (stopping_) return;
      if (keep) rememberLocked(trial->file, verdict);
      // The callbacks are taken under the lock and called outside it, so a done that calls
      // request() does not deadlock on mutex_.
      waiting.swap(trial->waiting);
    }
    for (auto& done : waiting)
      if (done) done(verdict);
  }
}

EffectTrialVerdict IsfTrialRunner::run(const IsfFileIdentity& file, bool& keep) {
  using Clock = ChildProcess::Clock;
  const IsfTrialBounds& bounds = options_.bounds;
  IsfTrialReport report;
  IsfTrialEnd end = IsfTrialEnd::kOutputEnded;
  std::string error;
  // SDL_VIDEODRIVER=offscreen keeps SDL off any display, and the engine's own process id is passed
  // with --parent.
  auto child = ChildProcess::start(
      options_.program,
      {"--parent", std::to_string(ChildProcess::selfId()), "--size",
       std::to_string(IsfTrialBounds::kTrialWidth) + "x" + std::to_string(IsfTrialBounds::kTrialHeight), file.path},
      {{"SDL_VIDEODRIVER", "offscreen"}}, error);
  if (!child) {
    end = IsfTrialEnd::kNotStarted;
    LogFormat("ISF trial of %s: the trial program cannot be started (%s)", file.path.c_str(), error.c_str());
  } else {
    programsStarted_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      children_.push_back(child.get());
      // shutdown() may have come before the program was listed.
      if (stopping_) child->kill();
    }
    // The first guard runs from the start to the first line.
    Clock::time_point deadline = Clock::now() + bounds.startupGuard;
    std::string line;
    while (true) {
      const ChildProcess::Read read = child->readLine(deadline, line);
      if (read == ChildProcess::Read::kLine) {
        const bool wasStarting = report.phase == IsfTrialReport::Phase::kStarting;
        report.take(line);
        // Each step of the start-up has the guard; the frames together have the deadline.
        if (report.phase == IsfTrialReport::Phase::kStarting) deadline = Clock::now() + bounds.startupGuard;
        // Only the step into kReady switches to the draw deadline; later frame lines do not extend
        // it.
        if (wasStarting && report.phase == IsfTrialReport::Phase::kReady) deadline = Clock::now() + bounds.drawDeadline;
        if (report.finished()) {
          end = IsfTrialEnd::kReported;
          break;
        }
        continue;
      }
      if (read == ChildProcess::Read::kTimedOut)
        end = report.phase == IsfTrialReport::Phase::kStarting ? IsfTrialEnd::kStartupGuard : IsfTrialEnd::kDrawDeadline;
      else
        end = IsfTrialEnd::kOutputEnded;
      break;
    }
    // The program has said all it will: it is not waited for (nor its exit status read).
    child->kill();
    // kill() and then wait() reap the process; its status is only logged when the output ended
    // early.
    const int status = child->wait();
    {
      std::lock_guard lock(mutex_);
      children_.erase(std::find(children_.begin(), children_.end(), child.get()));
    }
    if (end == IsfTrialEnd::kOutputEnded)
      LogFormat("ISF trial of %s: the trial program ended without its report (status %d)", file.path.c_str(), status);
  }
  // Every end but kNotStarted is kept.
  keep = isfTrialVerdictIsKept(end);
  const EffectTrialVerdict verdict = isfTrialVerdict(report, end, bounds);
  LogFormat("ISF trial of %s: %s (%lld ms)%s%s", file.path.c_str(), verdictWords(verdict.status),
            static_cast<long long>(verdict.costMs), report.brokenReason.empty() ? "" : ": ",
            report.brokenReason.c_str());
  return verdict;
}

}  // namespace tolvane
