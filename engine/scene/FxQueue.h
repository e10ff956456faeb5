#pragma once
// fxQueue: the effect-chain renderer of one plane (or of the master output). It is itself a
// texture source: while some effect of the chain is on, the plane shows the chain's result in
// place of its own texture.
//
// The chain keeps one entry per effect, in chain order, with that frame's values. No effect
// renderer is built into this one yet: processing draws the picture unchanged into the result
// target, so a chain that is on shows the picture as it came in.
//
// Threads: made, changed and drawn on the Scene's render queue with the render context current.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/EffectStack.h"
#include "engine/platform/GLContext.h"
#include "engine/render/Drawables.h"
#include "engine/render/TextureSourceFBO.h"

namespace tolvane {

class fxQueue : public EffectChainOutput {
 public:
  static constexpr uint32_t kInitialResultWidth = 640;
  static constexpr uint32_t kInitialResultHeight = 480;

  // initOnParentContext: an empty chain, a 640 x 480 result target, normalised coordinates with
  // alpha, off. The context is not used.
  static std::shared_ptr<fxQueue> initOnParentContext(GLContext* parentContext);

  bool active() const override { return active_; }
  bool createStackUsingDeviceParameters(const std::vector<EffectInfo>& effects) override;
  void updateParametersUsingDeviceParameters(const std::vector<EffectInfo>& effects) override;
  void setShaderTime(float seconds) override { shaderTime_ = seconds; }
  void setShaderDate(const std::array<float, 4>& date) override { shaderDate_ = date; }

  std::shared_ptr<TextureSourceFBO> processTextureSource(TextureSource& source, const DeviceState& state) override;
  std::shared_ptr<TextureSourceFBO> processTextureSource(TextureSource& source, const GlobalState& state) override;
  // Binds the result target (the last picture the chain rendered).
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  const std::shared_ptr<TextureSourceFBO>& getLatestResultFBO() const { return result_; }

  const std::vector<DeviceParameters>& chain() const { return chain_; }
  float shaderTime() const { return shaderTime_; }
  const std::array<float, 4>& shaderDate() const { return shaderDate_; }
  std::string description() const override;

 private:
  fxQueue();
  std::shared_ptr<TextureSourceFBO> process(TextureSource& source);

  std::vector<DeviceParameters> chain_;
  std::shared_ptr<TextureSourceFBO> result_;
  bool active_ = false;
  float shaderTime_ = 0.0f;
  std::array<float, 4> shaderDate_{};
};

}  // namespace tolvane
