#pragma once
// RenderNode: a texture source that shows another plane's latest render output (the picture the
// compositor keeps in the plane's latestRenderOutput). A render-target kind of source: kind 2,
// 'RGBA', alpha, aspect fit, flipped vertically, 320 x 240 until the first update.
//
// Render queue. The node keeps its plane alive (strong reference).

#include <memory>

#include "engine/render/Drawables.h"
#include "engine/render/TextureSource.h"

namespace tolvane {

class RenderNode final : public TextureSource {
 public:
  // initWithObject:
  explicit RenderNode(std::shared_ptr<TexturedPlane> object);

  // Copies aspect, imageSize, textureSize and readiness from the plane's latest render output
  // (not ready when the plane has none); true.
  bool updateForTime(const MediaTime& time) override;
  // Binds the plane's latest render output on the unit; false when there is none.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  std::string description() const override;

  const std::shared_ptr<TexturedPlane>& objref() const { return objref_; }

 private:
  std::shared_ptr<TexturedPlane> objref_;
};

}  // namespace tolvane
