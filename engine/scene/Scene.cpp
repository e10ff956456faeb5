/*
 * Drives the engine's picture: frames are drawn on a serial render queue, with a context of their
 * own, into scene views. Once per refresh, the display thread queues the next frame and shows the
 * newest due view through the window context. Sizes, feedback targets, the master output server
 * and the server maker are shared between those threads under mutex_; tracks, scene data and
 * effect chains are reached through sync or async calls on the render queue. The constructor
 * builds the window-side objects first and then the render side on the queue; ok_, set only when
 * that succeeds, gates drawing and front operations. Teardown runs in the same two halves, each on
 * its own context.
 */
#include "engine/scene/Scene.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <epoxy/gl.h>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/playback/DeviceState.h"
#include "engine/playback/StartTrace.h"
#include "engine/render/MixerShaders.h"
#include "engine/render/MixerUniformValues.h"
#include "engine/scene/FxQueue.h"

namespace tolvane {
namespace {

// How long a context waits on the CPU for its previous frame before it goes on regardless: a GPU
// that needs longer is hung, and a frame drawn late is better than a loop that stops.
constexpr uint64_t kFenceWaitNs = 250'000'000;

// Seconds from startSeconds to now; with initTime_ it gives shader time, e.g. init 100.0 s and now
// 102.5e9 ns give 2.5.
double secondsSince(double startSeconds) { return static_cast<double>(clock::nowNs()) * 1e-9 - startSeconds; }

// Year, month 1 to 12, day, and seconds since local midnight (14:30:05 gives 52205). localtime_r
// is the reentrant form, as this runs on the render queue.
std::array<float, 4> localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {static_cast<float>(local.tm_year + 1900), static_cast<float>(local.tm_mon + 1),
          static_cast<float>(local.tm_mday),
          static_cast<float>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec)};
}

// Resets each fixed-function matrix stack; the loop ends with GL_MODELVIEW as the current mode.
void loadIdentityMatrices() {
  for (GLenum mode : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
    glMatrixMode(mode);
    glLoadIdentity();
  }
}

// Whole pixels, at least 1: 1919.7 gives 1919, while 0.5, 0 and NaN give 1.
uint32_t wholePixels(double v) { return v >= 1.0 ? static_cast<uint32_t>(v) : 1u; }

}  // namespace

// ---- start-up and teardown ----

Scene::Scene(GLContext& windowContext, SizeD viewSize, kivCrypto crypto)
    : windowContext_(windowContext), crypto_(std::move(crypto)) {
  renderSize_ = viewSize;
  viewportSize_ = viewSize;
  initTime_ = static_cast<double>(clock::nowNs()) * 1e-9;
  // The queue name carries this scene's address, so each scene's queue is told apart in traces.
  sceneRenderQueue_ = std::make_unique<SerialQueue>("SceneRenderSchedulerQueue-" + description());

  // Returning here leaves ok_ false, so drawing and front operations all do nothing for this
  // scene.
  if (!windowContext_.makeCurrent()) {
    logLine("Scene: the window context could not be made current; nothing will be drawn");
    return;
  }
  drawTexturedPlane_ = std::make_shared<TexturedPlaneDraw>(crypto_);
  drawOutputFBO_ = std::make_shared<TexturedPlane>();
  drawOutputFBO_->setName("outputFBOshow");
  drawOutputFBO_->setScale({1.0f, 1.0f, 1.0f});
  drawOutputFBO_->setGlstate(glState::defaultStateNoBlending());
  drawOutputFBO_->setDrawDelegate(drawTexturedPlane_);

  feedbackMixerDraw_ = std::make_shared<TexturedPlaneMixerDraw>();
  // Vertical scale -1 flips the mixed picture; the type set here is replaced each refresh by the
  // view's feedback type.
  feedbackMixerData_ = std::make_shared<TexturedPlaneMixer>(shaderNames(kFeedbackModeShaders), crypto_);
  feedbackMixerData_->setName("feedbackMixerData");
  feedbackMixerData_->setScale({1.0f, -1.0f, 1.0f});
  feedbackMixerData_->setGlstate(glState::defaultStateNoBlending());
  feedbackMixerData_->setDrawDelegate(feedbackMixerDraw_);
  feedbackMixerData_->setCFType(1);

  // Two feedback targets are used in turn: each refresh mixes into the back one and then swaps
  // them.
  feedbackFBOfront_ = std::make_shared<TextureSourceFBO>(kFeedbackInitialWidth, kFeedbackInitialHeight, false);
  feedbackFBOfront_->setDescription("fbFBO A");
  feedbackFBOback_ = std::make_shared<TextureSourceFBO>(kFeedbackInitialWidth, kFeedbackInitialHeight, false);
  feedbackFBOback_->setDescription("fbFBO B");
  // A fence from the start means the first display already has something to wait on.
  displayFence_ = std::make_shared<GLFence>(GLFence::insert());
  // The display thread takes the window context from here on; the main thread keeps no hold.
  windowContext_.doneCurrent();

  // Chains are made on the render queue with the render context as parent. The status lambda reads
  // effectStatusSink_ when a note arrives, so a sink set later still reaches chains made earlier.
  effectChainFactory_ = [this] {
    auto chain = fxQueue::initOnParentContext(localContext_.get(), crypto_);
    chain->setStatusSink([this](const EffectStatusNote& note) {
      if (effectStatusSink_) effectStatusSink_(note);
    });
    chain->setWatchdog(&watchdog_);
    return chain;
  };
  // sync blocks until the render side is built or has failed, so ok_ is settled when the
  // constructor returns.
  if (!sceneRenderQueue_->sync([this] { initGLForRendererThreadWithSharedContext(windowContext_); }))
    logLine("Scene: the render queue stopped during start-up");
}

