#pragma once
// What a track handler uses of the Scene: the texture-source operations of its video slots
// (SceneSources) and the registration of the track, so that the Scene asks it for a state every
// frame. The Scene's side (engine/scene) implements it with an adapter; tests fake it.
//
// Threads: every operation but the loads (loadTextureSourceWithURL, loadTextureSourceForTrack)
// runs synchronously on the Scene's render queue and blocks the caller (the Handler Queue) until
// it has run; never call them from the render queue, and never while holding a lock that the
// track's per-frame operation takes. The loads never make the caller wait for a file
// (SceneSources.h).

#include <cstdint>
#include <memory>

#include "engine/playback/SceneSources.h"
#include "engine/playback/TrackStateSource.h"

namespace tolvane {

class HandlerScene : public SceneSources {
 public:
  // Adds the track; a track that is registered already is refused (false), so it is never drawn
  // twice. On success the Scene calls the track's assignSceneRefToVideoSlots().
  virtual bool registerHandler(const std::shared_ptr<TrackStateSource>& track) = 0;
  // Removes the track; false when it was not registered.
  virtual bool unregisterHandler(const std::shared_ptr<TrackStateSource>& track) = 0;
  // The frame time of the newest frame the output has shown (the time the Scene rendered it
  // for); UINT64_MAX when the Scene does not say. Any thread (the render queue asks it); never
  // waits.
  virtual uint64_t shownFrameTime() const { return UINT64_MAX; }
};

}  // namespace tolvane
