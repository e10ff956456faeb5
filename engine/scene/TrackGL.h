#pragma once
// TrackGL: the Scene's record of one registered track: the track handler that yields the track's
// state every frame, the track's plane, the planes of its group members (for a group track) and
// the track's own frame-sharing server.
//
// Threads: made, changed and dropped on the Scene's render queue. The record holds its handler
// and its plane weakly (the handler belongs to the application, the plane to the scene data); it
// owns its children list (rebuilt with the layer lists) and its server.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/playback/TrackStateSource.h"
#include "engine/render/Drawables.h"

namespace tolvane {

class SyphonServerExt;

class TrackGL {
 public:
  using Planes = std::vector<std::shared_ptr<TexturedPlane>>;

  // trackGLWithHandler:andObjectData: a record with that handler and plane, no children and no
  // frame-sharing server.
  static std::shared_ptr<TrackGL> trackGLWithHandler(const std::shared_ptr<TrackStateSource>& handler,
                                                     const std::shared_ptr<TexturedPlane>& objectData);
  // Drops the server first, so that it stops before anything else of the track goes.
  ~TrackGL();

  std::shared_ptr<TrackStateSource> handler() const { return handler_.lock(); }
  void setHandler(const std::shared_ptr<TrackStateSource>& handler) { handler_ = handler; }
  std::shared_ptr<TexturedPlane> objectData() const { return objectData_.lock(); }
  void setObjectData(const std::shared_ptr<TexturedPlane>& plane) { objectData_ = plane; }
  // For a group track: the planes of its active members in track-number order; empty otherwise.
  const Planes& children() const { return children_; }
  void setChildren(Planes children) { children_ = std::move(children); }
  const std::shared_ptr<SyphonServerExt>& syphonServer() const { return syphonServer_; }
  void setSyphonServer(std::shared_ptr<SyphonServerExt> server) { syphonServer_ = std::move(server); }

  // "TrackGL with handler:%s and gl object:%s"
  std::string description() const;

 private:
  TrackGL() = default;

  std::weak_ptr<TrackStateSource> handler_;
  std::weak_ptr<TexturedPlane> objectData_;
  Planes children_;
  std::shared_ptr<SyphonServerExt> syphonServer_;
};

}  // namespace tolvane