void Scene::initGLForRendererThreadWithSharedContext(GLContext& /*windowContext*/) {
  // Contexts of the engine all share one group, so sharing with the window context needs nothing
  // more; the render context draws through frame buffers only and has a hidden drawable.
  localContext_ = GLContext::create("render context");
  // On failure the context is dropped and ok_ stays false.
  if (!localContext_ || !localContext_->makeCurrent()) {
    logLine("Scene: no render context could be made; nothing will be drawn");
    localContext_.reset();
    return;
  }
  // The render context never waits on vertical sync; pacing comes from the display thread queueing
  // frames.
  localContext_->setSwapInterval(0);
  sceneData_ = std::make_unique<SceneData>(crypto_);
  sceneViewManager_ = std::make_unique<SceneViewManager>(renderSize_.width, renderSize_.height);
  toggleDebugModeDraw(true);
  if (!makeBlankTexture()) logLine("Scene: the blank texture could not be made");
  sceneDraw_ = std::make_unique<SceneGL>(*sceneData_, crypto_);
  // As with the display fence, the first renderFrame finds a fence to wait on.
  renderFence_ = std::make_shared<GLFence>(GLFence::insert());
  localContext_->doneCurrent();
  // Set last, after every render-side object exists, so a partial start-up never enables drawing.
  ok_ = true;
}

// Makes a transparent black RGBA8 texture used when a server must publish without a picture;
// returns false without touching blankTexture_ if no name could be generated.
bool Scene::makeBlankTexture() {
  GLTexture texture = GLTexture::generate();
  if (!texture) return false;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture.name());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The byte count is computed in size_t (width × height × 4) before the vector is sized.
  const std::vector<uint8_t> zeros(static_cast<size_t>(kBlankTextureWidth) * kBlankTextureHeight * 4, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kBlankTextureWidth, kBlankTextureHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               zeros.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  blankTexture_ = std::move(texture);
  return true;
}

// Pending frames are cancelled first, so no queued renderFrame runs during teardown. Render-side
// GL objects are freed on the queue with their context current, and window-side ones afterwards
// under the window context and mutex_.
Scene::~Scene() {
  // The display side must be stopped by now (the view stops its clock before it lets go).
  for (auto& item : blocks_) item->cancel();
  blocks_.clear();
  if (!sceneRenderQueue_->sync([this] {
        if (localContext_ && localContext_->makeCurrent()) {
          // Track servers are detached before the tracks go.
          for (auto& track : tracks_) track->setSyphonServer(nullptr);
          tracks_.clear();
          frameStates_.clear();
          sceneDraw_.reset();
          sceneData_.reset();
          sceneViewManager_.reset();
          renderFence_.reset();
          blankTexture_ = GLTexture();
          localContext_->doneCurrent();
        }
        localContext_.reset();
      }))
    logLine("Scene: the render queue stopped before teardown");
  sceneRenderQueue_.reset();
  ScopedGLContext scope(windowContext_);
  std::lock_guard lock(mutex_);
  masterOutputServer_.reset();
  feedbackFBOfront_.reset();
  feedbackFBOback_.reset();
  feedbackMixerData_.reset();
  drawOutputFBO_.reset();
  displayFence_.reset();
}

std::string Scene::description() const { return stringFormat("<Scene: %p>", static_cast<const void*>(this)); }

// ---- the loop ----

