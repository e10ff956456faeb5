// The camera source's real preview window: an SDL window on an X server under Xvfb showing the
// lavfi camera's picture, and no window on the offscreen driver.
// Not run under ThreadSanitizer: what these tests add is the GL driver and the window system,
// whose libraries TSan cannot follow.

#include <gtest/gtest.h>

#include <thread>

#include "engine/platform/GLContext.h"
#include "engine/platform/MainLoop.h"
#include "engine/sources/capture/CapturePreviewWindow.h"
#include "engine/sources/capture/TextureSourceCaptureDevice.h"
#include "engine/sources/capture/tests/CaptureTestSupport.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<SegmentationModel> noModel() { return nullptr; }

// The real window, on the main loop of the thread that started SDL video (this test's thread).
// onDisplay: an X server (Xvfb); otherwise SDL's offscreen driver, where no window is made.
void runRealPreview(bool onDisplay) {
  testing::LogCapture log;
  std::unique_ptr<GLContext> gl = GLContext::create("preview test");  // starts SDL video here
  ASSERT_NE(gl, nullptr);
  MainLoop loop;
  setPreviewWindowLoop(&loop);
  auto provider = std::make_shared<LavfiCaptureProvider>();
  LavfiCaptureProvider::Camera camera = testing::testCamera("Cam A", "a", "model-a");
  camera.sourceFormat = "color=c=0x3366CC:size=%dx%d:rate=%d";
  provider->plug(camera);
  CapturePreviewWindow* preview = nullptr;
  auto source = std::make_unique<TextureSourceCaptureDevice>("CAMERA:///Cam%20A", nullptr, provider, &noModel, [&] {
    std::unique_ptr<PreviewWindowPort> window = makePreviewWindow();
    preview = static_cast<CapturePreviewWindow*>(window.get());
    return window;
  });
  setPreviewWindowLoop(nullptr);
  ASSERT_NE(preview, nullptr);
  source->setTrackName("Track 1");
  source->setWindowFloating(true);
  source->showPreviewWindow(true);

  CapturePreviewWindow::WindowState state;
  std::array<uint8_t, 4> pixel{};
  bool shown = false;
  std::thread watcher([&] {
    if (onDisplay) {
      shown = testing::waitUntil([&] { return preview->framesShown() >= 2; }, 60s);
    } else {
      const uint64_t target = source->framesReceived() + 3;
      shown = testing::waitUntil([&] { return source->framesReceived() >= target; }, 60s);
    }
    source->drain();  // what the control queue posted to the loop is queued before the check
    loop.post([&] {
      state = preview->windowState();
      pixel = preview->readPixel(320, 180);
      loop.quit(0);
    });
  });
  loop.run();
  watcher.join();
  ASSERT_TRUE(shown);
  if (onDisplay) {
    EXPECT_TRUE(state.exists);
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.alwaysOnTop);
    EXPECT_EQ(state.title, "tVideoIn - Track 1 : Cam A (160 x 120)");
    // The camera's colour fills the window (0x3366CC, give or take the camera's YUV rounding).
    const std::array<int, 3> expected = {0x33, 0x66, 0xCC};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(pixel[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 4) << i;
    EXPECT_FALSE(log.contains("camera preview window is not made"));
  } else {
    EXPECT_FALSE(state.exists);
    EXPECT_EQ(preview->framesShown(), 0u);
    EXPECT_EQ(log.count("camera preview window is not made"), 1u);
  }
  // The window goes on the loop's thread.
  source->cleanup();
  source.reset();
  loop.post([&] { loop.quit(0); });
  loop.run();
}

TEST(PreviewWindowTest, NoWindowOnTheOffscreenDriver) {
  if (testing::isXvfbChild()) GTEST_SKIP() << "runs on the offscreen driver only";
  runRealPreview(false);
}

// This test runs itself again under xvfb-run, without the offscreen driver, and the child does
// the work.
TEST(PreviewWindowTest, ShowsTheCameraOnAnXServerUnderXvfb) {
  if (testing::isXvfbChild()) {
    runRealPreview(true);
    return;
  }
  const int status = testing::runSelfUnderXvfb("PreviewWindowTest.ShowsTheCameraOnAnXServerUnderXvfb", 1280, 800);
  if (status == -2) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb): the preview window was not tried on an X server";
  ASSERT_NE(status, -1) << "the run under Xvfb did not end";
  EXPECT_EQ(status, 0) << "the run under Xvfb failed (its output is above)";
}

}  // namespace
}  // namespace tolvane
