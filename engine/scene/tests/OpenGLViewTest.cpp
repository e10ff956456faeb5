// The output view: its fit into the window and the viewport it hands the Scene (tables whose
// expected values come from the rule: aspect kept, centred, halves away from zero; viewport =
// frame × backing scale, truncated), the controller's display clock around geometry changes,
// and the real output window, headless on the offscreen driver and on an X server under Xvfb.

#include "engine/scene/OpenGLView.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/platform/tests/FakeDisplayTime.h"
#include "engine/platform/Settings.h"
#include "engine/render/SharedOpenGL.h"
#include "engine/scene/Scene.h"
#include "testing/TestSupport.h"

extern char** environ;

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplayTime;

class FakeParent : public ViewParent {
 public:
  FakeParent(SizeD size, double scale) : size_(size), scale_(scale) {}
  SizeD contentSize() const override { return size_; }
  double backingScaleFactor() const override { return scale_; }
  void setSize(SizeD size) { size_ = size; }

 private:
  SizeD size_;
  double scale_;
};

TEST(OpenGLView, BestFitKeepsTheAspectCentredInWholePoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    SizeD render;
    RectD parent;
    RectD expected;
  };
  const Case cases[] = {
      // 1000 / (16/9) = 562.5 → 563 (half away from zero); (1000 − 562.5) / 2 = 218.75 → 219.
      {"wide render in a square", {1920, 1080}, {0, 0, 1000, 1000}, {0, 219, 1000, 563}},
      {"tall render in a square", {1080, 1920}, {0, 0, 1000, 1000}, {219, 0, 563, 1000}},
      // 4:3 in 1001 × 600: 800 wide, (1001 − 800) / 2 = 100.5 → 101.
      {"odd parent width, half a point over", {640, 480}, {0, 0, 1001, 600}, {101, 0, 800, 600}},
      // 16:9 in 1281 × 1000: height 720.5625 → 721, y = 139.71875 → 140.
      {"odd parent width, wide render", {1920, 1080}, {0, 0, 1281, 1000}, {0, 140, 1281, 721}},
      {"same aspect fills the parent", {640, 360}, {0, 0, 1280, 720}, {0, 0, 1280, 720}},
      // H × a == W exactly takes the second branch: (H × a, H).
      {"exactly the parent's aspect", {1000, 500}, {0, 0, 800, 400}, {0, 0, 800, 400}},
      {"the parent's own origin is not added", {1920, 1080}, {50, 70, 1000, 1000}, {0, 219, 1000, 563}},
      {"a fractional parent", {1, 1}, {0, 0, 100.5, 50.25}, {25, 0, 50, 50}},
      // A render size without a positive width and height: the view takes the whole parent.
      {"zero render size", {0, 0}, {0, 0, 640, 360}, {0, 0, 640, 360}},
      {"negative render height", {640, -360}, {0, 0, 640, 480}, {0, 0, 640, 480}},
      {"render size not a number", {nan, 360}, {0, 0, 640, 480}, {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    OpenGLView view({640, 360});
    view.setRenderSize(c.render);
    EXPECT_EQ(view.makeBestFitFrameWithinFrame(c.parent), c.expected) << c.what;
  }
}

TEST(OpenGLView, ViewportIsTheFrameInDrawablePixelsTruncated) {
  struct Case {
    SizeD frame;
    double scale;
    SizeD expected;
  };
  const Case cases[] = {
      {{1000, 563}, 1.0, {1000, 563}},
      {{563, 1000}, 2.0, {1126, 2000}},
      {{563, 1000}, 1.5, {844, 1500}},  // 844.5 truncated
      {{641, 361}, 1.25, {801, 451}},   // 801.25, 451.25
      {{640, 360}, 0.0, {640, 360}},    // an unknown scale counts as 1
      {{640, 360}, std::numeric_limits<double>::quiet_NaN(), {640, 360}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpenGLView::viewportSizeFor(c.frame, c.scale), c.expected) << c.frame.width << "x" << c.frame.height << " @" << c.scale;

  // The backing scale is the drawable's width over the window's.
  EXPECT_EQ(OutputWindow::backingScaleFor({640, 360}, {1280, 720}), 2.0);
  EXPECT_EQ(OutputWindow::backingScaleFor({1000, 600}, {1500, 900}), 1.5);
  EXPECT_EQ(OutputWindow::backingScaleFor({640, 360}, {640, 360}), 1.0);
  EXPECT_EQ(OutputWindow::backingScaleFor({0, 0}, {1280, 720}), 1.0);
  EXPECT_EQ(OutputWindow::backingScaleFor({640, 360}, {0, 0}), 1.0);
}

TEST(OpenGLView, ReshapeFitsTheFrameIntoItsParentOnlyWhenItHasOne) {
  OpenGLView view({640, 360});
  view.setRenderSize({1920, 1080});
  view.reshape();  // no parent: the frame stays
  EXPECT_EQ(view.frame(), (RectD{0, 0, 640, 360}));
  FakeParent parent({1000, 1000}, 2.0);
  view.setParent(&parent);
  view.reshape();
  EXPECT_EQ(view.frame(), (RectD{0, 219, 1000, 563}));
  EXPECT_EQ(view.viewportSize(), (SizeD{2000, 1126}));
}

// A controller with a display clock of the test's own: each start ticks once and parks until
// stopped, so that the test sees every stop.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clock = std::make_unique<DisplayClock>();
    time_.install(*clock);
    controller_.setDisplayLink(std::move(clock));
  }
  bool running() const { return controller_.displayLink()->isRunning(); }

  FakeDisplayTime time_;
  OpenGLViewController controller_;
};

