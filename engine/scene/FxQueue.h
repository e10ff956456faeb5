#pragma once
// fxQueue: the effect-chain renderer of one plane (or of the master output). It keeps one effect
// plane per chain entry (TexturedPlane2dFX.h), made anew when the chain's structure changes and
// given the entries' values every frame, and renders a picture through the planes that are on.
// It is itself a texture source: while some effect of the chain is on, the plane shows the
// chain's result in place of its own texture.
//
// Structure: the chain remembers the structure version (EffectStack.h) it built its planes from
// and builds them anew when a frame's snapshot carries another one (applyEffectStack), so at most
// once a frame and always with the newest structure. Programs come from the process's program
// cache (engine/render/ProgramCache.h), so a structure made of effects seen before compiles
// nothing. While no entry is on (an empty chain, every state off, every entry switched off) the
// chain holds no planes and no buffers: it lets them go at once and makes them again, from the
// structure it keeps, in the first frame that has an entry on.
//
// One processing (processTextureSource):
//   1. The working buffers follow the source's picture size (a changed size only marks them for
//      rebuild). Movie, camera and shared-input pictures are first drawn into a plain RGBA buffer
//      through their codec programs; still images and render targets are read as they are.
//   2. Each plane that is on draws its passes: every pass reads the previous pass's output and
//      draws into the write buffer, which then changes roles with the working buffer (no copies).
//      A pass that writes every pixel with blending off (the built-in effects) draws over the
//      buffer's old pixels without clearing it first; any other pass (a plane's own passes, a
//      conversion) starts from a cleared buffer.
//   3. The last buffer drawn is copied into the result buffer. When no plane drew, the input
//      itself is drawn there, so a chain that is on always shows at least its picture.
// So a chain of N one-pass effects costs N passes and one copy.
//
// Cost bound: what each plane's passes cost a frame is measured (EffectCostMeter.h: GPU timer
// queries read back frames later, or wall time on a software renderer) and handed to the chain's
// EffectCostBound (engine/effects/EffectCostBound.h): a plane over 250 ms a frame for 3 measured
// frames in a row, or the costliest plane while the whole chain takes over 1 s a frame for 3
// frames in a row, is switched off until the structure changes. The rest of the chain goes on.
// Each switch-off is one log line and one status note (EffectStatus.h; FxStatus
// kSwitchedOffSlow with the plane's cost in its last frame) to the sink, if one is set. Within a
// frame, once the frame has run longer than that 1 s (the whole frame when the Scene's watchdog is
// set, else this chain's effects), the chain's remaining effects are left out of that frame (one
// log line per structure), so no chain holds a frame for much longer than a second while the
// bound finds what to switch off.
//
// Orientation: passes keep the texel layout of their input, and the result is drawn with the flip
// that shows it the way the picture itself would have been shown: the picture's own flip, or,
// after a conversion (which already applied the picture's flip), the flip of a conversion
// target. So the picture keeps its orientation through any number of effects, whatever its kind.
//
// Threads: made, changed and drawn on the Scene's render queue with the render context current.
// The Scene owns the renderer (the plane's fxStack1, the scene data's fxStack); the renderer owns
// its planes, their draw delegate, its buffers and its meter. The status sink and the watchdog
// are called on the render queue and must not block.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/EffectCostBound.h"
#include "engine/effects/EffectStack.h"
#include "engine/effects/TexturedPlane2dFX.h"
#include "engine/platform/GLContext.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/Drawables.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/TextureSourceFBO.h"
#include "engine/render/TextureSourcePoolFBO.h"
#include "engine/scene/EffectCostMeter.h"
#include "engine/scene/EffectStatus.h"
#include "engine/scene/RenderWatchdog.h"

namespace tolvane {

class fxQueue : public EffectChainOutput {
 public:
  static constexpr uint32_t kInitialBufferWidth = 640;
  static constexpr uint32_t kInitialBufferHeight = 480;

  // initOnParentContext: no planes, a 640 x 480 result buffer, normalised coordinates with alpha,
  // kind kEffectChain, off. Needs the render context current. The parent context is not used;
  // planes read their shaders through `crypto`.
  static std::shared_ptr<fxQueue> initOnParentContext(GLContext* parentContext, kivCrypto crypto = kivCrypto());

  bool active() const override { return active_; }
  void setActive(bool active) { active_ = active; }
  // The frame's snapshot: a structure version other than the one the planes were built from
  // rebuilds (createStackUsingDeviceParameters), else the values are handed over. Also takes the
  // snapshot's device for log lines and status notes.
  void applyEffectStack(const EffectStack& stack) override;
  // Keeps the entries as the chain's structure (every entry on again for the cost bound), drops
  // the planes and applies the entries' values, which makes the planes anew, one per entry (the
  // entry's type chooses the class; types without a plane of their own get the plain plane,
  // which never draws), when some entry is on. Always true.
  bool createStackUsingDeviceParameters(const std::vector<EffectInfo>& effects) override;
  // addFX: one plane for the entry, at the end.
  void addFX(const EffectInfo& effect);
  // The pool of temporary buffers, sized for the plane that needs the most; the working and
  // write buffers are kept (made when there are none).
  void createBufferPool();
  // active() becomes whether some entry's state is on and the cost bound has not switched it
  // off. When so, plane i takes entry i's values (the planes are made first when the chain holds
  // none); when not, the planes and buffers are let go.
  void updateParametersUsingDeviceParameters(const std::vector<EffectInfo>& effects) override;

