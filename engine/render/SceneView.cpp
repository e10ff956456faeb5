/*
 * Holds a scene's four frame-buffer sets and moves them between rendering and display. Each
 * SceneView owns six render targets of one clamped size and the fence of its last frame, with size
 * and fence guarded by its own mutex. The manager changes each set's state and locked flag only
 * inside synchronous jobs on its serial queue, so a search never sees a half-made change. Display
 * picks a set by render timestamp and frees the sets it passes over.
 */
#include "engine/render/SceneView.h"

#include <cmath>

#include "engine/platform/Log.h"

namespace tolvane {

// ---- SceneView ----

SizeD SceneView::clampedSize(double width, double height) {
  // A zero or bad size (a window being made, a bad message) would give targets GL cannot attach.
  auto clamp = [](double v) { return (!std::isfinite(v) || v < 1.0) ? 1.0 : std::trunc(std::min(v, 65536.0)); };
  // Example: 0, a negative value or NaN gives 1; 1920.7 gives 1920; 100000 gives 65536.
  return SizeD{clamp(width), clamp(height)};
}

std::shared_ptr<TextureSourceFBO> SceneView::makeTarget(const char* label) const {
  auto target = std::make_shared<TextureSourceFBO>(static_cast<uint32_t>(size_.width),
                                                   static_cast<uint32_t>(size_.height), false);
  target->setDescription(stringFormat("sceneview.%s(%f,%f)", label, size_.width, size_.height));
  return target;
}

// size_ is set in the initializer list because makeTarget reads it for each target made in the
// body.
SceneView::SceneView(double width, double height, uint64_t index) : index_(index), size_(clampedSize(width, height)) {
  destinationFBO_ = makeTarget("destinationFBO");
  crossfadeAFBO_ = makeTarget("crossfaderFBO A");
  crossfadeBFBO_ = makeTarget("crossfaderFBO B");
  utilityFBO_ = makeTarget("utilFBO");
  utilityBuffer0_ = makeTarget("blendBuffer[0]");
  utilityBuffer1_ = makeTarget("blendBuffer[1]");
}

void SceneView::reshapeToSize(double width, double height) {
  const SizeD size = clampedSize(width, height);
  {
    std::lock_guard lock(mutex_);
    // An equal size returns before any target is touched, so repeated reshapes rebuild nothing.
    // The resizes run after the lock is released.
    if (size == size_) return;
    size_ = size;
  }
  const auto w = static_cast<uint32_t>(size.width);
  const auto h = static_cast<uint32_t>(size.height);
  for (const auto* target : {&destinationFBO_, &crossfadeAFBO_, &crossfadeBFBO_, &utilityFBO_, &utilityBuffer0_,
                             &utilityBuffer1_})
    (*target)->resizeWithWidth(w, h, true);
}

SizeD SceneView::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void SceneView::insertRenderFence() {
  auto fence = std::make_shared<GLFence>(GLFence::insert());
  std::lock_guard lock(mutex_);
  // A failed insert stores no fence rather than keeping the previous frame's, so the display side
  // then waits for nothing.
  fence_ = *fence ? std::move(fence) : nullptr;
}

void SceneView::waitForRenderOnGPU() const {
  std::shared_ptr<GLFence> fence;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the fence alive after the lock is dropped. A concurrent insert therefore
    // neither waits behind this GPU wait nor frees the fence under it.
    fence = fence_;
  }
  if (fence) fence->waitOnGPU();
}

bool SceneView::hasRenderFence() const {
  std::lock_guard lock(mutex_);
  return fence_ != nullptr;
}

std::string SceneView::description() const {
  return stringFormat("<SceneView: %p rendered = %u, shown = %u, expired = %u, timestamphost=%lld >",
                      static_cast<const void*>(this), rendered() ? 1u : 0u, 0u, 1u, 0LL);
}

// ---- SceneViewManager ----

SceneViewManager::SceneViewManager(double width, double height) {
  for (size_t i = 0; i < kSceneViewCount; ++i) views_[i] = std::make_shared<SceneView>(width, height, i);
  bufferSwapSerializerQueue_ = std::make_unique<SerialQueue>(
      stringFormat("SceneRenderBufferSerializerQueue-%p", static_cast<const void*>(this)));
}

SceneViewManager::~SceneViewManager() = default;

void SceneViewManager::serialized(const std::function<void()>& fn) {
  // The serializer stops only while the manager goes away; a set operation refused then changes
  // nothing that anyone still reads.
  if (!bufferSwapSerializerQueue_->sync(fn)) logLine("frame-buffer sets: serializer stopped, set operation not run");
}

std::shared_ptr<SceneView> SceneViewManager::lockAndGetSceneViewForRender() {
  std::shared_ptr<SceneView> chosen;
  serialized([&] {
    for (const auto& view : views_) {
      // Sets are taken lowest index first. When all four are locked or in other states, the caller
      // gets nullptr.
      if (view->locked() || view->state() != SceneViewState::kAvailableForRender) continue;
      view->setLocked(true);
      view->setState(SceneViewState::kRenderInProgress);
      chosen = view;
      return;
    }
  });
  return chosen;
}

