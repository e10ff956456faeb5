#include "engine/scene/FxQueue.h"

#include <algorithm>

#include <epoxy/gl.h>

#include "engine/platform/Log.h"
#include "engine/render/GLState.h"

namespace tolvane {

fxQueue::fxQueue() {
  result_ = std::make_shared<TextureSourceFBO>(kInitialResultWidth, kInitialResultHeight, false);
  result_->setDescription(stringFormat("fxQueue %p result fbo", static_cast<const void*>(this)));
  setUsesNormalizedCoords(true);
  setCodecSupportsAlpha(true);
  setIsReadyToDraw(true);
}

std::shared_ptr<fxQueue> fxQueue::initOnParentContext(GLContext* /*parentContext*/) {
  return std::shared_ptr<fxQueue>(new fxQueue());
}

bool fxQueue::createStackUsingDeviceParameters(const std::vector<EffectInfo>& effects) {
  chain_.clear();
  chain_.reserve(effects.size());
  for (const auto& effect : effects) chain_.push_back(DeviceParameters{effect.deviceParameters.type, {}});
  updateParametersUsingDeviceParameters(effects);
  return true;
}

void fxQueue::updateParametersUsingDeviceParameters(const std::vector<EffectInfo>& effects) {
  // A frame whose list is longer than the chain (its structure change not seen yet) sets only the
  // effects the chain has.
  const size_t n = std::min(effects.size(), chain_.size());
  for (size_t i = 0; i < n; ++i) chain_[i].parameters = effects[i].deviceParameters.parameters;
  active_ = std::any_of(effects.begin(), effects.end(), [](const EffectInfo& e) {
    const auto& p = e.deviceParameters.parameters;
    return !p.empty() && p.front() != 0.0;
  });
}

std::shared_ptr<TextureSourceFBO> fxQueue::processTextureSource(TextureSource& source, const DeviceState& /*state*/) {
  return process(source);
}

std::shared_ptr<TextureSourceFBO> fxQueue::processTextureSource(TextureSource& source, const GlobalState& /*state*/) {
  return process(source);
}

std::shared_ptr<TextureSourceFBO> fxQueue::process(TextureSource& source) {
  const SizeD size = source.textureSize();
  if (size.width >= 1.0 && size.height >= 1.0)
    result_->resizeWithWidth(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), false);
  GLint previousFramebuffer = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previousFramebuffer);
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  result_->BindFBO();
  glUseProgram(0);
  glDisable(GL_BLEND);
  glEnable(GL_TEXTURE_2D);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  if (source.bindTextureForTime(MediaTime::invalid(), GL_TEXTURE0)) {
    const float right = source.usesNormalizedCoords() ? 1.0f : static_cast<float>(size.width);
    const float top = source.usesNormalizedCoords() ? 1.0f : static_cast<float>(size.height);
    for (GLenum mode : {GL_TEXTURE, GL_MODELVIEW, GL_PROJECTION}) {
      glMatrixMode(mode);
      glPushMatrix();
    }
    drawFullScreenQuad(right, top);
    for (GLenum mode : {GL_PROJECTION, GL_MODELVIEW, GL_TEXTURE}) {
      glMatrixMode(mode);
      glPopMatrix();
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previousFramebuffer));
  glPopAttrib();
  setTextureSize({static_cast<double>(result_->Width()), static_cast<double>(result_->Height())});
  setImageSize(textureSize());
  return result_;
}

bool fxQueue::bindTextureForTime(const MediaTime& time, GLenum textureUnit) {
  if (!result_->bindTextureForTime(time, textureUnit)) return false;
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  return true;
}

std::string fxQueue::description() const {
  return stringFormat("<fxQueue: %p effects = %zu active = %u>", static_cast<const void*>(this), chain_.size(),
                      active_ ? 1u : 0u);
}

}  // namespace tolvane
