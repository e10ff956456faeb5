// The output view: its fit into the window and the viewport it hands the Scene (tables whose
// expected values come from the rule: aspect kept, centred, halves away from zero; viewport =
// frame × backing scale, truncated), and the controller's display clock around geometry changes.

#include "engine/scene/OpenGLView.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/platform/tests/FakeDisplayTime.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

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

TEST(OpenGLView, ViewportOriginIsTheFramesLowerLeftCornerInDrawablePixels) {
  struct Case {
    RectD frame;
    double parentHeight;
    double scale;
    SizeD expected;
  };
  const Case cases[] = {
      {{0, 90, 640, 180}, 360, 1.0, {0, 90}},     // letterboxed: bars above and below
      {{160, 0, 320, 360}, 360, 2.0, {320, 0}},   // pillarboxed on a 2x drawable
      {{0, 0, 640, 359}, 360, 1.0, {0, 1}},       // an odd bar goes below (rows count from the bottom)
      {{10, 20, 100, 100}, 200, 1.5, {15, 120}},  // (200 - 20 - 100) x 1.5
      {{5, 5, 10, 10}, 4, 1.0, {5, 0}},           // a frame taller than its parent: no negative row
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpenGLView::viewportOriginFor(c.frame, c.parentHeight, c.scale), c.expected)
        << c.frame.x << "," << c.frame.y << " in " << c.parentHeight << " @" << c.scale;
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

}  // namespace
}  // namespace tolvane
