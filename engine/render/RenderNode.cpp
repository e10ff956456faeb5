/*
 * Wraps a plane as a texture source that sends each update and bind on to the plane's most recent
 * render output. It copies that output's sizes, aspect and readiness onto itself.
 */
#include "engine/render/RenderNode.h"

#include "engine/platform/Log.h"

namespace tolvane {

RenderNode::RenderNode(std::shared_ptr<TexturedPlane> object) : objref_(std::move(object)) {
  setSubType(TextureSourceSubType::kRenderTarget);
  setCodecSubType(kCodecRGBA);
  setCodecSupportsAlpha(true);
  setNeedsAspectFit(true);
  setFlipVertical(true);
  // Until the first update the node reports 320 x 240, with aspect 320 / 240 = 1.33.
  const SizeD size{320.0, 240.0};
  setImageSize(size);
  setTextureSize(size);
  setAspect(size.width / size.height);
}

bool RenderNode::updateForTime(const MediaTime&) {
  const std::shared_ptr<TextureSourceFBO> output = objref_ ? objref_->latestRenderOutput() : nullptr;
  if (!output) {
    setIsReadyToDraw(false);
    // A plane with no output yet is not a failure; the node only reports itself not ready.
    return true;
  }
  setAspect(output->aspect());
  setImageSize(output->imageSize());
  setTextureSize(output->textureSize());
  setIsReadyToDraw(output->isReadyToDraw());
  return true;
}

bool RenderNode::bindTextureForTime(const MediaTime& time, GLenum textureUnit) {
  const std::shared_ptr<TextureSourceFBO> output = objref_ ? objref_->latestRenderOutput() : nullptr;
  return output && output->bindTextureForTime(time, textureUnit);
}

std::string RenderNode::description() const {
  return stringFormat("RenderNode(%s)", objref_ ? objref_->name().c_str() : "none");
}

}  // namespace tolvane
