#pragma once
// Frame-buffer sets and their rotation between rendering and display.
//
// A SceneView is one set: the six render targets the compositor draws one frame into, with the
// frame's render time and feedback settings, and the GL fence inserted after the frame's last
// command. The SceneViewManager owns four sets and moves each through five states on one serial
// queue ("SceneRenderBufferSerializerQueue-%p"), so that rendering always finds a free set,
// display always finds the newest suitable finished frame, and neither waits for the other's GL
// work:
//
//   0 AvailableForRender --lockAndGetSceneViewForRender--> 1 RenderInProgress
//   1 --unlockRenderedSceneViewAndMarkForDisplay--> 2 AvailableForDisplay
//   2 or 4 --lockAndGetSceneViewForDisplayNotOlderThan--> 3 DisplayInProgress
//   3 --unlockDisplayedSceneViewAndMarkForReDisplay--> 4 AvailableForReDisplay
//   2 (older than T) or 4 (another set chosen) --display search / freeSceneViewsOlderThan--> 0
//
// Every search walks the sets in their fixed order 0-3 and skips locked sets.
//
// Threads: the manager's operations may be called from any thread (the render queue and the
// display-link thread); each runs synchronously on the serializer queue. The render side writes
// a set's render time, duration, feedback values, Syphon flag and fence while it holds the set
// (state 1); the display side writes the display time while it holds it (state 3). A set's
// render targets are drawn on the render context in state 1 and read on the window context in
// state 3; the display side must call waitForRenderOnGPU() in its own context before sampling.
// Every property accessor is atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/platform/SerialQueue.h"
#include "engine/render/GLObjects.h"
#include "engine/render/TextureSource.h"
#include "engine/render/TextureSourceFBO.h"

namespace tolvane {

enum class SceneViewState : int32_t {
  kAvailableForRender = 0,
  kRenderInProgress = 1,
  kAvailableForDisplay = 2,
  kDisplayInProgress = 3,
  kAvailableForReDisplay = 4,
};

class SceneView {
 public:
  // initWithSize: six 8-bit render targets of that size (truncated to integers, at least 1 x 1);
  // their GL objects come into being at their first bind.
  SceneView(double width, double height, uint64_t index = 0);

  // Resizes the six targets (forced rebuild) when the size differs; nothing otherwise.
  void reshapeToSize(double width, double height);

  SizeD size() const;
  // Render side, with the render context current, after the frame's last command: inserts a fence
  // (which also flushes) and stores it with the set, replacing the previous frame's.
  void insertRenderFence();
  // Display side, in its own context: makes the GPU wait for the set's frame; nothing when the set
  // holds no fence.
  void waitForRenderOnGPU() const;
  bool hasRenderFence() const;

  const std::shared_ptr<TextureSourceFBO>& destinationFBO() const { return destinationFBO_; }
  const std::shared_ptr<TextureSourceFBO>& composerLayerCrossfadeAFBO() const { return crossfadeAFBO_; }
  const std::shared_ptr<TextureSourceFBO>& composerLayerCrossfadeBFBO() const { return crossfadeBFBO_; }
  const std::shared_ptr<TextureSourceFBO>& utilityFBO() const { return utilityFBO_; }
  const std::shared_ptr<TextureSourceFBO>& utilityBuffer0() const { return utilityBuffer0_; }
  const std::shared_ptr<TextureSourceFBO>& utilityBuffer1() const { return utilityBuffer1_; }
  // The compositor gives blend buffer 0 to the plane it just rendered and takes the plane's
  // previous picture target in its place (render side, while the set is held for rendering).
  void setUtilityBuffer0(std::shared_ptr<TextureSourceFBO> target) { utilityBuffer0_ = std::move(target); }

  bool rendered() const { return rendered_.load(); }
  void setRendered(bool v) { rendered_.store(v); }
  bool locked() const { return locked_.load(); }
  void setLocked(bool v) { locked_.store(v); }
  SceneViewState state() const { return state_.load(); }
  void setState(SceneViewState s) { state_.store(s); }
  uint64_t renderTimestamp() const { return renderTimestamp_.load(); }
  void setRenderTimestamp(uint64_t ns) { renderTimestamp_.store(ns); }
  uint64_t lastDisplayTimestamp() const { return lastDisplayTimestamp_.load(); }
  void setLastDisplayTimestamp(uint64_t ns) { lastDisplayTimestamp_.store(ns); }
  uint64_t renderDuration() const { return renderDuration_.load(); }
  void setRenderDuration(uint64_t ns) { renderDuration_.store(ns); }
  uint64_t index() const { return index_.load(); }
  void setIndex(uint64_t i) { index_.store(i); }
  bool sendToSyphon() const { return sendToSyphon_.load(); }
  void setSendToSyphon(bool v) { sendToSyphon_.store(v); }
  int32_t feedbackType() const { return feedbackType_.load(); }
  void setFeedbackType(int32_t v) { feedbackType_.store(v); }
  double feedbackAmount() const { return feedbackAmount_.load(); }
  void setFeedbackAmount(double v) { feedbackAmount_.store(v); }
  double feedbackFade() const { return feedbackFade_.load(); }
  void setFeedbackFade(double v) { feedbackFade_.store(v); }
  double feedbackParam1() const { return feedbackParam1_.load(); }
  void setFeedbackParam1(double v) { feedbackParam1_.store(v); }

