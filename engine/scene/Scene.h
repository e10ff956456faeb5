#pragma once
// Scene: the front of the render engine and the owner of its render loop.
//
// At every display refresh the display clock calls drawForOutputTime(): the Scene queues the
// rendering of a new frame, aimed one refresh (× rtweak) ahead, on its serial render queue
// ("SceneRenderSchedulerQueue-<scene>"), cancelling a queued frame that has not started yet, and
// then shows the newest finished frame: the feedback stage mixes it with the picture shown last,
// and the result is drawn into the output window and published as the master output.
//
// Rendering a frame (render queue, render context current): every registered track's state for
// the frame time, the global state (one immutable record per frame, from the global settings),
// the layer lists when some track's flags or the beat alternation need them, the crossfader and
// feedback values, the master effect chain, then the compositor draws into one of four
// frame-buffer sets (SceneView.h). A watchdog of the Scene's own (RenderWatchdog.h) logs a frame
// that runs over a second, saying which chain and effect the render queue is drawing, and its
// end; the chains' cost bound (FxQueue.h) switches off the effects that make frames that slow.
//
// Contexts: the render context has no surface of its own (a hidden one) and is current only on
// the render queue, inside a frame, a set-up step or a renderer switch. The window context is
// current only inside displaySceneView() on the display thread; the constructor releases it on
// the calling thread before returning. A finished frame reaches the window context through the
// set's fence (the display side waits on it on the GPU); the feedback targets never leave the
// display thread.
//
// Threads: constructed on the main thread. drawForOutputTime() on the display thread only.
// registerHandler(), unregisterHandler(), addTextureSource*() and removeTextureSourceByRef()
// run synchronously on the render queue between frames; never call them from the render queue.
// setSceneRenderSizeTo() and changeViewportSizeTo() from any thread: the render size reaches the
// render queue, the feedback size the display thread, each at its next frame.
// Nothing here blocks on the Handler Queue, a file or the pipe.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/DisplayClock.h"
#include "engine/platform/GLContext.h"
#include "engine/platform/MediaTime.h"
#include "engine/platform/SerialQueue.h"
#include "engine/render/Camera.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/Drawables.h"
#include "engine/render/FrameSharing.h"
#include "engine/render/GLObjects.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/SceneView.h"
#include "engine/render/TextureSourceFBO.h"
#include "engine/scene/EffectStatus.h"
#include "engine/scene/GlobalState.h"
#include "engine/scene/LayerLists.h"
#include "engine/scene/RenderWatchdog.h"
#include "engine/scene/SceneData.h"
#include "engine/scene/SceneGL.h"
#include "engine/scene/StartPreparation.h"
#include "engine/scene/TrackGL.h"

namespace tolvane {

class Scene {
 public:
  // Makes a frame's effect-chain renderer (one per plane and one for the master chain), on the
  // render queue with the render context current.
  using EffectChainFactory = std::function<std::shared_ptr<EffectChainOutput>()>;

  static constexpr uint32_t kBlankTextureWidth = 1920;
  static constexpr uint32_t kBlankTextureHeight = 1080;
  static constexpr uint32_t kFeedbackInitialWidth = 640;
  static constexpr uint32_t kFeedbackInitialHeight = 480;

  // initWithOpenGLContext:andGLView: the window context (not current on another thread) and the
  // view's size. Makes the render queue, then on it the render context, the scene data, the
  // frame-buffer sets, the blank texture and the compositor. Main thread; the window context is
  // current on no thread afterwards. ok() is false when no render context could be made (logged);
  // such a Scene draws nothing.
  Scene(GLContext& windowContext, SizeD viewSize, kivCrypto crypto = kivCrypto());
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  bool ok() const { return ok_; }

  // Display thread: queues a frame for the time stamp's refresh (target: host time + one refresh
  // × rtweak), cancelling the queued one that has not started, then shows the newest finished
  // frame that is not older than the one shown last.
  void drawForOutputTime(const OutputTimeStamp& timeStamp);
  // The target time of a frame queued at this refresh (truncated to whole nanoseconds).
  static uint64_t targetTimeFor(const OutputTimeStamp& timeStamp, double rtweak);

