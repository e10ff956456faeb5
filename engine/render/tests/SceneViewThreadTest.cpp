// The frame-buffer sets handed between a render thread and a display thread running at their own
// pace: every frame shown is at least as new as the one before, at most one set is rendered and
// one shown at a time, and the display side sees the last frame.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/render/SceneView.h"

namespace tolvane {
namespace {

TEST(SceneViewThreadTest, RenderAndDisplayThreadsRotateTheSets) {
  constexpr uint64_t kFrames = 2000;
  SceneViewManager manager(8, 8);
  std::atomic<int> rendering{0};
  std::atomic<int> showing{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> backwards{false};
  std::atomic<uint64_t> rendered{0};

  std::thread renderer([&] {
    for (uint64_t frame = 1; frame <= kFrames;) {
      auto view = manager.lockAndGetSceneViewForRender();
      if (!view) {
        std::this_thread::yield();  // every set waits for display: skip this refresh
        continue;
      }
      if (rendering.fetch_add(1) != 0) overlap = true;
      view->setRenderTimestamp(frame);
      rendering.fetch_sub(1);
      manager.unlockRenderedSceneViewAndMarkForDisplay(view);
      rendered = frame++;
    }
  });

  uint64_t prevShown = 0;
  while (prevShown < kFrames) {
    auto view = manager.lockAndGetSceneViewForDisplayNotOlderThan(prevShown);
    if (!view) {
      std::this_thread::yield();
      continue;
    }
    if (showing.fetch_add(1) != 0) overlap = true;
    if (view->renderTimestamp() < prevShown) backwards = true;
    prevShown = view->renderTimestamp();
    showing.fetch_sub(1);
    manager.unlockDisplayedSceneViewAndMarkForReDisplay(view);
    manager.freeSceneViewsOlderThan(prevShown);
  }
  renderer.join();
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(backwards);
  EXPECT_EQ(prevShown, kFrames);
  EXPECT_EQ(rendered.load(), kFrames);
  int inRender = 0;
  int inDisplay = 0;
  for (const auto& view : manager.SceneViews()) {
    inRender += view->state() == SceneViewState::kRenderInProgress;
    inDisplay += view->state() == SceneViewState::kDisplayInProgress;
  }
  EXPECT_EQ(inRender, 0);
  EXPECT_EQ(inDisplay, 0);
}

}  // namespace
}  // namespace tolvane