uint64_t Scene::targetTimeFor(const OutputTimeStamp& timeStamp, double rtweak) {
  // Example: hostTimeNs 1,000,000,000, a period of 16,666,667 ns and rtweak 2 give 1,033,333,334.
  const double target = static_cast<double>(timeStamp.hostTimeNs) + timeStamp.refreshPeriodNs() * rtweak;
  // The negated test also catches NaN, which fails every comparison.
  if (!(target > 0.0)) return 0;
  // 1.8e19 lies below 2^64 (about 1.845e19), so the cast below stays in range.
  if (target >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(target);
}

// Runs on the display thread once per refresh: it queues a frame for a target time rtweak
// refreshes ahead, then shows a finished view if one is due.
void Scene::drawForOutputTime(const OutputTimeStamp& timeStamp) {
  if (!ok_) return;
  const uint64_t target = targetTimeFor(timeStamp, rtweak_.load());
  // At most one frame waits on the render queue: one that has not started by the next refresh
  // gives way to the newer one (a started one runs to its end).
  for (auto& item : blocks_) item->cancel();
  blocks_.clear();
  auto item = std::make_shared<WorkItem>([this, target] { renderFrame(target); });
  // Only an accepted item is kept, so later cancels touch only work that the queue holds.
  if (sceneRenderQueue_->async(item))
    blocks_.push_back(std::move(item));
  else
    logLine("Scene: the render queue refused a frame");

  // The frame just queued (and any later one) waits for its own refresh, even when it is finished
  // already (the display thread came late): shown now it would be a refresh early.
  auto view = sceneViewManager_->lockAndGetSceneViewForDisplayNotOlderThan(prevShownTS_.load(), target);
  if (!view) {
    // A relaxed counter: it is a statistic and orders nothing.
    refreshesWithoutFrame_.fetch_add(1, std::memory_order_relaxed);
    return;  // the window keeps its last picture
  }
  view->setLastDisplayTimestamp(timeStamp.hostTimeNs);
  displaySceneView(*view);
  // The shown timestamp is stored before older views are freed, so the next refresh never selects
  // a view older than this one.
  prevShownTS_.store(view->renderTimestamp(), std::memory_order_release);
  sceneViewManager_->freeSceneViewsOlderThan(view->renderTimestamp());
  sceneViewManager_->unlockDisplayedSceneViewAndMarkForReDisplay(view);
}

// Runs on the render queue. It waits for the GPU to finish the previous frame, takes a free view,
// draws into it and hands it to display.
void Scene::renderFrame(uint64_t targetTimeNs) {
  if (!localContext_->makeCurrent()) {
    logLine("Scene: the render context could not be made current; frame skipped");
    return;
  }
  // Bounded by kFenceWaitNs, so a hung GPU delays the frame instead of stopping the queue.
  if (renderFence_ && *renderFence_) renderFence_->clientWait(kFenceWaitNs);
  auto view = sceneViewManager_->lockAndGetSceneViewForRender();
  if (!view) {
    // Said once per run of skipped frames: at 60 Hz a line per frame would drown the log.
    if (framesSkippedInARow_++ == 0) logLine("no render scv");
    framesSkipped_.fetch_add(1, std::memory_order_relaxed);
    localContext_->doneCurrent();
    return;
  }
  framesSkippedInARow_ = 0;
  // The view is stamped with its target time, not its start time; display selection compares these
  // stamps.
  view->setRenderTimestamp(targetTimeNs);
  const uint64_t start = clock::nowNs();
  const SizeD size = renderSize();
  view->reshapeToSize(size.width, size.height);
  // The watchdog brackets the drawing and the fence insert, so a stall there is reported with the
  // place the effect chains last set.
  watchdog_.frameBegins();
  renderSceneForTime(targetTimeNs, *view);
  renderFence_ = std::make_shared<GLFence>(GLFence::insert());
  watchdog_.frameEnds();
  // The duration counts from before the reshape, so it includes that too.
  view->setRenderDuration(clock::nowNs() - start);
  sceneViewManager_->unlockRenderedSceneViewAndMarkForDisplay(view);
  framesRendered_.fetch_add(1, std::memory_order_relaxed);
  // The frame is on its way to display; what the next clip starts need is made here, between
  // frames.
  startPreparation_.runStep(*sceneData_, *sceneDraw_, camera_, size);
  localContext_->doneCurrent();
}

void Scene::renderSceneForTime(uint64_t frameTimeNs, SceneView& view) {
  shaderTime_ = static_cast<float>(secondsSince(initTime_));
  shaderDate_ = localDate();

  // Rebuilt each frame from tracks whose handler yields a state; other tracks are left out of this
  // frame.
  frameStates_.clear();
  for (const auto& track : tracks_) {
    auto state = updateObjectForTime(frameTimeNs, *track);
    if (!state) continue;
    state->trackGLRef = track;
    frameStates_.push_back(std::move(state));
  }

  std::shared_ptr<const GlobalState> global;
  if (auto source = globalStateSource()) global = source->updateForTime(frameTimeNs);
  // A fallback keeps global non-null for everything below.
  if (!global) global = noGlobalState_;

  // The render and blend lists are rebuilt only when the trigger reports a change, such as
  // tracksChanged from registering or unregistering.
  if (rebuildTrigger_.needsRebuild(frameStates_, *global))
    makeRenderAndBlendListsUsingGlobalState(tracks_, *global, *sceneData_);

  const auto& mixer = sceneData_->CrossfadeMixer();
  const GlobalState::Color key = global->chromaRGB;
  // Optional uniforms are set only when present; absent ones keep the mixer's previous value.
  const CrossfadeUniformValues crossfade = crossfadeUniformValues(global->fademode, global->crossfadeValue, global->fade,
                                                                  global->luma, {key[0], key[1], key[2], key[3]});
  mixer->setCFType(static_cast<int32_t>(codeIndex(global->fademode)));
  mixer->crossfadeAmount()->setData(crossfade.amount);
  mixer->crossfadeFade()->setData(crossfade.fade);
  if (crossfade.luma) mixer->crossfadeLuma()->setData(*crossfade.luma);
  if (crossfade.param1) mixer->crossfadeParam1()->setData(*crossfade.param1);
  if (crossfade.param2) mixer->crossfadeParam2()->setData(*crossfade.param2);
  if (crossfade.param3) mixer->crossfadeParam3()->setData(*crossfade.param3);
  if (crossfade.key) mixer->crossfadeKey()->setData(*crossfade.key);
  mixer->setTexture(view.composerLayerCrossfadeAFBO());
  mixer->setTexture2(view.composerLayerCrossfadeBFBO());

  const FeedbackUniformValues feedback =
      feedbackUniformValues(global->feedbackMode, global->feedbackAmount, global->feedbackFade);
  view.setFeedbackType(static_cast<int32_t>(codeIndex(global->feedbackMode)));
  view.setFeedbackAmount(feedback.amount);
  view.setFeedbackFade(feedback.fade);
  view.setFeedbackParam1(feedback.param1);

  sceneData_->setGlobalState(global);
  // The master chain is taken out, updated and perhaps created, then stored back, since
  // updateEffectChain may replace a null chain.
  std::shared_ptr<EffectChainOutput> master = sceneData_->fxStack();
  updateEffectChain(master, global->effectsStack);
  sceneData_->setFxStack(std::move(master));

  sceneDraw_->drawSceneData(*sceneData_, camera_, view);
  // The drawing is flushed before per-track sources are published.
  glFlush();
  for (const auto& state : frameStates_) sendSourceTextureToSyphonUsingDeviceState(state);
  view.setRendered(true);

  manageMasterServer(*global, view);
  // Scene data not referenced by this frame is released after the master server has been updated.
  sceneData_->freeUnusedData();
}

// Returns nullptr when the track has no handler or the handler no state; a state without a plane
// comes back without touching any plane.
std::shared_ptr<DeviceState> Scene::updateObjectForTime(uint64_t frameTimeNs, TrackGL& track) {
  auto handler = track.handler();
  if (!handler) return nullptr;
  auto state = handler->updateForTime(frameTimeNs);
  if (!state) return nullptr;
  auto plane = track.objectData();
  if (!plane) return state;
  plane->setDeviceState(state);
  // Parameters 0 and 1 scale x and y, 2 and 3 place x and y, and 4 rotates about z; {2, 1, 0.1, 0,
  // 0.5} doubles the width and turns by 0.5.
  if (state->trackTransform && state->trackTransform->parameters.size() >= 5) {
    const auto& p = state->trackTransform->parameters;
    plane->setScale({static_cast<float>(p[0]), static_cast<float>(p[1]), 1.0f});
    plane->setPosition({static_cast<float>(p[2]), static_cast<float>(p[3]), 1.0f});
    plane->setRotation({0.0f, 0.0f, static_cast<float>(p[4])});
  }
  std::shared_ptr<EffectChainOutput> chain = plane->fxStack1();
  updateEffectChain(chain, state->effectsStack);
  plane->setFxStack1(std::move(chain));
  if (auto source = state->texturesource.lock()) {
    // currentposition is in milliseconds: 1500 becomes 1.5 s, stored as 900 at timescale 600.
    state->currentpositionInCMTime = MediaTime::fromSeconds(state->currentposition / 1000.0, 600);
    source->updateForTime(state->currentpositionInCMTime);
    plane->setDrawTime(state->currentpositionInCMTime);
    plane->setTexture(std::move(source));
  }
  // Without a source the plane keeps the texture it had.
  return state;
}

void Scene::updateEffectChain(std::shared_ptr<EffectChainOutput>& chain, const std::shared_ptr<EffectStack>& stack) {
  if (!stack) return;
  // A renderer is made once the chain has had a structure; the renderer itself compares versions,
  // so a snapshot that finds no renderer (and no maker) loses nothing: the next one carries the
  // same version.
  if (!chain) {
    // Structure version 0 means the stack has no structure yet, so no chain is made for it.
    if (stack->structureVersion == 0 || !effectChainFactory_) return;
    chain = effectChainFactory_();
    if (!chain) return;
  }
  chain->applyEffectStack(*stack);
  // Shader time and date are pushed on every frame, even when the stack is unchanged.
  chain->setShaderTime(shaderTime_);
  chain->setShaderDate(shaderDate_);
}

// The master server is made on first output with its name and renamed when the name changes.
// Deletion is tested last, so a state with both output and deletion ends with no server. Runs
// under mutex_ because displaySceneView reads the server and flip.
void Scene::manageMasterServer(const GlobalState& state, SceneView& view) {
  view.setSendToSyphon(state.syphonOutput);
  std::lock_guard lock(mutex_);
  if (state.syphonOutput) {
    if (!masterOutputServer_ && syphonServerFactory_) {
      masterOutputServer_ = syphonServerFactory_(state.syphonName);
    } else if (masterOutputServer_ && state.syphonNameChanged) {
      masterOutputServer_->setName(state.syphonName);
    }
    // The flip is the inverse of the state's flag.
    flipSyphon_ = !state.syphonFlipped;
  }
  if (state.syphonDeleted) masterOutputServer_.reset();
}

// Publishes one track's picture to its own server and returns that server, or nullptr when there
// is none. A deleted state detaches the server; a state without output returns any existing server
// untouched.
std::shared_ptr<SyphonServerExt> Scene::sendSourceTextureToSyphonUsingDeviceState(
    const std::shared_ptr<DeviceState>& state) {
  if (!state) return nullptr;
  const auto track = state->trackGLRef.lock();
  if (!track) return nullptr;
  if (state->syphonDeleted) {
    track->setSyphonServer(nullptr);
    return nullptr;
  }
  if (!state->syphonOutput) return track->syphonServer();
  if (!track->syphonServer()) {
    // The maker is copied under mutex_ and called outside it, so a slow maker does not hold the
    // lock.
    SyphonServerFactory factory;
    {
      std::lock_guard lock(mutex_);
      factory = syphonServerFactory_;
    }
    if (factory) track->setSyphonServer(factory(state->syphonName));
  }
  const auto server = track->syphonServer();
  if (!server) return nullptr;
  if (state->syphonNameChanged) server->setName(state->syphonName);

  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glEnable(GL_TEXTURE_2D);

  if (!state->active) {
    // The blank picture at the size last published, so receivers keep their frame size.
    if (blankTexture_) {
      const SizeD size = server->currentSize();
      const auto w = static_cast<int32_t>(size.width);
      const auto h = static_cast<int32_t>(size.height);
      // With no earlier publish, currentSize is whatever the server holds, so the size of this
      // frame follows from it.
      server->publishFrameTexture(blankTexture_.name(), 0, 0, w, h, w, h, !state->syphonFlipped);
    }
    return server;
  }

  std::shared_ptr<TextureSource> source;
  bool flipped = state->syphonFlipped;
  float aspect = 1.0f;
  const auto plane = track->objectData();
  const auto chain = plane ? plane->fxStack1() : nullptr;
  // Three sources: an active chain's result, a group's cached render output, or the track's own
  // texture source. Only the last keeps the state's flip unchanged and derives an aspect.
  if (chain && chain->active()) {
    // The chain's latest result; a chain of another kind shows its result when bound.
    const auto queue = std::dynamic_pointer_cast<fxQueue>(chain);
    source = queue ? std::shared_ptr<TextureSource>(queue->getLatestResultFBO()) : chain;
    flipped = !state->syphonFlipped;
  } else if (state->trackType == TrackType::kGroup) {
    if (plane) source = plane->latestRenderOutput();
    flipped = !state->syphonFlipped;
  } else {
    source = state->texturesource.lock();
    // The aspect is inverted: a source aspect of 1.777 publishes 0.5625; zero or negative keeps 1.
    if (source && source->aspect() > 0.0) aspect = static_cast<float>(1.0 / source->aspect());
  }
  server->publishTextureSource(source, state, flipped, aspect);
  // The size is remembered so inactive frames publish the blank texture at the same size; it is
  // empty without a source.
  server->setCurrentSize(source ? source->imageSize() : SizeD{});
  return server;
}

// Runs on the display thread with the window context. It mixes the view with the previous output
// into the feedback targets, swaps them, publishes the master output and draws the newest target
// into the window.
void Scene::displaySceneView(SceneView& view) {
  if (!windowContext_.makeCurrent()) {
    // Logged once per run of refusals; success clears the flag.
    if (!windowContextRefused_) logLine("Scene: the window context is held elsewhere; the picture is not shown");
    windowContextRefused_ = true;
    return;
  }
  windowContextRefused_ = false;
  glUseProgram(0);
  // Waits for the previous display's GPU work before its feedback target is reused.
  if (displayFence_ && *displayFence_) displayFence_->clientWait(kFenceWaitNs);

  std::shared_ptr<TextureSourceFBO> front;
  std::shared_ptr<TextureSourceFBO> back;
  SizeD viewport;
  SizeD origin;
  std::shared_ptr<SyphonServerExt> server;
  bool flip = false;
  {
    std::lock_guard lock(mutex_);
    // A resize asked for on another thread is carried out here, where the targets are used.
    if (feedbackSizePending_) {
      // Sizes are clamped to whole pixels of at least 1.
      const uint32_t w = wholePixels(pendingFeedbackSize_.width);
      const uint32_t h = wholePixels(pendingFeedbackSize_.height);
      feedbackFBOfront_->resizeWithWidth(w, h, true);
      feedbackFBOback_->resizeWithWidth(w, h, true);
      feedbackSizePending_ = false;
    }
    // Copied under the lock so the drawing below runs without holding mutex_.
    front = feedbackFBOfront_;
    back = feedbackFBOback_;
    viewport = viewportSize_;
    origin = viewportOrigin_;
    server = masterOutputServer_;
    flip = flipSyphon_;
  }
  // The frame was drawn on the render context: the GPU waits for it before reading it here.
  view.waitForRenderOnGPU();

  glPushAttrib(GL_ALL_ATTRIB_BITS);
  loadIdentityMatrices();
  glEnable(GL_TEXTURE_2D);
  glDisable(GL_BLEND);
  // The view's picture (input 1) and the previous output (input 2) are mixed into the back target.
  back->BindFBO();
  feedbackMixerData_->setTexture(view.destinationFBO());
  feedbackMixerData_->setTexture2(front);
  feedbackMixerData_->setCFType(view.feedbackType());
  feedbackMixerData_->crossfadeAmount()->setData(static_cast<float>(view.feedbackAmount()));
  feedbackMixerData_->crossfadeFade()->setData(static_cast<float>(view.feedbackFade()));
  feedbackMixerData_->crossfadeParam1()->setData(static_cast<float>(view.feedbackParam1()));
  feedbackMixerData_->draw();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glPopAttrib();
  // The inputs are cleared so the mixer keeps no texture references between refreshes.
  feedbackMixerData_->setTexture(nullptr);
  feedbackMixerData_->setTexture2(nullptr);

  std::swap(front, back);  // the picture just mixed is the newest
  {
    std::lock_guard lock(mutex_);
    feedbackFBOfront_ = front;
    feedbackFBOback_ = back;
  }
  // The fence marks this refresh's feedback work for the next one's wait.
  displayFence_ = std::make_shared<GLFence>(GLFence::insert());

  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The whole drawable is cleared (the bars beside a letterboxed picture stay black); the picture
  // goes into the view's rectangle.
  glClearColor(0, 0, 0, 0);
  glClearDepth(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  int width = 0;
  int height = 0;
  Camera::viewportForSize(viewport, width, height);
  // An origin outside (0, 1e9), or NaN, becomes 0; 40.7 becomes 40.
  const auto wholeOrigin = [](double v) { return v > 0.0 && v < 1e9 ? static_cast<GLint>(v) : 0; };
  glViewport(wholeOrigin(origin.width), wholeOrigin(origin.height), width, height);
  loadIdentityMatrices();
  glUseProgram(0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_BLEND);

  if (server) {
    const auto w = static_cast<int32_t>(front->Width());
    const auto h = static_cast<int32_t>(front->Height());
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    // When the view does not send, the blank texture goes out at the front target's size, so
    // receivers keep their frame size.
    if (view.sendToSyphon())
      server->publishFrameTexture(front->RenderTexture(), 0, 0, w, h, w, h, flip);
    else if (blankTexture_)
      server->publishFrameTexture(blankTexture_.name(), 0, 0, w, h, w, h, flip);
    glPopAttrib();
  }

  drawOutputFBO_->setTexture(front);
  drawOutputFBO_->draw();
  drawOutputFBO_->setTexture(nullptr);
  glPopAttrib();
  // The overlay draws after the picture and before the swap, so it appears on top in the same
  // refresh.
  if (windowOverlay_) windowOverlay_();
  windowContext_.swapBuffers();
  windowContext_.doneCurrent();
  starttrace::noteShown(view.renderTimestamp(), view.lastDisplayTimestamp(), server && view.sendToSyphon());
}

// ---- tracks and sources ----

bool Scene::onRenderQueue(const std::function<void()>& fn) {
  // Returns false when the scene did not start, when called from the render queue (a sync on its
  // own serial queue would wait forever), or when the queue refuses. If the context cannot be made
  // current, fn is skipped and callers see their default results.
  if (!ok_) return false;
  if (sceneRenderQueue_->isCurrent()) {
    logLine("Scene: a front operation was called on the render queue itself; refused");
    return false;
  }
  return sceneRenderQueue_->sync([&] {
    if (!localContext_->makeCurrent()) {
      logLine("Scene: the render context could not be made current");
      return;
    }
    fn();
    localContext_->doneCurrent();
  });
}

bool Scene::registerHandler(const std::shared_ptr<TrackStateSource>& handler) {
  bool registered = false;
  // A refused queue and a refused registration both give false.
  if (!onRenderQueue([&] { registered = _registerHandler(handler); })) return false;
  return registered;
}

bool Scene::unregisterHandler(const std::shared_ptr<TrackStateSource>& handler) {
  bool unregistered = false;
  if (!onRenderQueue([&] { unregistered = _unregisterHandler(handler); })) return false;
  return unregistered;
}

// Runs on the render queue with the render context current: it makes a plane for the handler, adds
// it to the scene data and wraps both in a track.
bool Scene::_registerHandler(const std::shared_ptr<TrackStateSource>& handler) {
  if (!handler) return false;
  // A second registration would draw the track twice, with two planes fighting over one state.
  for (const auto& track : tracks_) {
    if (track->handler() == handler) {
      LogFormat("Scene: %s is registered already", handler->description().c_str());
      return false;
    }
  }
  handler->assignSceneRefToVideoSlots();
  auto plane = std::make_shared<TexturedPlane>();
  // Named from the count: with two tracks the new plane is plane3.
  plane->setName(stringFormat("plane%lu", static_cast<unsigned long>(tracks_.size() + 1)));
  plane->setDrawDelegate(sceneDraw_->DrawTexturedPlane());
  const SizeD size = renderSize();
  // The plane's cached output starts at the current render size, each side at least 1 pixel.
  plane->setLatestRenderOutput(std::make_shared<TextureSourceFBO>(wholePixels(size.width), wholePixels(size.height), false));
  plane->setCacheRenderOutput(true);
  sceneData_->ObjectData().push_back(plane);
  sceneData_->PlayerObjects().push_back(plane);
  auto track = TrackGL::trackGLWithHandler(handler, plane);
  if (!track) return false;
  tracks_.push_back(std::move(track));
  // Marks the lists for rebuild on the next frame.
  rebuildTrigger_.tracksChanged();
  return true;
}

bool Scene::_unregisterHandler(const std::shared_ptr<TrackStateSource>& handler) {
  if (!handler) return false;
  auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const auto& t) { return t->handler() == handler; });
  if (it == tracks_.end()) return false;
  auto& track = *it;
  // The plane leaves the scene data and the track drops its server before the track itself is
  // erased.
  if (auto plane = track->objectData()) {
    sceneData_->removeGLObject(plane);
    track->setObjectData(nullptr);
    track->setSyphonServer(nullptr);
  }
  track->setHandler(nullptr);
  tracks_.erase(it);
  rebuildTrigger_.tracksChanged();
  return true;
}

