// The real output window driven by its controller on an X server under Xvfb (the test runs itself
// again under xvfb-run): window sizes, position and full screen, read back from the window system.
// Not run under ThreadSanitizer: it adds the window system and the GL driver, which TSan cannot
// follow.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/app/FullscreenWindowController.h"
#include "engine/app/OutputMenu.h"
#include "engine/app/OutputWindowPorts.h"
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

}  // namespace
}  // namespace tolvane
