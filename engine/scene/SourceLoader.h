#pragma once
// SourceLoader: where the file work of loading a clip runs (checking and opening the file once,
// probing that descriptor, making the players that read their file as they are made;
// SceneData::loadSource), so that a file that does not answer never holds the render queue, the
// Handler Queue or the pipe, nor another track's loads.
//
// Lanes: every load names a lane, the track it is for (kSharedLane for loads of no track). Each
// lane has a loader queue of its own ("Source Loader Queue-<lane>", made on the lane's first
// load), on which that lane's loads run one after the other in the order they were asked for;
// lanes never wait for one another. Each load runs on a worker thread of its own, which the
// lane's queue waits for at most `timeout`: a load that has not finished by then (an open or a
// read stalled in the file system: a network mount that does not answer, a disk that does not
// wake) is answered as unreachable and given up, and the lane's next load starts. Its worker is
// left behind and holds nothing but its own result: no lock, no queue, no Scene; when it returns
// at last, it drops what it made and ends, with a log line.
//
// Bounds, all per lane, so that one track's hanging file system never costs another track a
// load:
// - at most `maxStuck` workers of a lane may be left behind at a time; while that many hang, the
//   lane's loads are answered as unreachable at once (one log line per load), so hanging threads
//   stay bounded; other lanes load as before. In all at most maxLanes x maxStuck threads hang.
// - at most `maxWaiting` loads of a lane wait for their turn; one more is answered as unreachable
//   at once.
// - at most `maxLanes` lanes besides the shared one; a load for a lane past that bound runs in
//   the shared lane (it then waits behind the shared lane's loads). The engine's 64 tracks stay
//   well inside the default.
// Threads at most: per lane its queue's thread, the running load's worker and the workers left
// behind.
//
// Each load is answered exactly once, except loads still waiting when the loader is destroyed,
// which are dropped unanswered.
//
// Threads: load() from any thread; the answer runs on the lane's queue thread (or on the caller's,
// before load() returns, when the load is refused at once). The destructor waits for the loads
// that run (at most the timeout, all lanes at once) and must not run on a loader queue.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/platform/MediaTime.h"
#include "engine/scene/SceneData.h"

namespace tolvane {

struct LoadJob;
struct LoadLane;

// The loader's bounds (see above); tests make the timeout short.
struct SourceLoaderLimits {
  std::chrono::milliseconds timeout{4000};
  size_t maxStuck = 4;       // per lane
  size_t maxWaiting = 1024;  // per lane
  size_t maxLanes = 128;     // besides the shared lane
};

class SourceLoader {
 public:
  using Limits = SourceLoaderLimits;
  // The file work of one load; SceneData::loadSource in the engine, a stand-in in tests.
  using FileWork = std::function<LoadedSource(const std::string& address, const MediaTime& seekTo)>;
  using Answer = std::function<void(LoadedSource loaded)>;
  // The lane of loads that belong to no track.
  static constexpr int32_t kSharedLane = 0;

  explicit SourceLoader(Limits limits = Limits{}, FileWork work = &SceneData::loadSource);
  ~SourceLoader();
  SourceLoader(const SourceLoader&) = delete;
  SourceLoader& operator=(const SourceLoader&) = delete;

  // Queues the load of an address in a lane (a track number); `answer` gets what it found, or
  // SceneData::unreachableSource() when it was refused or given up (see above).
  void load(int32_t lane, const std::string& address, const MediaTime& seekTo, Answer answer);
  // The same in the shared lane.
  void load(const std::string& address, const MediaTime& seekTo, Answer answer) {
    load(kSharedLane, address, seekTo, std::move(answer));
  }

  // Gives up the load that runs now in the lane at once, as if its bound had passed (shutdown,
  // tests). False when the lane runs no load. Any thread.
  bool giveUpRunningLoad(int32_t lane = kSharedLane);

  // Workers given up and still running: of one lane, and of all lanes.
  size_t stuckCount(int32_t lane) const;
  size_t stuckCount() const;
  const Limits& limits() const { return limits_; }

 private:
  // The lane's record (made on first use; a lane past the bound gets the shared lane's).
  LoadLane& laneFor(int32_t lane);
  LoadLane* findLane(int32_t lane) const;
  void run(LoadLane& lane, const std::string& address, const MediaTime& seekTo, const Answer& answer);

  const Limits limits_;
  const FileWork work_;
  std::atomic<bool> closing_{false};  // the destructor runs: waiting loads are dropped
  mutable std::mutex lanesMutex_;      // guards the map; never held while a load runs
  std::map<int32_t, std::unique_ptr<LoadLane>> lanes_;
};

}  // namespace tolvane