  // Adds a track (a second registration of the same handler is refused: false, logged).
  bool registerHandler(const std::shared_ptr<TrackStateSource>& handler);
  bool unregisterHandler(const std::shared_ptr<TrackStateSource>& handler);
  // Reads the file on the calling thread (see SceneData::addTextureSourceWithURL); the track
  // handlers load through the loader and addLoadedTextureSource instead.
  std::shared_ptr<TextureSource> addTextureSourceWithURL(const std::string& address, const MediaTime& seekTo);
  // Adds what the loader found for an address (SceneData::addLoadedTextureSource); reads no file.
  std::shared_ptr<TextureSource> addLoadedTextureSource(const std::string& address, LoadedSource loaded,
                                                        const MediaTime& seekTo);
  bool removeTextureSourceByRef(const std::shared_ptr<TextureSource>& source);
  std::shared_ptr<TextureSource> addTextureSource(std::shared_ptr<TextureSource> source);
  std::shared_ptr<TextureSource> addTextureSourceNoise();

  // The window blit's viewport only.
  void changeViewportSizeTo(SizeD viewportSize);
  // Drawn over each shown frame on the display thread, with the window context current, just
  // before the swap (the output window's menu). Set only while the display clock is stopped.
  void setWindowOverlay(std::function<void()> overlay) { windowOverlay_ = std::move(overlay); }
  // Render size R (frames rendered after this call) and viewport W (at once) with its lower-left
  // corner in the window's drawable, in pixels; the feedback targets take R on the display thread
  // at the next refresh.
  void setSceneRenderSizeTo(SizeD renderSize, SizeD viewportSize, SizeD viewportOrigin = {});
  // Switches the render context's device; queued, returns at once.
  void setRenderer(int32_t virtualScreen);

  // Who gives each frame its global state (the engine's global settings); the Scene holds it.
  // Without one a frame gets the defaults.
  void setGlobalStateSource(std::shared_ptr<GlobalStateSource> source);
  void setRtweak(double rtweak) { rtweak_.store(rtweak); }
  double rtweak() const { return rtweak_.load(); }
  // Who makes the effect-chain renderers; without one, chains are not run (pictures pass). The
  // Scene's own maker gives each renderer the status sink below and the render watchdog.
  void setEffectChainFactory(EffectChainFactory factory);
  // Where the Scene's own renderers send what became of an effect (an effect switched off by the
  // cost bound); called on the render queue, must not block. Set on the render queue between
  // frames; never call it from the render queue.
  void setEffectStatusSink(EffectStatusSink sink);
  // Who makes the master output server and the tracks' servers; without one, output is off.
  void setSyphonServerFactory(SyphonServerFactory factory);
  // Who makes the sources of frame-sharing addresses ("SYPHON:///"); without one they load as
  // placeholders. Set on the render queue between frames; never call it from the render queue.
  void setSyphonInputFactory(SyphonInputFactory factory);

  // Diagnostics.
  void printGLError();
  void printDebugInfo();
  void toggleDebugModeDraw(bool on);
  void changeLetterbox(bool horizontal, float value);

  SerialQueue& sceneRenderQueue() { return *sceneRenderQueue_; }
  SceneViewManager* scvManager() const { return sceneViewManager_.get(); }
  SizeD renderSize() const;
  SizeD viewportSize() const;
  SizeD viewportOrigin() const;
  // Display thread (or tests with the display side idle): the newest mixed picture.
  std::shared_ptr<TextureSourceFBO> feedbackFBOfront() const;
  std::shared_ptr<TextureSourceFBO> feedbackFBOback() const;
  const std::shared_ptr<TexturedPlaneMixer>& feedbackMixerData() const { return feedbackMixerData_; }
  // Render queue only.
  SceneData* sceneData() const { return sceneData_.get(); }
  SceneGL* sceneDraw() const { return sceneDraw_.get(); }
  const std::vector<std::shared_ptr<TrackGL>>& tracks() const { return tracks_; }
  std::shared_ptr<SyphonServerExt> masterServer() const;
  // A track's own output for this frame, after the frame is drawn and flushed: makes, renames,
  // feeds or drops the track's server as the state asks; returns the server (or none). Render
  // queue, render context current; the render loop calls it for every state in track order.
  std::shared_ptr<SyphonServerExt> sendSourceTextureToSyphonUsingDeviceState(const std::shared_ptr<DeviceState>& state);
  GLContext* localContext() const { return localContext_.get(); }
  // The render time of the frame shown last. Any thread.
  uint64_t prevShownTS() const { return prevShownTS_.load(std::memory_order_acquire); }
  // How many frames the render queue rendered and skipped ("no render scv"), and refreshes that
  // found nothing to show.
  uint64_t framesRendered() const { return framesRendered_.load(); }
  uint64_t framesSkipped() const { return framesSkipped_.load(); }
  uint64_t refreshesWithoutFrame() const { return refreshesWithoutFrame_.load(); }

