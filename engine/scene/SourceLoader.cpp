#include "engine/scene/SourceLoader.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/platform/Log.h"

namespace tolvane {

// One load between the loader queue and its worker.
struct LoadJob {
  std::mutex mutex;
  std::condition_variable finishedCondition;
  bool finished = false;
  bool giveUpNow = false;  // giveUpRunningLoad()
  bool givenUp = false;
  LoadedSource result;
};

SourceLoader::SourceLoader(Limits limits, FileWork work)
    : limits_(limits), work_(std::move(work)), queue_("Source Loader Queue", limits.maxWaiting) {}

SourceLoader::~SourceLoader() = default;

void SourceLoader::load(const std::string& address, const MediaTime& seekTo, Answer answer) {
  auto shared = std::make_shared<Answer>(std::move(answer));
  if (queue_.async([this, address, seekTo, shared] { run(address, seekTo, *shared); })) return;
  LogFormat("Loading %s refused: %zu loads wait already", address.c_str(), limits_.maxWaiting);
  (*shared)(SceneData::unreachableSource());
}

void SourceLoader::run(const std::string& address, const MediaTime& seekTo, const Answer& answer) {
  if (stuck_->load() >= limits_.maxStuck) {
    LogFormat("Loading %s refused: %zu earlier loads still hang in the file system", address.c_str(),
              stuck_->load());
    answer(SceneData::unreachableSource());
    return;
  }
  auto job = std::make_shared<LoadJob>();
  // The worker holds only what it was given: the job, its own copy of the work and the counter.
  std::thread([job, work = work_, stuck = stuck_, address, seekTo] {
    LoadedSource result = work(address, seekTo);
    {
      std::lock_guard lock(job->mutex);
      if (!job->givenUp) {
        job->result = std::move(result);
        job->finished = true;
        job->finishedCondition.notify_all();
        return;
      }
    }
    result = LoadedSource{};  // what it made goes with the worker, outside the job's lock
    const size_t left = stuck->fetch_sub(1) - 1;
    LogFormat("Loading %s returned after it was given up; dropped (%zu loads still hang)", address.c_str(), left);
  }).detach();

  {
    std::lock_guard running(runningMutex_);
    running_ = job;
  }
  std::unique_lock lock(job->mutex);
  job->finishedCondition.wait_for(lock, limits_.timeout, [&] { return job->finished || job->giveUpNow; });
  const bool finished = job->finished;
  const bool forced = job->giveUpNow;
  size_t stuck = 0;
  if (!finished) {
    // Counted before the worker can see that it was given up, so its count down follows.
    stuck = stuck_->fetch_add(1) + 1;
    job->givenUp = true;
  }
  LoadedSource result = std::move(job->result);
  lock.unlock();
  {
    std::lock_guard running(runningMutex_);
    running_.reset();
  }
  if (finished) {
    answer(std::move(result));
    return;
  }
  if (forced) {
    LogFormat("Loading %s given up: answered as unreachable, its thread left behind (%zu hang)", address.c_str(), stuck);
  } else {
    LogFormat("Loading %s did not finish within %lld ms: answered as unreachable, its thread left behind (%zu hang)",
              address.c_str(), static_cast<long long>(limits_.timeout.count()), stuck);
  }
  answer(SceneData::unreachableSource());
}

bool SourceLoader::giveUpRunningLoad() {
  std::shared_ptr<LoadJob> job;
  {
    std::lock_guard running(runningMutex_);
    job = running_;
  }
  if (!job) return false;
  std::lock_guard lock(job->mutex);
  job->giveUpNow = true;
  job->finishedCondition.notify_all();
  return true;
}

}  // namespace tolvane
