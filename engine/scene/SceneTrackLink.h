#pragma once
// The Scene as the track handlers see it (HandlerScene): their registration, and the texture
// sources of their video slots, each wrapped as a ClipSource so that the track playback can pin
// frames, ask for load-to-memory and observe its results without knowing the source classes.
//
// Frame pinning and load-to-memory go to the player base (TextureSourcePlayers), which every
// source the Scene makes for a file derives from; a source of another kind refuses them (false,
// one log line). The load-to-memory observer filters the shared notification centre's
// "kTextureSourceLoadramNotification" notices to the wrapped source.
//
// Ownership: the Scene owns the texture sources; the link owns one wrapper per source it handed
// out, until the source is given back (removeTextureSourceByRef); a wrapper holds its source
// weakly. The Scene must outlive the link.
// Threads: every operation may be called from the Handler Queue (the Scene calls run
// synchronously on its render queue); the wrapper list is under a short lock.

#include <memory>
#include <mutex>
#include <vector>

#include "engine/playback/HandlerScene.h"

namespace tolvane {

class Scene;
class SceneClipSource;

class SceneTrackLink final : public HandlerScene {
 public:
  explicit SceneTrackLink(Scene& scene);
  ~SceneTrackLink() override;

  std::shared_ptr<ClipSource> addTextureSourceWithURL(const std::string& address, const MediaTime& seekTo) override;
  bool removeTextureSourceByRef(const std::shared_ptr<ClipSource>& source) override;
  bool registerHandler(const std::shared_ptr<TrackStateSource>& track) override;
  bool unregisterHandler(const std::shared_ptr<TrackStateSource>& track) override;
  uint64_t shownFrameTime() const override;

  // How many sources the link has handed out and not had back.
  size_t sourceCount() const;

 private:
  Scene& scene_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SceneClipSource>> sources_;
};

}  // namespace tolvane