std::shared_ptr<TextureSource> Scene::addTextureSourceWithURL(const std::string& address, const MediaTime& seekTo) {
  std::shared_ptr<TextureSource> source;
  // Returns nullptr when the queue did not run the call.
  onRenderQueue([&] { source = sceneData_->addTextureSourceWithURL(address, localContext_.get(), seekTo); });
  return source;
}

std::shared_ptr<TextureSource> Scene::addLoadedTextureSource(const std::string& address, LoadedSource loaded,
                                                             const MediaTime& seekTo) {
  std::shared_ptr<TextureSource> source;
  onRenderQueue([&] {
    source = sceneData_->addLoadedTextureSource(address, std::move(loaded), localContext_.get(), seekTo);
  });
  return source;
}

bool Scene::removeTextureSourceByRef(const std::shared_ptr<TextureSource>& source) {
  bool removed = false;
  onRenderQueue([&] { removed = sceneData_->removeTextureSourceByRef(source); });
  return removed;
}

std::shared_ptr<TextureSource> Scene::addTextureSource(std::shared_ptr<TextureSource> source) {
  std::shared_ptr<TextureSource> added;
  onRenderQueue([&] { added = sceneData_->addTextureSource(std::move(source)); });
  return added;
}

std::shared_ptr<TextureSource> Scene::addTextureSourceNoise() {
  // Counted like every source, so it runs on the render queue too (the list is not locked).
  std::shared_ptr<TextureSource> source;
  onRenderQueue([&] { source = sceneData_->addTextureSourceNoiseOnLocalContext(localContext_.get()); });
  return source;
}