  // Where switch-offs go (render queue; must not block), and the watchdog told which effect the
  // render queue is drawing. Either may be empty.
  void setStatusSink(EffectStatusSink sink) { statusSink_ = std::move(sink); }
  void setWatchdog(RenderWatchdog* watchdog) { watchdog_ = watchdog; }
  // The meter (tests inject their own costs); the renderer's own by default.
  void setCostMeter(std::unique_ptr<EffectCostMeter> meter) { meter_ = std::move(meter); }
  // The cost bound's limits (tests); the defaults of EffectCostBound otherwise. Takes effect at
  // the next structure.
  void setCostLimits(EffectCostBound::Limits limits) { costLimits_ = limits; }
  void setShaderTime(float seconds) override { shaderTime_ = seconds; }
  void setShaderDate(const std::array<float, 4>& date) override { shaderDate_ = date; }

  // Renders the picture through the chain (see above) and returns the result buffer.
  std::shared_ptr<TextureSourceFBO> processTextureSource(TextureSource& source, const DeviceState& state) override;
  std::shared_ptr<TextureSourceFBO> processTextureSource(TextureSource& source, const GlobalState& state) override;
  // Binds the result buffer, then the unit's texture environment to GL_MODULATE.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  const std::shared_ptr<TextureSourceFBO>& getLatestResultFBO() const { return resultFBO_; }
  // Passes a GPU switch on to the blank texture and to every plane.
  void setRenderer(int virtualScreen) override;

  const std::vector<std::shared_ptr<TexturedPlane2dFX>>& fxList() const { return fxList_; }
  float shaderTime() const { return shaderTime_; }
  const std::array<float, 4>& shaderDate() const { return shaderDate_; }
  // Passes drawn by the latest processing (conversion and the final copy not counted).
  int32_t passesDrawn() const { return passesDrawn_; }
  // Rebuilds so far (for tests and benchmarks: a value change must rebuild nothing).
  uint64_t rebuildCount() const { return rebuildCount_; }
  // Whether the chain holds planes and buffers now (false while no entry is on).
  bool holdsPlanes() const { return !fxList_.empty(); }
  std::string description() const override;

 private:
  fxQueue(kivCrypto crypto);
  std::shared_ptr<TextureSourceFBO> process(TextureSource& source, const DeviceState* state);
  // Draws a movie, camera or shared-input picture into `target` through its codec program.
  void convertToRGBA(TextureSource& source, TextureSourceFBO& target, const DeviceState* state);
  // Draws a picture that is not a render target into the result buffer, unchanged.
  void drawInputIntoResult(const std::shared_ptr<TextureSource>& input);
  // The write buffer becomes the working buffer and the working buffer the write buffer.
  void exchangeWriteAndWorking();
  // The planes of the kept structure, with the buffer pool.
  void buildPlanes();
  // Lets every plane and buffer go (their GL objects with them).
  void releasePlanesAndBuffers();
  // Hands the meter's finished frames to the bound and acts on its switch-offs.
  void applyCostBound();
  void switchOff(const EffectSwitchOff& off);
  // "the master chain" / "the chain of device 3", for log lines and the watchdog's place; made
  // when the device changes, so a frame formats nothing new.
  const std::string& chainName() const { return chainName_; }
  void tellWatchdog(size_t entry);

  kivCrypto crypto_;
  std::shared_ptr<TextureSourceFBO> resultFBO_;
  std::shared_ptr<TexturedPlane2dFXDraw> GLDrawingClass_;
  std::shared_ptr<TexturedPlaneDraw> GLDrawingClassHAP_;
  std::shared_ptr<TexturedPlane> passthrough_;
  // Draws a picture unchanged (a plane without program) for drawInputIntoResult.
  std::shared_ptr<TexturedPlane2dFX> inputCopy_;
  std::unique_ptr<TextureSourcePoolFBO> tempBuffers_;
  std::shared_ptr<TextureSourceFBO> writeFBO_;
  std::shared_ptr<TextureSource> blankTexture_;
  std::vector<std::shared_ptr<TexturedPlane2dFX>> fxList_;
  float shaderTime_ = 0.0f;
  std::array<float, 4> shaderDate_{};
  bool active_ = false;
  int32_t passesDrawn_ = 0;
  uint64_t rebuildCount_ = 0;

  // The structure the planes are made from (types, set-up information, keys), its version and
  // the device it belongs to.
  std::vector<EffectInfo> structure_;
  uint64_t builtVersion_ = 0;
  int32_t device_ = EffectStack::kMasterDevice;
  std::string chainName_ = "the master chain";
  EffectCostBound::Limits costLimits_;
  EffectCostBound bound_;
  std::unique_ptr<EffectCostMeter> meter_;
  EffectStatusSink statusSink_;
  RenderWatchdog* watchdog_ = nullptr;
  bool cutLogged_ = false;  // a frame of this structure left effects out (logged once)
};

}  // namespace tolvane
