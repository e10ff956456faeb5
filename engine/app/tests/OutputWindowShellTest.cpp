// The real output window driven by its controller on an X server under Xvfb (the test runs itself
// again under xvfb-run): window sizes, position and full screen, read back from the window system.
// Not run under ThreadSanitizer: it adds the window system and the GL driver, which TSan cannot
// follow.

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/app/FullscreenWindowController.h"
#include "engine/app/OutputMenu.h"
#include "engine/app/OutputWindowPorts.h"
#include "engine/app/StatusBar.h"
#include "engine/app/UpdateAlertWindow.h"
#include "engine/platform/Settings.h"
#include "engine/render/SharedOpenGL.h"
#include "engine/scene/OpenGLView.h"
#include "engine/scene/Scene.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

class Replies : public MessageSender {
 public:
  std::vector<std::string> texts;
  void sendMessageToPipe(const std::string& text) override { texts.push_back(text); }
};

// Xvfb's screen, set by the parent below.
constexpr IntSize kScreen{1280, 800};

void runShell() {
  testing::TempDir dir;
  Settings settings(dir / "settings");
  SharedOpenGL gl(settings);
  ASSERT_TRUE(gl.initialised());
  MainLoop loop;
  OpenGLViewController view;
  ASSERT_TRUE(view.initUsingSharedOpenGL(gl, {640, 360}));
  OutputWindow* window = view.window();
  ASSERT_NE(window, nullptr);
  OutputWindowPorts ports(loop, view);
  auto controller = std::make_shared<FullscreenWindowController>(loop, ports, ports, ports);
  ports.setController(controller.get());
  auto replies = std::make_shared<Replies>();
  controller->initDefaultState();
  controller->setReplySender(replies);

  // The screen saver stays off while the engine runs.
  EXPECT_TRUE(keepDisplayAwake());
  // One display, the Xvfb screen, without an EDID.
  const std::vector<OutputDisplay> displays = ports.displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].frame, (RectD{0, 0, kScreen.width, kScreen.height}));
  EXPECT_EQ(FullscreenWindowController::displayName(displays[0]), "Untitled Display");

  // Runs the main loop's queued work and the window's events until done() holds.
  auto pumpUntil = [&](const std::function<bool()>& done) {
    return testing::waitUntil(
        [&] {
          loop.post([&] { loop.quit(0); });
          loop.run();
          pollWindowEvents([&](const WindowEvent& event) {
            view.handleWindowEvent(event);
            ports.handleEvent(event);
          });
          return done();
        },
        30s);
  };

  EXPECT_TRUE(pumpUntil([&] { return window->windowSize() == (IntSize{640, 360}); }));
  for (SizeD size : {SizeD{1024, 576}, SizeD{320, 240}, SizeD{1280, 720}}) {
    ASSERT_TRUE(controller->tOutputSetWindowSize(size));
    const IntSize want{static_cast<int>(size.width), static_cast<int>(size.height)};
    EXPECT_TRUE(pumpUntil([&] { return window->windowSize() == want; })) << size.width << "x" << size.height;
  }
  ASSERT_TRUE(controller->tOutputSetWindowSize({1024, 576}));
  // The devices' position (y up, top-left corner) lands at the window system's y = 800 − 700.
  controller->tOutputSetWindowPosition(100, 700);
  const IntRect placed{100, kScreen.height - 700, 1024, 576};
  EXPECT_TRUE(pumpUntil([&] { return window->contentRect() == placed; }))
      << window->contentRect().x << "," << window->contentRect().y;
  // The window's own events (a resize and a move the controller caused) are not the user's.
  replies->texts.clear();
  pumpUntil([] { return true; });
  controller->sendWindowPosToMax();
  EXPECT_EQ(replies->texts, (std::vector<std::string>{"/output window 100 700"}));

  // Full screen on display 1 fills the screen; preset 0 brings the window back to its place.
  controller->tOutputSetFullScreenUsingPreset(1);
  EXPECT_TRUE(pumpUntil([&] {
    return window->isFullscreen() && window->windowSize() == kScreen;
  }));
  EXPECT_EQ(controller->selectedFullScreenPreset(), 1);
  controller->tOutputSetFullScreenUsingPreset(0);
  EXPECT_TRUE(pumpUntil([&] { return !window->isFullscreen() && window->contentRect() == placed; }))
      << window->contentRect().x << "," << window->contentRect().y << " " << window->contentRect().width << "x"
      << window->contentRect().height;
  EXPECT_FALSE(controller->isWindowUnstable());
  EXPECT_EQ(controller->glContentSize(), (SizeD{1024, 576}));

  // The title bar off and on again (no window manager draws one here, so only the flag shows).
  controller->setTitleBarVisible(false);
  EXPECT_FALSE(window->isBordered());
  controller->setTitleBarVisible(true);
  EXPECT_TRUE(window->isBordered());

  // The menu over running frames: drawn by the display thread on the window's X11 context while
  // it is open, and a chosen size carried out on the main thread.
  Scene* scene = view.getSceneRef();
  ASSERT_NE(scene, nullptr);
  OutputMenu menu(loop, *controller);
  scene->setWindowOverlay([&menu] { menu.draw(); });
  view.markReady();
  view.start();
  menu.open(40, 40);
  const uint64_t before = scene->framesRendered();
  EXPECT_TRUE(pumpUntil([&] { return scene->framesRendered() >= before + 3; }));
  EXPECT_TRUE(menu.isOpen());
  view.stop();
  scene->setWindowOverlay(nullptr);
  applyMenuAction(*controller, MenuAction{MenuActionKind::kWindowSize, 2});  // 640x480
  EXPECT_TRUE(pumpUntil([&] { return window->windowSize() == (IntSize{640, 480}); }));
}

