// The real output window, driven as the engine drives it: headless on SDL's offscreen driver, and
// on an X server under Xvfb (the test runs itself again under xvfb-run).
// Not run under ThreadSanitizer: what it adds to the view tests is the GL driver and the window
// system, whose libraries TSan cannot follow.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/platform/Settings.h"
#include "engine/render/SharedOpenGL.h"
#include "engine/scene/OpenGLView.h"
#include "engine/scene/Scene.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Drives the controller the way the engine does: window, Scene and display clock; a resize of the
// window reaches the view through the event pump; frames run at the clock's ticks and stop.
// onDisplay: the window is on an X server (Xvfb), not on the offscreen driver.
void runOutputWindow(bool onDisplay) {
  testing::LogCapture log;
  testing::TempDir dir;
  Settings settings(dir / "settings");
  SharedOpenGL gl(settings);
  ASSERT_TRUE(gl.initialised());
  EXPECT_EQ(log.contains("rendering headless"), !onDisplay);

  OpenGLViewController controller;
  ASSERT_TRUE(controller.initUsingSharedOpenGL(gl, {640, 360}));
  OutputWindow* window = controller.window();
  ASSERT_NE(window, nullptr);
  Scene* scene = controller.getSceneRef();
  ASSERT_NE(scene, nullptr);
  ASSERT_NE(controller.displayLink(), nullptr);
  EXPECT_FALSE(controller.displayLink()->isRunning());
  EXPECT_GT(controller.displayLink()->refreshRate(), 0.0);
  if (!onDisplay) {
    EXPECT_EQ(controller.displayLink()->refreshRate(), 60.0);  // the offscreen driver knows no rate
  }
  // The main thread does not keep the window context: the display thread takes it for frames.
  EXPECT_NE(GLContext::current(), &window->context());
  EXPECT_EQ(window->windowSize(), (IntSize{640, 360}));
  EXPECT_EQ(controller.glView()->frame(), (RectD{0, 0, 640, 360}));

  // A square render size in a 16:9 window: a centred square (140 = (640 − 360) / 2).
  controller.setRenderSize({1080, 1080});
  EXPECT_EQ(controller.glView()->frame(), (RectD{140, 0, 360, 360}));
  const double scale = window->backingScaleFactor();
  EXPECT_EQ(scene->viewportSize(), (SizeD{std::trunc(360 * scale), std::trunc(360 * scale)}));

  // The window grows; its resize event reaches the view through the event pump.
  window->setWindowSize({1000, 1000});
  bool resized = false;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        pollWindowEvents([&](const WindowEvent& event) {
          controller.handleWindowEvent(event);
          if (event.kind == WindowEvent::Kind::kResized && event.windowID == window->windowID()) resized = true;
        });
        return resized;
      },
      20s));
  EXPECT_EQ(window->windowSize(), (IntSize{1000, 1000}));
  EXPECT_EQ(controller.glView()->frame(), (RectD{0, 0, 1000, 1000}));
  controller.setRenderSize({1920, 1080});
  EXPECT_EQ(controller.glView()->frame(), (RectD{0, 219, 1000, 563}));
  EXPECT_EQ(scene->viewportSize(), (SizeD{std::trunc(1000 * window->backingScaleFactor()),
                                          std::trunc(563 * window->backingScaleFactor())}));
  controller.setRenderSize({1000, 1000});

  // Frames at the clock's ticks (the engine with no tracks renders transparent black).
  controller.markReady();
  controller.start();
  EXPECT_TRUE(controller.displayLink()->isRunning());
  EXPECT_TRUE(testing::waitUntil([&] { return scene->framesRendered() >= 3; }, 30s));
  // The swap interval is set while the display thread lets go of the window context; the frames
  // go on afterwards.
  controller.setVsyncView(1);
  EXPECT_TRUE(controller.displayLink()->isRunning());
  const uint64_t rendered = scene->framesRendered();
  EXPECT_TRUE(testing::waitUntil([&] { return scene->framesRendered() > rendered; }, 30s));
  controller.stop();
  EXPECT_FALSE(controller.displayLink()->isRunning());
  // The display thread has ended (stop waited for it): a rendered frame was shown.
  EXPECT_GT(scene->prevShownTS(), 0u);
  // The display thread let go of the window context after its last frame.
  ScopedGLContext current(window->context());
  EXPECT_TRUE(current.ok());
}

TEST(OutputWindow, HeadlessOnTheOffscreenDriver) { runOutputWindow(false); }

// The same on an X server: this test runs itself again under xvfb-run, without the offscreen
// driver, and the child does the work.
TEST(OutputWindow, RendersOnAnXServerUnderXvfb) {
  if (testing::isXvfbChild()) {
    runOutputWindow(true);
    return;
  }
  const int status = testing::runSelfUnderXvfb("OutputWindow.RendersOnAnXServerUnderXvfb", 1280, 800);
  if (status == -2) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb): the output window was not tried on an X server";
  ASSERT_NE(status, -1) << "the run under Xvfb did not end";
  EXPECT_EQ(status, 0) << "the run under Xvfb failed (its output is above)";
}

}  // namespace
}  // namespace tolvane
