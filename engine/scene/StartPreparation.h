#pragma once
// Start preparation: what the first frame of a clip start needs, made between frames once the
// clip is loaded (or preloaded at a new position), so that the frame showing a start costs what
// every later frame costs and shows at the refresh it is rendered for:
// - every source's start frame uploaded into its front texture slot, and its other slot made at
//   the picture's size with its upload buffer (a bind of the start frame then uploads nothing,
//   and the next frame's upload finds its slot made);
// - for a picture of a kind not drawn before at the render size (its codec and texture size), one
//   off-screen draw through the compositor's layer paths (SceneGL::prepareFirstDraw): the codec
//   program is built and the GL driver makes its code for that program with that kind of
//   texture. On the software renderer that code is compiled at the first draw and costs several
//   refreshes.
// A source that an active plane shows is left alone (its slots hold the playing frames) and
// prepared once no active plane shows it.
//
// Cost: one step per frame, run by the render queue after the frame went to display (so that
// frame is not delayed; a step that runs past the next refresh delays the next frame). A step is
// one upload of a start frame, or one off-screen draw: a source takes two steps, plus a third for
// a new kind of picture (once per kind, size and render size in the process).
//
// Threads: the Scene's render queue only, with the render context current. No file is read (the
// start frame is decoded already) and nothing waits on another thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/platform/MediaTime.h"
#include "engine/render/Camera.h"
#include "engine/render/TextureSource.h"
#include "engine/scene/SceneData.h"
#include "engine/scene/SceneGL.h"

namespace tolvane {

class StartPreparation {
 public:
  // The kinds of picture remembered as drawn; when full, they are forgotten (a kind drawn again
  // costs one more off-screen draw).
  static constexpr size_t kMaxKinds = 64;

  // One step: the off-screen draw that the last uploads asked for, else one upload for the first
  // source of the scene data whose start frame waits to be prepared and that no active plane
  // shows. True when a step was taken.
  bool runStep(SceneData& data, SceneGL& compositor, Camera& camera, SizeD renderSize);

  // How many off-screen draws the steps made (tests, statistics).
  size_t firstDraws() const { return firstDraws_; }

 private:
  // Pictures of one codec and size take one draw path (the movie players share theirs).
  struct Kind {
    FourCC codec;
    SizeD textureSize;
    SizeD renderSize;
    friend bool operator==(const Kind&, const Kind&) = default;
  };
  // The source being prepared: its uploads' time so far, and the draw it waits for.
  struct Current {
    std::weak_ptr<TextureSource> source;
    double uploadsMs = 0.0;
    bool drawPending = false;
    MediaTime time;
    Kind kind{};
  };
  bool drawPending(SceneData& data, SceneGL& compositor, Camera& camera);
  bool kindDrawn(const Kind& kind) const;

  std::vector<Kind> drawn_;
  Current current_;
  size_t firstDraws_ = 0;
};

}  // namespace tolvane
