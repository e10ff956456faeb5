#pragma once
// The drawable planes. Everything the engine draws is a textured quad: a plane holds the
// transform, colour, blend state and texture sources, and a separate draw delegate
// (DrawDelegates.h) turns it into GL calls, so that one delegate serves many planes.
//
//   Object3D                position, rotation (degrees; drawing uses z), scale
//   ├─ Camera               (Camera.h)
//   └─ SimpleObject         colour, blend state, name, the delegate that draws it
//      └─ TexturedPlane     first and second texture, further textures, effect-chain renderer,
//         │                 cached render output
//         └─ TexturedPlaneWithShader   a program built from two shader resources
//            └─ TexturedPlaneMixer     one program per mode (crossfades, blend modes, feedback)
//
// Threads: made, drawn and changed on the scene's render queue (render context current). The
// vector and colour accessors copy whole values under a small lock, so the Handler Queue may
// read them too. Planes own their texture sources (shared) and refer to their delegate weakly.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "engine/platform/MediaTime.h"
#include "engine/render/GLState.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/MixerShaders.h"
#include "engine/render/Shader.h"
#include "engine/render/TextureSource.h"
#include "engine/render/TextureSourceFBO.h"

namespace tolvane {

struct GlobalState;
struct EffectInfo;
struct EffectStack;
class SimpleObjectDraw;
struct DeviceState;

// What a plane needs of its effect-chain renderer: the renderer is itself a texture source, and
// drawing shows it in place of the plane's texture while some effect of the chain is on.
class EffectChainOutput : public TextureSource {
 public:
  // True while some effect of the chain is switched on.
  virtual bool active() const = 0;
  // Renders the picture of `source` through the chain for a track's state of this frame, keeps
  // the result (a bind of the chain then shows it) and returns the result target. nullptr when
  // the chain rendered nothing: the picture passes through unchanged. Render queue, render
  // context current; called once per frame and plane while the chain is active.
  virtual std::shared_ptr<TextureSourceFBO> processTextureSource(TextureSource& /*source*/,
                                                                 const DeviceState& /*state*/) {
    return nullptr;
  }
  // The same for the master chain, with the frame's global state.
  virtual std::shared_ptr<TextureSourceFBO> processTextureSource(TextureSource& /*source*/,
                                                                 const GlobalState& /*state*/) {
    return nullptr;
  }
  // The frame's snapshot of the chain (engine/effects/EffectStack.h), once per frame: a renderer
  // makes its effects anew when the snapshot's structure version differs from the one it built
  // them from (so at most once a frame, with the newest structure), else takes the values.
  // Render queue. Base: nothing.
  virtual void applyEffectStack(const EffectStack& /*stack*/) {}
  // Rebuilds the chain for a new structure (one effect per entry, chain order), then applies the
  // entries' values. Render queue.
  virtual bool createStackUsingDeviceParameters(const std::vector<EffectInfo>& /*effects*/) { return true; }
  // The entries' values for this frame; active() becomes whether some entry's first value (its
  // on/off state) is on. Render queue.
  virtual void updateParametersUsingDeviceParameters(const std::vector<EffectInfo>& /*effects*/) {}
  // Seconds since the Scene started, and (year, month, day, seconds since midnight), for the
  // chain's shaders. Render queue, once per frame.
  virtual void setShaderTime(float /*seconds*/) {}
  virtual void setShaderDate(const std::array<float, 4>& /*date*/) {}
};

// A camera source that can carry a segmentation mask (codec 'rCML'): the value its mask program
// takes in "mlParam0".
class MaskedTextureSource {
 public:
  virtual ~MaskedTextureSource() = default;
  virtual double getCoreMLParamValueForCurrentMode() const = 0;
};

class Object3D {
 public:
  Object3D() = default;
  virtual ~Object3D() = default;

  glm::vec3 position() const;
  void setPosition(const glm::vec3& v);
  glm::vec3 rotation() const;
  void setRotation(const glm::vec3& v);
  glm::vec3 scale() const;
  void setScale(const glm::vec3& v);

 private:
  mutable std::mutex vectorMutex_;
  glm::vec3 position_{0.0f};
  glm::vec3 rotation_{0.0f};
  glm::vec3 scale_{1.0f};
};

class SimpleObject : public Object3D {
 public:
  SimpleObject();

  // Hands the object to its delegate; nothing without one.
  void draw();

  glm::vec4 color() const;
  void setColor(const glm::vec4& c);
  std::shared_ptr<SimpleObjectDraw> drawDelegate() const { return drawDelegate_.lock(); }
  void setDrawDelegate(const std::shared_ptr<SimpleObjectDraw>& d) { drawDelegate_ = d; }
  // The track state of the frame being drawn (set by the scene before each draw).
  std::shared_ptr<DeviceState> deviceState() const { return deviceState_.lock(); }
  void setDeviceState(const std::shared_ptr<DeviceState>& s) { deviceState_ = s; }
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const glState& glstate() const { return glstate_; }
  void setGlstate(const glState& state) { glstate_ = state; }

 private:
  mutable std::mutex colorMutex_;
  glm::vec4 color_{1.0f};
  std::weak_ptr<SimpleObjectDraw> drawDelegate_;
  std::weak_ptr<DeviceState> deviceState_;
  std::string name_ = "default name";
  glState glstate_ = glState::defaultStateNoBlending();
};

class TexturedPlane : public SimpleObject {
 public:
  TexturedPlane() = default;

