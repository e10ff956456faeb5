// The real output window, driven as the engine drives it: headless on SDL's offscreen driver, and
// on an X server under Xvfb (the test runs itself again under xvfb-run).
// Not run under ThreadSanitizer: what it adds to the view tests is the GL driver and the window
// system, whose libraries TSan cannot follow.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform/Settings.h"
#include "engine/render/SharedOpenGL.h"
#include "engine/scene/OpenGLView.h"
#include "engine/scene/Scene.h"
#include "testing/TestSupport.h"

extern char** environ;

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

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::string candidate = rest.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The same on an X server: this test runs itself again under xvfb-run, without the offscreen
// driver, and the child does the work.
TEST(OutputWindow, RendersOnAnXServerUnderXvfb) {
  if (std::getenv("TOLVANE_XVFB_CHILD") != nullptr) {
    runOutputWindow(true);
    return;
  }
  if (!onPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb): the output window was not tried on an X server";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("SDL_VIDEODRIVER=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("TOLVANE_XVFB_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", self,
                                   "--gtest_filter=OutputWindow.RendersOnAnXServerUnderXvfb"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "xvfb-run", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  bool exited = testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited) << "the run under Xvfb did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run under Xvfb failed (its output is above)";
}

}  // namespace
}  // namespace tolvane
