#pragma once
// SourceLoader: where the file work of loading a clip runs (checking the path, probing the file,
// making the players that read their file as they are made; SceneData::loadSource), so that a
// file that does not answer never holds the render queue, the Handler Queue or the pipe.
//
// Loads run one after the other on the loader queue ("Source Loader Queue"), in the order they
// were asked for. Each runs on a worker thread of its own, which the loader queue waits for at
// most `timeout`: a load that has not finished by then (an open or a read stalled in the file
// system: a network mount that does not answer, a disk that does not wake) is answered as
// unreachable and given up. Its worker is left behind and holds nothing but its own result: no
// lock, no queue, no Scene; when it returns at last, it drops what it made and ends, with a log
// line. At most `maxStuck` workers may be left behind at a time; while that many hang, every
// load is answered as unreachable at once (one log line per load), so hanging threads stay
// bounded.
//
// Bounds: at most `maxWaiting` loads wait for their turn; one more is answered as unreachable
// at once. Each load is answered exactly once, except loads still waiting when the loader is
// destroyed, which are dropped unanswered.
//
// Threads: load() from any thread; the answer runs on the loader queue's thread (or on the
// caller's, before load() returns, when the load is refused at once). The destructor waits for
// the load that runs (at most the timeout) and must not run on the loader queue.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/platform/MediaTime.h"
#include "engine/platform/SerialQueue.h"
#include "engine/scene/SceneData.h"

namespace tolvane {

struct LoadJob;

// The loader's bounds (see above); tests make the timeout short.
struct SourceLoaderLimits {
  std::chrono::milliseconds timeout{4000};
  size_t maxStuck = 4;
  size_t maxWaiting = 1024;
};

class SourceLoader {
 public:
  using Limits = SourceLoaderLimits;
  // The file work of one load; SceneData::loadSource in the engine, a stand-in in tests.
  using FileWork = std::function<LoadedSource(const std::string& address, const MediaTime& seekTo)>;
  using Answer = std::function<void(LoadedSource loaded)>;

  explicit SourceLoader(Limits limits = Limits{}, FileWork work = &SceneData::loadSource);
  ~SourceLoader();
  SourceLoader(const SourceLoader&) = delete;
  SourceLoader& operator=(const SourceLoader&) = delete;

  // Queues the load of an address; `answer` gets what it found, or SceneData::unreachableSource()
  // when it was refused or given up (see above).
  void load(const std::string& address, const MediaTime& seekTo, Answer answer);

  // Gives up the load that runs now at once, as if its bound had passed (shutdown, tests). False
  // when no load was running. Any thread.
  bool giveUpRunningLoad();

  // Workers given up and still running.
  size_t stuckCount() const { return stuck_->load(); }
  const Limits& limits() const { return limits_; }

 private:
  void run(const std::string& address, const MediaTime& seekTo, const Answer& answer);

  const Limits limits_;
  const FileWork work_;
  // Shared with the workers, which may outlive the loader.
  std::shared_ptr<std::atomic<size_t>> stuck_ = std::make_shared<std::atomic<size_t>>(0);
  std::mutex runningMutex_;
  std::shared_ptr<LoadJob> running_;  // the load the loader queue waits for
  SerialQueue queue_;  // last: it stops before the rest goes
};

}  // namespace tolvane