TEST_F(ControllerTest, StartAndStopDoNothingBeforeMarkReady) {
  testing::LogCapture log;
  controller_.start();
  EXPECT_FALSE(running());
  controller_.markReady();
  controller_.start();
  EXPECT_TRUE(running());
  time_.waitUntilParked(1);
  controller_.start();  // already running: the same thread goes on
  controller_.stop();
  EXPECT_FALSE(running());
  EXPECT_EQ(time_.stopsSeen(), 1);
  controller_.stop();
  EXPECT_EQ(time_.stopsSeen(), 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST(OpenGLViewController, WithoutADisplayClockStartAndStopSaySoOnceReady) {
  testing::LogCapture log;
  OpenGLViewController controller;
  controller.start();
  controller.stop();
  EXPECT_EQ(log.count("no displayLink ref"), 0u);
  controller.markReady();
  controller.start();
  controller.stop();
  EXPECT_EQ(log.count("no displayLink ref"), 2u);
  // Nothing to draw with: frames and track registration are refused quietly.
  controller.drawForOutputTime(OutputTimeStamp{});
  EXPECT_EQ(controller.getSceneRef(), nullptr);
}

// A new render size reshapes the view, which stops the display clock around the change and starts
// it again; the same size only hands the sizes to the Scene again, with the clock running on.
TEST_F(ControllerTest, SetRenderSizeStopsTheClockOnlyForANewSize) {
  FakeParent parent({1000, 1000}, 1.0);
  controller_.setGLView(std::make_unique<OpenGLView>(SizeD{1000, 1000}));
  controller_.addToView(&parent);
  controller_.markReady();
  controller_.start();
  time_.waitUntilParked(1);

  controller_.setRenderSize({1000, 1000});
  EXPECT_EQ(time_.stopsSeen(), 0);
  EXPECT_TRUE(running());
  EXPECT_EQ(controller_.glView()->frame(), (RectD{0, 0, 1000, 1000}));

  controller_.setRenderSize({1920, 1080});
  EXPECT_EQ(time_.stopsSeen(), 1);
  EXPECT_TRUE(running());
  EXPECT_EQ(controller_.glView()->frame(), (RectD{0, 219, 1000, 563}));
  EXPECT_EQ(controller_.glView()->renderSize(), (SizeD{1920, 1080}));

  // Before markReady the reshape fits the frame and leaves the clock alone.
  OpenGLViewController idle;
  idle.setGLView(std::make_unique<OpenGLView>(SizeD{1000, 1000}));
  idle.addToView(&parent);
  idle.setRenderSize({1080, 1920});
  EXPECT_EQ(idle.glView()->frame(), (RectD{219, 0, 563, 1000}));
}

// ---- The real output window ----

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
  if (!onDisplay) EXPECT_EQ(controller.displayLink()->refreshRate(), 60.0);  // the offscreen driver knows no rate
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
  EXPECT_TRUE(testing::waitUntil([&] { return scene->framesRendered() >= 3 && scene->prevShownTS() > 0; }, 30s));
  // The swap interval is set while the display thread lets go of the window context; the frames
  // go on afterwards.
  controller.setVsyncView(1);
  EXPECT_TRUE(controller.displayLink()->isRunning());
  const uint64_t rendered = scene->framesRendered();
  EXPECT_TRUE(testing::waitUntil([&] { return scene->framesRendered() > rendered; }, 30s));
  controller.stop();
  EXPECT_FALSE(controller.displayLink()->isRunning());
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