// ---- sizes, renderer, settings ----

void Scene::changeViewportSizeTo(SizeD viewportSize) {
  std::lock_guard lock(mutex_);
  viewportSize_ = viewportSize;
}

// The display-side sizes change at once under mutex_; the feedback resize waits for the display
// thread. The render size is set by a queued task, so frames queued earlier keep the old size.
void Scene::setSceneRenderSizeTo(SizeD renderSize, SizeD viewportSize, SizeD viewportOrigin) {
  {
    std::lock_guard lock(mutex_);
    viewportSize_ = viewportSize;
    viewportOrigin_ = viewportOrigin;
    pendingFeedbackSize_ = renderSize;
    feedbackSizePending_ = true;
  }
  // Frames queued after this one render at the new size.
  if (!sceneRenderQueue_->async([this, renderSize] {
        std::lock_guard lock(mutex_);
        renderSize_ = renderSize;
      }))
    logLine("Scene: the render queue refused a new render size");
}

// Locked because renderSize_ is written by a queued task and read by renderFrame and registration.
SizeD Scene::renderSize() const {
  std::lock_guard lock(mutex_);
  return renderSize_;
}

SizeD Scene::viewportSize() const {
  std::lock_guard lock(mutex_);
  return viewportSize_;
}

SizeD Scene::viewportOrigin() const {
  std::lock_guard lock(mutex_);
  return viewportOrigin_;
}