TEST(OutputWindowShell, SizesPositionAndFullScreenOnAnXServerUnderXvfb) {
  if (testing::isXvfbChild()) {
    runShell();
    return;
  }
  const int status = testing::runSelfUnderXvfb("OutputWindowShell.*", kScreen.width, kScreen.height);
  if (status == -2) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  ASSERT_NE(status, -1) << "the run under Xvfb did not end";
  EXPECT_EQ(status, 0) << "the run under Xvfb failed (its output is above)";
}

// The status strip in the real output window: the window grows by the strip, the picture keeps its
// size above it, and the strip's pixels (read back from the window's back buffer just before the
// swap) are there while the bar is shown and gone when it is hidden. Then the update alert's window
// is clicked through.
void runStatusWindow() {
  testing::TempDir dir;
  Settings settings(dir / "settings");
  SharedOpenGL gl(settings);
  ASSERT_TRUE(gl.initialised());
  MainLoop loop;
  OpenGLViewController view;
  ASSERT_TRUE(view.initUsingSharedOpenGL(gl, {640, 360}));
  OutputWindow* window = view.window();
  ASSERT_NE(window, nullptr);
  OutputWindowPorts ports(loop, view);
  auto controller = std::make_shared<FullscreenWindowController>(loop, ports, ports, ports);
  ports.setController(controller.get());
  NotificationCenter center;
  StatusBar bar(loop, std::make_shared<ResourceTracker>(center));
  bar.setHeightHook([&view](double points) { view.setBottomInset(points); });
  controller->setStatusBar(&bar);
  controller->initDefaultState({{"llvmpipe", 1, false}}, 1);
  UpdateAlertWindow alerts(loop);

  auto pumpUntil = [&](const std::function<bool()>& done) {
    return testing::waitUntil(
        [&] {
          loop.after(std::chrono::nanoseconds(0), [&] { loop.quit(0); });
          loop.run();
          pollWindowEvents([&](const WindowEvent& event) {
            if (alerts.handleEvent(event)) return;
            view.handleWindowEvent(event);
            ports.handleEvent(event);
          });
          bar.setWindowSize(window->windowSize(), window->drawableSize());
          return done();
        },
        60s);
  };

  // The display thread's copy of the window's pixels, taken after the strip is drawn.
  std::mutex pixelsMutex;
  std::vector<uint8_t> pixels;
  IntSize pixelsSize;
  uint64_t captures = 0;
  Scene* scene = view.getSceneRef();
  ASSERT_NE(scene, nullptr);
  scene->setWindowOverlay([&] {
    bar.draw();
    const IntSize size = window->drawableSize();
    std::vector<uint8_t> frame(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, size.width, size.height, GL_RGBA, GL_UNSIGNED_BYTE, frame.data());
    std::lock_guard lock(pixelsMutex);
    pixels = std::move(frame);
    pixelsSize = size;
    ++captures;
  });
  // Pixels of the strip's colour in the bottom rows, and anywhere above them.
  struct StripPixels {
    size_t bottom = 0;
    size_t above = 0;
    IntSize size;
  };
  const int stripRows = static_cast<int>(StatusBar::kHeightPoints);
  auto freshPixels = [&] {
    uint64_t seen = 0;
    {
      std::lock_guard lock(pixelsMutex);
      seen = captures;
    }
    EXPECT_TRUE(pumpUntil([&] {
      std::lock_guard lock(pixelsMutex);
      return captures >= seen + 3;
    }));
    std::lock_guard lock(pixelsMutex);
    StripPixels out;
    out.size = pixelsSize;
    for (int y = 0; y < pixelsSize.height; ++y) {
      for (int x = 0; x < pixelsSize.width; ++x) {
        const uint8_t* p = &pixels[(static_cast<size_t>(y) * static_cast<size_t>(pixelsSize.width) + static_cast<size_t>(x)) * 4];
        if (p[0] != StatusBar::kBackground[0] || p[1] != StatusBar::kBackground[1] || p[2] != StatusBar::kBackground[2])
          continue;
        (y < stripRows ? out.bottom : out.above)++;
      }
    }
    return out;
  };

  view.markReady();
  view.start();
  StripPixels hidden = freshPixels();
  EXPECT_EQ(hidden.bottom + hidden.above, 0u);
  EXPECT_EQ(bar.stripsDrawn(), 0u);

  controller->tOutputSetStatusBarVisible(true);
  EXPECT_TRUE(pumpUntil([&] { return window->windowSize() == (IntSize{640, 382}); }));
  EXPECT_TRUE(pumpUntil([&] { return !bar.labels().cpu.empty(); }));  // the first sample came
  EXPECT_EQ(bar.labels().status, "llvmpipe");
  EXPECT_EQ(bar.labels().resolution, "640x360");
  // The picture keeps its 640 × 360 above the strip.
  EXPECT_EQ(scene->viewportSize(), (SizeD{640, 360}));
  EXPECT_EQ(scene->viewportOrigin(), (SizeD{0, 22}));
  StripPixels shown = freshPixels();
  EXPECT_EQ(shown.size, (IntSize{640, 382}));
  EXPECT_GT(shown.bottom, static_cast<size_t>(640 * stripRows) / 2);
  EXPECT_EQ(shown.above, 0u);

  controller->tOutputSetStatusBarVisible(false);
  EXPECT_TRUE(pumpUntil([&] { return window->windowSize() == (IntSize{640, 360}); }));
  EXPECT_EQ(scene->viewportOrigin(), (SizeD{0, 0}));
  hidden = freshPixels();
  EXPECT_EQ(hidden.bottom + hidden.above, 0u);
  view.stop();
  scene->setWindowOverlay(nullptr);

  // The update alert: tick the box, press "Download".
  std::optional<UpdateAlertPort::Closed> closed;
  int helps = 0;
  alerts.showUpdateAlert({"There is a new version of Tolvane available (2.3)", true},
                         [&](UpdateAlertPort::Closed c) { closed = c; }, [&] { ++helps; });
  ASSERT_TRUE(alerts.isOpen());
  auto click = [&](const std::string& label) {
    std::optional<IntRect> rect;
    EXPECT_TRUE(pumpUntil([&] {
      rect = alerts.controlRect(label);
      return rect.has_value();
    })) << label;
    if (!rect) return;
    WindowEvent event;
    event.windowID = alerts.windowID();
    event.x = rect->x + rect->width / 2;
    event.y = rect->y + rect->height / 2;
    event.kind = WindowEvent::Kind::kMouseMoved;
    alerts.handleEvent(event);
    alerts.draw();
    event.button = 1;
    event.kind = WindowEvent::Kind::kMouseButtonDown;
    alerts.handleEvent(event);
    event.kind = WindowEvent::Kind::kMouseButtonUp;
    alerts.handleEvent(event);
  };
  EXPECT_EQ(alerts.shownMessage(), std::optional<std::string>("There is a new version of Tolvane available (2.3)"));
  click("?");
  EXPECT_EQ(helps, 1);
  EXPECT_TRUE(alerts.isOpen());
  click("Don't show again for this version");
  click("Download");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->button, UpdateAlertPort::Button::kDownload);
  EXPECT_TRUE(closed->suppress);
  EXPECT_FALSE(alerts.isOpen());

  // A failure alert closes with "OK".
  alerts.showFailureAlert("Could not download new version", "The download link could not be opened.");
  ASSERT_TRUE(alerts.isOpen());
  click("OK");
  EXPECT_FALSE(alerts.isOpen());
}

TEST(StatusWindowShell, StripUnderThePictureAndTheUpdateAlertUnderXvfb) {
  if (testing::isXvfbChild()) {
    runStatusWindow();
    return;
  }
  const int status = testing::runSelfUnderXvfb("StatusWindowShell.*", kScreen.width, kScreen.height);
  if (status == -2) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  ASSERT_NE(status, -1) << "the run under Xvfb did not end";
  EXPECT_EQ(status, 0) << "the run under Xvfb failed (its output is above)";
}

}  // namespace
}  // namespace tolvane