void SceneViewManager::unlockRenderedSceneViewAndMarkForDisplay(const std::shared_ptr<SceneView>& view) {
  if (!view) return;
  // The fence goes into the render context's command stream, so it is inserted here, on the
  // caller's thread, before the set becomes visible to the display side.
  if (GLContext::current() != nullptr) view->insertRenderFence();
  serialized([&] {
    for (const auto& other : views_) {
      if (other == view || other->locked() || other->state() != SceneViewState::kAvailableForDisplay) continue;
      // The compare uses the render time stored on the set while it was held. Example: sets 0 and
      // 2 both rendered for 500; finishing set 2 frees set 0 if it still waits unlocked in state
      // 2.
      if (other->renderTimestamp() == view->renderTimestamp()) other->setState(SceneViewState::kAvailableForRender);
    }
    view->setLocked(false);
    view->setState(SceneViewState::kAvailableForDisplay);
  });
}

std::shared_ptr<SceneView> SceneViewManager::lockAndGetSceneViewForDisplayNotOlderThan(uint64_t timeNs,
                                                                                     uint64_t beforeNs) {
  std::shared_ptr<SceneView> chosen;
  serialized([&] {
    // With the default beforeNs of UINT64_MAX, only a set whose render time equals that maximum
    // waits.
    const auto waits = [beforeNs](const SceneView& view) {
      return view.state() == SceneViewState::kAvailableForDisplay && view.renderTimestamp() >= beforeNs;
    };
    std::shared_ptr<SceneView> candidate;
    for (const auto& view : views_) {
      if (view->locked() || waits(*view)) continue;
      // Each unlocked set in state 4 overwrites candidate, so the fallback has the highest index.
      // The state 2 search stops at the lowest-index match, which need not be the newest frame.
      if (view->state() == SceneViewState::kAvailableForReDisplay) candidate = view;
      if (view->state() == SceneViewState::kAvailableForDisplay && view->renderTimestamp() >= timeNs) {
        chosen = view;
        break;
      }
    }
    if (!chosen) chosen = candidate;
    if (!chosen) return;
    for (const auto& view : views_) {
      if (view == chosen || view->locked() || waits(*view)) continue;
      // Example with T = 100 and beforeNs = 200: a state 2 set at 90 is freed with its times
      // cleared. One at 150 is chosen, one at 250 keeps waiting, and a state 4 set returns to
      // state 0 with its times kept.
      if (view->state() == SceneViewState::kAvailableForDisplay && view->renderTimestamp() < timeNs) {
        view->setState(SceneViewState::kAvailableForRender);
        view->setRenderTimestamp(0);
        view->setLastDisplayTimestamp(0);
      } else if (view->state() == SceneViewState::kAvailableForReDisplay) {
        view->setState(SceneViewState::kAvailableForRender);
      }
    }
    chosen->setLocked(true);
    chosen->setState(SceneViewState::kDisplayInProgress);
  });
  return chosen;
}

void SceneViewManager::unlockDisplayedSceneViewAndMarkForReDisplay(const std::shared_ptr<SceneView>& view) {
  if (!view) return;
  serialized([&] {
    view->setLocked(false);
    view->setState(SceneViewState::kAvailableForReDisplay);
  });
}

void SceneViewManager::freeSceneViewsOlderThan(uint64_t timeNs) {
  serialized([&] {
    for (const auto& view : views_) {
      if (view->locked() || view->state() != SceneViewState::kAvailableForDisplay) continue;
      if (view->renderTimestamp() >= timeNs) continue;
      view->setState(SceneViewState::kAvailableForRender);
      // Unlike in the display search, the render time is left as it was.
      view->setLastDisplayTimestamp(1);
    }
  });
}

std::string SceneViewManager::stateString(SceneViewState state) {
  // Indexed by the state's value.
  static constexpr std::array<const char*, 5> kNames = {
      "kSceneViewStateAvailableForRender", "kSceneViewStateRenderInProgress", "kSceneViewStateAvailableForDisplay",
      "kSceneViewStateDisplayInProgress", "kSceneViewStateAvailableForReDisplay"};
  const auto value = static_cast<int32_t>(state);
  if (value < 0 || static_cast<size_t>(value) >= kNames.size()) return "undefined state";
  return kNames[static_cast<size_t>(value)];
}

std::string SceneViewManager::description() {
  std::string text;
  // Built on the serializer, so no manager operation changes a state or lock while the lines are
  // written.
  serialized([&] {
    for (const auto& view : views_) {
      text += stringFormat("<%p> state=%s locked=%u rts=%llu dts=%llu rdur=%llu\n", static_cast<const void*>(view.get()),
                           stateString(view->state()).c_str(), view->locked() ? 1u : 0u,
                           static_cast<unsigned long long>(view->renderTimestamp()),
                           static_cast<unsigned long long>(view->lastDisplayTimestamp()),
                           static_cast<unsigned long long>(view->renderDuration()));
    }
  });
  return text;
}

}  // namespace tolvane
