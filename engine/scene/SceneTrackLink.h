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
// synchronously on its render queue; file loads go through the loader, one lane per track,
// SourceLoader.h); the wrapper list is under a short lock.

#include <memory>
#include <mutex>
#include <vector>

#include "engine/playback/HandlerScene.h"
#include "engine/scene/SourceLoader.h"

namespace tolvane {

class Scene;
class SceneClipSource;

class SceneTrackLink final : public HandlerScene {
 public:
  // The loader's bound and file work may be chosen (tests); by default SceneData::loadSource.
  explicit SceneTrackLink(Scene& scene, SourceLoader::Limits loaderLimits = SourceLoader::Limits{},
                          SourceLoader::FileWork fileWork = &SceneData::loadSource);
  ~SceneTrackLink() override;

  // Live sources (camera, frame sharing): made on the render queue at once. A file path is
  // loaded through the loader and waited for here (within the loader's bound).
  std::shared_ptr<ClipSource> addTextureSourceWithURL(const std::string& address, const MediaTime& seekTo) override;
  // The file's work on the loader; the answer comes on the loader's thread after the source was
  // added on the render queue (or at once when the loader refuses the load). A track's loads run
  // in the track's own loader lane (the track number), others in the shared lane.
  void loadTextureSourceWithURL(const std::string& address, const MediaTime& seekTo, LoadAnswer answer) override;
  void loadTextureSourceForTrack(int32_t track, const std::string& address, const MediaTime& seekTo,
                                 LoadAnswer answer) override;
  bool removeTextureSourceByRef(const std::shared_ptr<ClipSource>& source) override;
  bool registerHandler(const std::shared_ptr<TrackStateSource>& track) override;
  bool unregisterHandler(const std::shared_ptr<TrackStateSource>& track) override;
  uint64_t shownFrameTime() const override;

  // How many sources the link has handed out and not had back.
  size_t sourceCount() const;
  SourceLoader& loader() { return loader_; }

 private:
  std::shared_ptr<ClipSource> wrap(std::shared_ptr<TextureSource> source);

  Scene& scene_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SceneClipSource>> sources_;
  SourceLoader loader_;  // last: a load that still runs finishes before the rest goes
};

}  // namespace tolvane
