#pragma once
// The effect planes: one plane draws one effect of a chain (fxQueue, engine/scene/FxQueue.h).
//
//   TexturedPlaneWithShader
//   └─ TexturedPlane2dFX        program from "noTransform.vert" and "<fx name>.frag", the list of
//      │                        values in the handler's order ("active" first), on/off, passes
//      ├─ Shader2dBlur ...      one class per built-in type (BuiltinEffectPlaneClasses.h)
//      └─ (shader-file planes)  planes that run their own passes with buffers of their own
//
// The chain drives a plane only through the operations below, in this order every frame:
// updateValuesUsingDeviceParameters, then setAspect, setTextureDims, setShaderTime,
// setShaderDate, multipassRender, isActive; and, when active, for each pass setPassIndex, the
// input as texture and draw() into the chain's write buffer. A plane whose runsOwnPasses() is
// true is handed the chain's buffers instead (runOwnPasses) and draws its passes itself.
//
// Program: taken once, when the plane is made (render context current), from the process's
// program cache (engine/render/ProgramCache.h) by the two resources' texts: only the first plane
// with those texts compiles them, and the plane keeps uniform value objects of its own. A build
// that fails (a missing resource, a stage that does not compile, a link error) is logged once
// (by Shader, when the cache builds it) and remembered: the plane stays inactive and never asks
// again; the chain makes new planes only when it is made anew. A program without one of the
// type's uniforms leaves the plane without a value list (inactive), logged once when the plane
// is made.
//
// Threads: made, updated and drawn on the Scene's render queue with the render context current;
// no locks of their own (the value objects lock themselves). The chain owns its planes; a plane
// refers to its draw delegate weakly (the chain owns the delegate too).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/render/DrawDelegates.h"
#include "engine/render/Drawables.h"
#include "engine/render/TextureSourceFBO.h"
#include "engine/render/TextureSourcePoolFBO.h"
#include "engine/render/Uniform.h"

namespace tolvane {

// The chain's buffers as lent to a plane that runs its own passes, for one effect of one frame.
// The plane draws every pass into writeFBO (BindFBO) and may exchange writeFBO, the pool's
// buffers and its working buffer (tempBuffers.workingFBO()) with one another and with buffers of
// its own; it must never draw into the buffer it reads.
struct FxChainPasses {
  std::shared_ptr<TextureSourceFBO>& writeFBO;
  TextureSourcePoolFBO& tempBuffers;
  std::shared_ptr<TextureSource> blankTexture;  // transparent black, for a buffer not to be read
  SizeD sourceSize;                             // the chain's source picture, in pixels
  // In: the effect's input. Out: the effect's output (the input when nothing was drawn).
  std::shared_ptr<TextureSource> effectInput;
  // Out: the buffer the plane's last pass drew into; left as it was when nothing was drawn.
  std::shared_ptr<TextureSource> lastDrawn;
  // Out: how many passes the plane drew.
  int32_t passesDrawn = 0;
};

class TexturedPlane2dFX : public TexturedPlaneWithShader {
 public:
  // Value objects in the handler's order: entry 0 is the value "active" (no GL location); the
  // others are uniforms of the program, value objects outside it, or empty slots.
  using ParameterList = std::vector<std::shared_ptr<Uniform>>;

  // The plain plane: no program, no value list; never active, never drawn, takes value lists of
  // any length. The chain makes one for entries of types without a plane of their own.
  TexturedPlane2dFX();
  // initWithFxName:: the program from "noTransform.vert" and "<fxName>.frag", built at once (the
  // render context must be current); no value list yet (a subclass's initParameters makes it);
  // device type -1; blending off. An empty fx name builds nothing (the plane never draws).
  explicit TexturedPlane2dFX(std::string_view fxName, kivCrypto crypto = kivCrypto());

  // Entry i of the value list takes values[i] (as far as both reach).
  virtual void updateValuesUsingDeviceParameters(const std::vector<double>& values);
  // The chain's shader time in seconds, and its date (year, month, day, seconds of the day).
  // Base: nothing.
  virtual void setShaderTime(float seconds);
  virtual void setShaderDate(const std::array<float, 4>& date);
  // Whether the plane draws: entry 0 ("active") truncated toward zero is not 0. No list: false.
  bool isActive() const;
  // The chain picture's width / height. Base: nothing.
  virtual void setAspect(float aspect);
  // The pass about to be drawn, from 0. Base: nothing.
  virtual void setPassIndex(int32_t pass);
  // The chain picture's size in pixels. Base: nothing.
  virtual void setTextureDims(SizeD size);
  // How many passes the chain draws this frame (0 or less: none). Base: 1.
  virtual int32_t multipassRender();
  const ParameterList& getParams() const { return parameters_; }
  int32_t deviceType() const { return deviceType_; }
  void setDeviceType(int32_t type) { deviceType_ = type; }

  // The program, asked for at most once per plane: a failed build is not tried again.
  std::shared_ptr<Shader> getShader() override;
  // Whether building the program was tried and failed.
  bool programFailed() const { return programFailed_; }
  // Whether one pass of the plane writes every pixel of its target whatever was there before:
  // a program whose fragment text never discards, drawn with blending off over the whole
  // target. The chain then skips clearing the target first.
  virtual bool passWritesEveryPixel() const;

  // For the chain. Planes that run their own passes (runsOwnPasses) say how many temporary
  // buffers of the chain's pool they need, follow a GPU switch, and draw their passes with the
  // chain's buffers. Base: none, nothing, false, nothing.
  virtual uint32_t tempBufferCount() const { return 0; }
  virtual void setRenderer(int /*virtualScreen*/) {}
  virtual bool runsOwnPasses() const { return false; }
  virtual void runOwnPasses(FxChainPasses& /*chain*/) {}

  // Program builds tried by effect planes in this process (for tests and benchmarks: a value
  // change must build nothing).
  static uint64_t programBuildsTried() { return programBuildsTried_.load(std::memory_order_relaxed); }

 protected:
  void setParams(ParameterList list) { parameters_ = std::move(list); }
  // "aspect" and "texdim" of the program, when the type binds them; nullptr otherwise.
  std::shared_ptr<Uniform1f> aspectRatio_;
  std::shared_ptr<Uniform2f> texDim_;

 private:
  ParameterList parameters_;
  int32_t deviceType_ = -1;
  bool buildTried_ = false;
  bool programFailed_ = false;
  bool discards_ = true;
  static std::atomic<uint64_t> programBuildsTried_;
};

// Draws one pass of an effect plane: the plane's blend state, transform and colour (defaults
// for effect planes); its texture on unit 0 (none bound without one); its extra textures on
// units 2, 3, ...; its program with all uniform values; the unit quad with normalised texture
// coordinates, flipped, so that a picture in a render target keeps its orientation from pass to
// pass. A plane without a program draws its texture with fixed-function texturing (a copy).
class TexturedPlane2dFXDraw : public SimpleObjectVBODraw {
 public:
  // Needs the render context current (makes the quad's buffer).
  TexturedPlane2dFXDraw() = default;
  void draw(SimpleObject& object) override;
};

}  // namespace tolvane
