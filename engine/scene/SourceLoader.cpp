#include "engine/scene/SourceLoader.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/platform/Log.h"
#include "engine/platform/SerialQueue.h"

namespace tolvane {

// One load between a lane's queue and its worker.
struct LoadJob {
  std::mutex mutex;
  std::condition_variable finishedCondition;
  bool finished = false;
  bool giveUpNow = false;  // giveUpRunningLoad()
  bool givenUp = false;
  LoadedSource result;
};

// One lane: its queue, its load that runs and its count of workers left behind.
struct LoadLane {
  LoadLane(int32_t id, size_t maxWaiting) : queue("Source Loader Queue-" + std::to_string(id), maxWaiting) {}

  // Shared with the lane's workers, which may outlive the loader.
  const std::shared_ptr<std::atomic<size_t>> stuck = std::make_shared<std::atomic<size_t>>(0);
  std::mutex runningMutex;
  std::shared_ptr<LoadJob> running;  // the load the lane's queue waits for
  SerialQueue queue;                 // last: it stops before the rest goes
};

SourceLoader::SourceLoader(Limits limits, FileWork work) : limits_(limits), work_(std::move(work)) {}

SourceLoader::~SourceLoader() {
  // Loads still waiting in any lane are dropped from here on, so that each lane's queue only
  // finishes the load it runs; those run side by side, so the whole wait is one bound at most.
  closing_.store(true);
  std::map<int32_t, std::unique_ptr<LoadLane>> lanes;
  {
    std::lock_guard lock(lanesMutex_);
    lanes.swap(lanes_);
  }
  lanes.clear();
}

LoadLane& SourceLoader::laneFor(int32_t id) {
  std::lock_guard lock(lanesMutex_);
  if (auto it = lanes_.find(id); it != lanes_.end()) return *it->second;
  const size_t ownLanes = lanes_.size() - lanes_.count(kSharedLane);
  if (id != kSharedLane && ownLanes >= limits_.maxLanes) {
    LogFormat("Loads of track %d run in the shared loader lane: %zu lanes exist already", id, ownLanes);
    id = kSharedLane;
    if (auto it = lanes_.find(id); it != lanes_.end()) return *it->second;
  }
  auto made = std::make_unique<LoadLane>(id, limits_.maxWaiting);
  LoadLane& lane = *made;
  lanes_.emplace(id, std::move(made));
  return lane;
}

LoadLane* SourceLoader::findLane(int32_t id) const {
  std::lock_guard lock(lanesMutex_);
  auto it = lanes_.find(id);
  return it == lanes_.end() ? nullptr : it->second.get();
}

void SourceLoader::load(int32_t laneId, const std::string& address, const MediaTime& seekTo, Answer answer) {
  auto shared = std::make_shared<Answer>(std::move(answer));
  LoadLane& lane = laneFor(laneId);
  // The lane outlives every item of its queue (the queue is the lane's last member).
  const bool queued = lane.queue.async([this, &lane, address, seekTo, shared] {
    if (closing_.load()) return;
    run(lane, address, seekTo, *shared);
  });
  if (queued) return;
  LogFormat("Loading %s refused: %zu loads wait already", address.c_str(), limits_.maxWaiting);
  (*shared)(SceneData::unreachableSource());
}

void SourceLoader::run(LoadLane& lane, const std::string& address, const MediaTime& seekTo, const Answer& answer) {
  if (lane.stuck->load() >= limits_.maxStuck) {
    LogFormat("Loading %s refused: %zu earlier loads still hang in the file system", address.c_str(),
              lane.stuck->load());
    answer(SceneData::unreachableSource());
    return;
  }
  auto job = std::make_shared<LoadJob>();
  // The worker holds only what it was given: the job, its own copy of the work and the counter.
  std::thread([job, work = work_, stuck = lane.stuck, address, seekTo] {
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
    std::lock_guard running(lane.runningMutex);
    lane.running = job;
  }
  std::unique_lock lock(job->mutex);
  job->finishedCondition.wait_for(lock, limits_.timeout, [&] { return job->finished || job->giveUpNow; });
  const bool finished = job->finished;
  const bool forced = job->giveUpNow;
  size_t stuck = 0;
  if (!finished) {
    // Counted before the worker can see that it was given up, so its count down follows.
    stuck = lane.stuck->fetch_add(1) + 1;
    job->givenUp = true;
  }
  LoadedSource result = std::move(job->result);
  lock.unlock();
  {
    std::lock_guard running(lane.runningMutex);
    lane.running.reset();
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

bool SourceLoader::giveUpRunningLoad(int32_t laneId) {
  LoadLane* lane = findLane(laneId);
  if (!lane) return false;
  std::shared_ptr<LoadJob> job;
  {
    std::lock_guard running(lane->runningMutex);
    job = lane->running;
  }
  if (!job) return false;
  std::lock_guard lock(job->mutex);
  job->giveUpNow = true;
  job->finishedCondition.notify_all();
  return true;
}

size_t SourceLoader::stuckCount(int32_t laneId) const {
  LoadLane* lane = findLane(laneId);
  return lane ? lane->stuck->load() : 0;
}

size_t SourceLoader::stuckCount() const {
  std::lock_guard lock(lanesMutex_);
  size_t total = 0;
  for (const auto& [id, lane] : lanes_) total += lane->stuck->load();
  return total;
}

}  // namespace tolvane