std::shared_ptr<TextureSourceFBO> Scene::feedbackFBOfront() const {
  std::lock_guard lock(mutex_);
  return feedbackFBOfront_;
}

std::shared_ptr<TextureSourceFBO> Scene::feedbackFBOback() const {
  std::lock_guard lock(mutex_);
  return feedbackFBOback_;
}

std::shared_ptr<SyphonServerExt> Scene::masterServer() const {
  std::lock_guard lock(mutex_);
  return masterOutputServer_;
}

void Scene::setRenderer(int32_t virtualScreen) {
  if (!ok_) return;
  if (!sceneRenderQueue_->async([this, virtualScreen] { _setRenderer(virtualScreen); }))
    logLine("Scene: the render queue refused a renderer switch");
}

// Passes the screen to every texture source, every plane's chain and the master chain; nothing
// changes if the context cannot be made current.
void Scene::_setRenderer(int32_t virtualScreen) {
  if (!localContext_->makeCurrent()) return;
  for (const auto& source : sceneData_->TextureSources())
    if (source) source->setRenderer(virtualScreen);
  for (const auto& plane : sceneData_->ObjectData())
    if (plane && plane->fxStack1()) plane->fxStack1()->setRenderer(virtualScreen);
  if (const auto& master = sceneData_->fxStack()) master->setRenderer(virtualScreen);
  localContext_->doneCurrent();
}