  // "<SceneView: %p rendered = %u, shown = %u, expired = %u, timestamphost=%lld >"
  std::string description() const;

  // The size a set takes for a requested one: truncated to integers, each at least 1.
  static SizeD clampedSize(double width, double height);

 private:
  std::shared_ptr<TextureSourceFBO> makeTarget(const char* label) const;

  std::atomic<bool> rendered_{false};
  std::atomic<bool> locked_{false};
  std::atomic<SceneViewState> state_{SceneViewState::kAvailableForRender};
  std::atomic<uint64_t> renderTimestamp_{0};
  std::atomic<uint64_t> lastDisplayTimestamp_{0};
  std::atomic<uint64_t> renderDuration_{0};
  std::atomic<uint64_t> index_{0};
  std::atomic<bool> sendToSyphon_{false};
  std::atomic<int32_t> feedbackType_{0};
  std::atomic<double> feedbackAmount_{0.0};
  std::atomic<double> feedbackFade_{0.0};
  std::atomic<double> feedbackParam1_{0.0};
  mutable std::mutex mutex_;  // size_ and fence_
  SizeD size_;
  std::shared_ptr<GLFence> fence_;
  std::shared_ptr<TextureSourceFBO> destinationFBO_;
  std::shared_ptr<TextureSourceFBO> crossfadeAFBO_;
  std::shared_ptr<TextureSourceFBO> crossfadeBFBO_;
  std::shared_ptr<TextureSourceFBO> utilityFBO_;
  std::shared_ptr<TextureSourceFBO> utilityBuffer0_;
  std::shared_ptr<TextureSourceFBO> utilityBuffer1_;
};

class SceneViewManager {
 public:
  static constexpr size_t kSceneViewCount = 4;

  SceneViewManager(double width, double height);
  ~SceneViewManager();
  SceneViewManager(const SceneViewManager&) = delete;
  SceneViewManager& operator=(const SceneViewManager&) = delete;

  // The first unlocked set in state 0, now locked in state 1; nullptr when there is none.
  std::shared_ptr<SceneView> lockAndGetSceneViewForRender();
  // Unlocks the set in state 2. With the render context current this first inserts the set's
  // fence (insertRenderFence), so that the display side can wait for the frame. An unlocked set in
  // state 2 rendered for the same time is freed: the new frame replaces it.
  void unlockRenderedSceneViewAndMarkForDisplay(const std::shared_ptr<SceneView>& view);
  // The first unlocked set in state 2 rendered for T or later, else the last unlocked set in
  // state 4; the other unlocked sets in state 2 older than T and in state 4 are freed. The chosen
  // set is locked in state 3; nullptr (nothing changed) when none qualifies.
  // Sets rendered for `beforeNs` or later are left as they are, neither chosen nor freed: the
  // display side passes the render time of the frame it queued at this refresh, so that a frame
  // meant for a later refresh, finished early, is not shown before its time.
  std::shared_ptr<SceneView> lockAndGetSceneViewForDisplayNotOlderThan(uint64_t timeNs,
                                                                       uint64_t beforeNs = UINT64_MAX);
  void unlockDisplayedSceneViewAndMarkForReDisplay(const std::shared_ptr<SceneView>& view);
  // Frees every unlocked set in state 2 rendered before T (display time set to 1).
  void freeSceneViewsOlderThan(uint64_t timeNs);

  static std::string stateString(SceneViewState state);
  // One line per set: "<%p> state=%s locked=%u rts=%llu dts=%llu rdur=%llu\n".
  std::string description();

  const std::array<std::shared_ptr<SceneView>, kSceneViewCount>& SceneViews() const { return views_; }

 private:
  std::array<std::shared_ptr<SceneView>, kSceneViewCount> views_;
  // Runs fn on the serializer and waits for it; logs when the stopping queue refuses it.
  void serialized(const std::function<void()>& fn);

  std::unique_ptr<SerialQueue> bufferSwapSerializerQueue_;
};

}  // namespace tolvane
