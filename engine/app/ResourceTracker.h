#pragma once
// The memory the texture sources hold, as their notices report it: the load-to-memory size of each
// professional-codec movie source (kind kVT), and the GPU memory of every source. The status bar
// shows the two sums.
//
// Threads: notices are delivered on whichever thread posts them (render queue, decoding and
// preload queues, wherever a source is released); the tables and sums change and are read under
// the tracker's one lock, so any thread may post and read. The observers are registered by the
// constructor and removed by the destructor (which waits for a delivery under way).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "engine/platform/NotificationCenter.h"
#include "engine/render/TextureSource.h"
#include "engine/sources/TextureSourcePlayers.h"

namespace tolvane {

class ResourceTracker {
 public:
  explicit ResourceTracker(NotificationCenter& center = NotificationCenter::shared());
  ~ResourceTracker();
  ResourceTracker(const ResourceTracker&) = delete;
  ResourceTracker& operator=(const ResourceTracker&) = delete;

  // Loaded: a kVT source's size is stored under its id; unloaded: its entry goes. Other kinds and
  // notices without success change nothing.
  void handleLoadramNotification(const LoadramNotice& notice);
  // Deallocated: the id leaves every table; otherwise a GPU total is stored under the id. Notices
  // without an id change nothing.
  void handleResourceTrackerNotification(const ResourceTrackerNotice& notice);

  // The load-to-memory table's key for a notice: the posting source's guid when the notice names
  // it (the key its deallocation notice carries), else the notice's id.
  static std::string loadramKey(const LoadramNotice& notice);

  // Bytes held for load-to-memory by kVT sources, and GPU bytes of all sources.
  uint64_t externalLoadRAM() const;
  uint64_t gpuAllocs() const;

 private:
  // Under mutex_.
  void calculateAllSums();
  void calculateLoadramSums();
  void calculateGPUSum();

  NotificationCenter& center_;
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> loadRAMdictExternal_;
  uint64_t totalLoadRamExternal_ = 0;
  std::map<std::string, uint64_t> GPUDict_;
  uint64_t totalGPUAlloc_ = 0;
  int loadramToken_ = 0;
  int gpuToken_ = 0;
};

}  // namespace tolvane