  const std::shared_ptr<TextureSource>& texture() const { return texture_; }
  void setTexture(std::shared_ptr<TextureSource> t) { texture_ = std::move(t); }
  const std::shared_ptr<TextureSource>& texture2() const { return texture2_; }
  void setTexture2(std::shared_ptr<TextureSource> t) { texture2_ = std::move(t); }
  std::vector<std::shared_ptr<TextureSource>>& textures() { return textures_; }
  const std::shared_ptr<EffectChainOutput>& fxStack1() const { return fxStack1_; }
  void setFxStack1(std::shared_ptr<EffectChainOutput> f) { fxStack1_ = std::move(f); }
  const std::shared_ptr<TextureSourceFBO>& latestRenderOutput() const { return latestRenderOutput_; }
  void setLatestRenderOutput(std::shared_ptr<TextureSourceFBO> f) { latestRenderOutput_ = std::move(f); }
  bool cacheRenderOutput() const { return cacheRenderOutput_; }
  void setCacheRenderOutput(bool v) { cacheRenderOutput_ = v; }
  // The position in the file that this frame shows (the track state's position); the scene sets
  // it before each draw. Zero until set.
  const MediaTime& drawTime() const { return drawTime_; }
  void setDrawTime(const MediaTime& t) { drawTime_ = t; }

 private:
  std::shared_ptr<TextureSource> texture_;
  std::shared_ptr<TextureSource> texture2_;
  std::vector<std::shared_ptr<TextureSource>> textures_;
  std::shared_ptr<EffectChainOutput> fxStack1_;
  std::shared_ptr<TextureSourceFBO> latestRenderOutput_;
  bool cacheRenderOutput_ = false;
  MediaTime drawTime_ = MediaTime::zero();
};

class TexturedPlaneWithShader : public TexturedPlane {
 public:
  // "noTransformCF.vert" and "DebugRGB.frag".
  TexturedPlaneWithShader();
  TexturedPlaneWithShader(std::string vertexShaderName, std::string fragmentShaderName,
                          kivCrypto crypto = kivCrypto());

  // The program, built from the two resources on first use (then cacheUniforms()); nullptr when
  // building fails, in which case the next call tries again.
  virtual std::shared_ptr<Shader> getShader();
  // Points "sourceA" at unit 0 and "sourceB" at unit 1 (either may be absent).
  virtual void cacheUniforms();

  std::shared_ptr<Shader> shader() const;
  void setShader(std::shared_ptr<Shader> shader);
  const std::string& vShaderName() const { return vShaderName_; }
  const std::string& fShaderName() const { return fShaderName_; }

 protected:
  std::string vShaderName_;
  std::string fShaderName_;
  kivCrypto crypto_;

 private:
  mutable std::mutex shaderMutex_;
  std::shared_ptr<Shader> shader_;
};

// A plane with one program per mode. Each mode keeps its own uniform objects, so a value set on
// one mode stays with that mode. The seven value uniforms always exist: a program without one of
// them (or a mode whose program could not be built) gets a processor-side placeholder.
class TexturedPlaneMixer : public TexturedPlaneWithShader {
 public:
  struct Mode {
    std::shared_ptr<Shader> shader;  // nullptr when the program could not be built
    std::shared_ptr<Uniform1f> amount;  // "fade_start"
    std::shared_ptr<Uniform1f> fade;    // "fade_end"
    std::shared_ptr<Uniform1f> luma;    // "luma"
    std::shared_ptr<Uniform1f> param1;  // "param1"
    std::shared_ptr<Uniform1f> param2;  // "param2"
    std::shared_ptr<Uniform1f> param3;  // "param3"
    std::shared_ptr<Uniform4f> key;     // "key"
  };

  // The crossfader: kCrossfadeModeShaders (MixerShaders.h).
  explicit TexturedPlaneMixer(kivCrypto crypto = kivCrypto());
  // initWithShaderCollection: one mode per fragment shader name, in order.
  TexturedPlaneMixer(const std::vector<std::string>& fragmentShaderNames, kivCrypto crypto = kivCrypto());

  // Builds every mode's program with "noTransformCF.vert" (a failure logs and leaves that mode
  // without a program), then selects mode 0. Needs the render context current.
  void initAllShadersWithCollection(const std::vector<std::string>& fragmentShaderNames);
  // Selects a mode: its program becomes the plane's shader and its uniform objects the current
  // ones. A mode outside the list selects mode 0.
  void setCFType(int32_t mode);
  int32_t crossfadeType() const { return crossfadeType_; }
  void connectUniformsForCFType(int32_t mode);
  // The current mode's program; builds nothing.
  std::shared_ptr<Shader> getShader() override { return shader(); }
  void cacheUniforms() override {}

  size_t modeCount() const { return modes_.size(); }
  const Mode& mode(size_t i) const { return modes_.at(i); }

  const std::shared_ptr<Uniform1f>& crossfadeAmount() const { return current_.amount; }
  const std::shared_ptr<Uniform1f>& crossfadeFade() const { return current_.fade; }
  const std::shared_ptr<Uniform1f>& crossfadeLuma() const { return current_.luma; }
  const std::shared_ptr<Uniform1f>& crossfadeParam1() const { return current_.param1; }
  const std::shared_ptr<Uniform1f>& crossfadeParam2() const { return current_.param2; }
  const std::shared_ptr<Uniform1f>& crossfadeParam3() const { return current_.param3; }
  const std::shared_ptr<Uniform4f>& crossfadeKey() const { return current_.key; }

 private:
  static Mode placeholderMode();

  std::vector<Mode> modes_;
  Mode current_ = placeholderMode();
  int32_t crossfadeType_ = 0;
};

}  // namespace tolvane