void Scene::setGlobalStateSource(std::shared_ptr<GlobalStateSource> source) {
  std::lock_guard lock(mutex_);
  globalStateSource_ = std::move(source);
}

std::shared_ptr<GlobalStateSource> Scene::globalStateSource() const {
  std::lock_guard lock(mutex_);
  return globalStateSource_;
}

void Scene::setEffectChainFactory(EffectChainFactory factory) {
  // Set through sync so the maker changes between frames, never while a frame is being drawn.
  if (!sceneRenderQueue_->sync([&] { effectChainFactory_ = std::move(factory); }))
    logLine("Scene: the render queue stopped; the effect-chain maker was not set");
}

void Scene::setEffectStatusSink(EffectStatusSink sink) {
  if (!sceneRenderQueue_->sync([&] { effectStatusSink_ = std::move(sink); }))
    logLine("Scene: the render queue stopped; the effect status sink was not set");
}

void Scene::setSyphonServerFactory(SyphonServerFactory factory) {
  std::lock_guard lock(mutex_);
  // Under mutex_ because the render queue reads the maker when it creates servers.
  syphonServerFactory_ = std::move(factory);
}

void Scene::setSyphonInputFactory(SyphonInputFactory factory) {
  if (!sceneRenderQueue_->sync([&] {
        // Ignored when the render side never started and no scene data exists.
        if (sceneData_) sceneData_->setSyphonInputFactory(std::move(factory));
      }))
    logLine("Scene: the render queue stopped; the frame-sharing input maker was not set");
}

// ---- diagnostics ----

void Scene::printGLError() {
  // Reports the error flag of the calling thread's current context, if any, then does the same on
  // the render queue; glGetError clears the flag it returns.
  if (GLContext::current() != nullptr) LogFormat("main q printGLError:0x%04X", glGetError());
  if (!sceneRenderQueue_->async([] {
        if (GLContext::current() != nullptr) LogFormat("sc r q printGLError:0x%04X", glGetError());
      }))
    logLine("Scene: the render queue refused a diagnostic");
}

void Scene::printDebugInfo() {
  if (!sceneRenderQueue_->async([] {})) logLine("Scene: the render queue refused a diagnostic");
}

void Scene::toggleDebugModeDraw(bool on) { drawDebugMode_.store(!on); }

void Scene::changeLetterbox(bool horizontal, float value) {
  // horizontal chooses which crop value the new value replaces.
  std::lock_guard lock(mutex_);
  (horizontal ? horizontalCrop_ : verticalCrop_) = value;
}

}  // namespace tolvane