  std::string description() const;

 private:
  void initGLForRendererThreadWithSharedContext(GLContext& windowContext);
  bool makeBlankTexture();
  void renderFrame(uint64_t targetTimeNs);
  void renderSceneForTime(uint64_t frameTimeNs, SceneView& view);
  std::shared_ptr<DeviceState> updateObjectForTime(uint64_t frameTimeNs, TrackGL& track);
  void updateEffectChain(std::shared_ptr<EffectChainOutput>& chain, const std::shared_ptr<EffectStack>& stack);
  void manageMasterServer(const GlobalState& state, SceneView& view);
  void displaySceneView(SceneView& view);
  bool _registerHandler(const std::shared_ptr<TrackStateSource>& handler);
  bool _unregisterHandler(const std::shared_ptr<TrackStateSource>& handler);
  void _setRenderer(int32_t virtualScreen);
  // Runs fn on the render queue with the render context current and waits; false when it did not
  // run (no render context, the queue stopping, or called from the render queue itself).
  bool onRenderQueue(const std::function<void()>& fn);
  std::shared_ptr<GlobalStateSource> globalStateSource() const;

  bool ok_ = false;
  GLContext& windowContext_;
  std::function<void()> windowOverlay_;  // display thread
  kivCrypto crypto_;
  std::unique_ptr<GLContext> localContext_;
  std::unique_ptr<SerialQueue> sceneRenderQueue_;

  // Render queue.
  float shaderTime_ = 0.0f;
  std::array<float, 4> shaderDate_{};
  double initTime_ = 0.0;
  std::vector<std::shared_ptr<TrackGL>> tracks_;
  std::unique_ptr<SceneData> sceneData_;
  std::unique_ptr<SceneGL> sceneDraw_;
  std::unique_ptr<SceneViewManager> sceneViewManager_;
  Camera camera_;
  LayerListRebuildTrigger rebuildTrigger_;
  // After each frame: the first frames of clip starts made ahead of the starts.
  StartPreparation startPreparation_;
  GLTexture blankTexture_;
  std::shared_ptr<GLFence> renderFence_;
  EffectChainFactory effectChainFactory_;
  EffectStatusSink effectStatusSink_;
  // Watches the frames from a thread of its own and logs one that runs over a second.
  RenderWatchdog watchdog_;
  // The frame's track states: the planes hold them weakly while the frame is drawn.
  std::vector<std::shared_ptr<DeviceState>> frameStates_;
  // The state a frame gets when no source is set (tests, start-up).
  const std::shared_ptr<const GlobalState> noGlobalState_ = std::make_shared<const GlobalState>();
  uint64_t framesSkippedInARow_ = 0;

  // Display thread.
  std::vector<std::shared_ptr<WorkItem>> blocks_;
  std::atomic<uint64_t> prevShownTS_{0};  // written on the display thread only
  std::shared_ptr<GLFence> displayFence_;
  std::shared_ptr<TexturedPlaneDraw> drawTexturedPlane_;
  std::shared_ptr<TexturedPlane> drawOutputFBO_;
  std::shared_ptr<TexturedPlaneMixerDraw> feedbackMixerDraw_;
  std::shared_ptr<TexturedPlaneMixer> feedbackMixerData_;
  bool windowContextRefused_ = false;

  // Shared between threads, each under mutex_ (whole references and sizes).
  mutable std::mutex mutex_;
  SizeD renderSize_;  // written on the render queue only
  SizeD viewportSize_;
  SizeD viewportOrigin_;
  SizeD pendingFeedbackSize_;
  bool feedbackSizePending_ = false;
  std::shared_ptr<TextureSourceFBO> feedbackFBOfront_;
  std::shared_ptr<TextureSourceFBO> feedbackFBOback_;
  std::shared_ptr<GlobalStateSource> globalStateSource_;
  SyphonServerFactory syphonServerFactory_;
  std::shared_ptr<SyphonServerExt> masterOutputServer_;  // made on the render queue, used on the display thread
  bool flipSyphon_ = false;
  float verticalCrop_ = 0.0f;
  float horizontalCrop_ = 0.0f;

  std::atomic<double> rtweak_{1.0};
  std::atomic<bool> drawDebugMode_{false};
  std::atomic<uint64_t> framesRendered_{0};
  std::atomic<uint64_t> framesSkipped_{0};
  std::atomic<uint64_t> refreshesWithoutFrame_{0};
};

}  // namespace tolvane
