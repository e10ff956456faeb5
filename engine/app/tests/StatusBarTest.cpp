// The status bar: its sampling on "checkQueue" timed by the main loop's clock, only while shown;
// the strip drawn along the bottom of the drawable while shown and nothing while hidden.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/app/StatusBar.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Readings that move on by one interval at each call: 0.5 s of CPU and 5 MB read per 5 s.
class FakeReadings {
 public:
  std::atomic<int> calls{0};
  ProcessReadings next() {
    const int n = calls++;
    ProcessReadings r;
    r.uptimeSeconds = 100.0 + 5.0 * n;
    r.startSeconds = 90.0;
    r.cpuSeconds = 1.0 + 0.5 * n;
    r.residentBytes = 200'000'000;
    r.diskReadBytes = 10'000'000 + 5'000'000ull * static_cast<uint64_t>(n);
    return r;
  }
};

class StatusBarSampling : public ::testing::Test {
 protected:
  void pump() {
    bar.drainSampling();
    for (int i = 0; i < 3; ++i) {
      loop.after(std::chrono::nanoseconds(0), [this] { loop.quit(0); });  // after the timers due now
      loop.run();
      bar.drainSampling();
    }
  }
  void advance(std::chrono::milliseconds by) {
    clock.advanceMs(static_cast<double>(by.count()));
    loop.clockChanged();
    pump();
  }

  testing::FakeClock clock;
  MainLoop loop;
  NotificationCenter center;
  std::shared_ptr<ResourceTracker> tracker = std::make_shared<ResourceTracker>(center);
  FakeReadings readings;
  StatusBar bar{loop, tracker, [this] { return readings.next(); }};
  std::vector<double> heights;
};

TEST_F(StatusBarSampling, SamplesAtOnceAndEveryFiveSecondsOnlyWhileShown) {
  bar.setHeightHook([this](double h) { heights.push_back(h); });
  pump();
  advance(20s);
  EXPECT_EQ(readings.calls.load(), 0);  // hidden: nothing sampled
  EXPECT_EQ(bar.labels().gpuMem, "N/A");

  center.post(ResourceTrackerNotice{false, "texture", TextureSourceSubType::kImage, 12'340'000});
  bar.setStatusBarShown(true);
  pump();
  EXPECT_EQ(readings.calls.load(), 1);
  StatusLabels labels = bar.labels();
  EXPECT_EQ(labels.gpuMem, "Texmem:12.3Mb");
  EXPECT_EQ(labels.cpu, "CPU:10.0%");  // 1 s of CPU over the 10 s since the start
  EXPECT_EQ(labels.memory, "Mem:200Mb");
  EXPECT_EQ(labels.disk, "Disk:1.0Mb/s");

  advance(4999ms);
  EXPECT_EQ(readings.calls.load(), 1);
  advance(1ms);
  EXPECT_EQ(readings.calls.load(), 2);
  labels = bar.labels();
  EXPECT_EQ(labels.cpu, "CPU:10.0%");
  EXPECT_EQ(labels.disk, "Disk:1.0Mb/s");
  advance(5s);
  EXPECT_EQ(readings.calls.load(), 3);

  bar.setStatusBarShown(false);
  advance(60s);
  EXPECT_EQ(readings.calls.load(), 3);
  // Shown again: a sample at once, then every five seconds.
  bar.setStatusBarShown(true);
  pump();
  EXPECT_EQ(readings.calls.load(), 4);
  advance(5s);
  EXPECT_EQ(readings.calls.load(), 5);
  EXPECT_EQ(heights, (std::vector<double>{StatusBar::kHeightPoints, 0.0, StatusBar::kHeightPoints}));
}

// The strip on a headless context: along the bottom of the drawable in the strip's colour with
// text on it while shown; not a pixel while hidden.
class StatusStripGLTest : public testing::GLTest {};

TEST_F(StatusStripGLTest, DrawsTheStripAlongTheBottomOnlyWhileShown) {
  testing::FakeClock clock;
  MainLoop loop;
  NotificationCenter center;
  FakeReadings readings;
  StatusBar bar(loop, std::make_shared<ResourceTracker>(center), [&] { return readings.next(); });
  constexpr int kW = 640;
  constexpr int kH = 382;
  const int stripPixels = static_cast<int>(StatusBar::kHeightPoints);
  bar.setWindowSize({kW, kH}, {kW, kH});
  bar.setStatusText("llvmpipe (LLVM 15.0.6, 256 bits)");
  bar.setResolutionText("640x360");

  GLuint texture = 0;
  GLuint fbo = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  // Rows from the bottom: how many pixels of each are the strip's colour, and how many are text.
  struct Counts {
    size_t stripRowsPixels = 0;
    size_t stripTextPixels = 0;
    size_t aboveLitPixels = 0;
  };
  auto count = [&] {
    glFinish();
    const std::vector<uint8_t> pixels = testing::readTexture(texture);
    Counts c;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint8_t* p = &pixels[(static_cast<size_t>(y) * kW + static_cast<size_t>(x)) * 4];
        const bool background = p[0] == StatusBar::kBackground[0] && p[1] == StatusBar::kBackground[1] &&
                                p[2] == StatusBar::kBackground[2];
        const bool lit = (p[0] | p[1] | p[2]) != 0;
        if (y < stripPixels) {
          c.stripRowsPixels += background ? 1 : 0;
          c.stripTextPixels += lit && !background ? 1 : 0;
        } else {
          c.aboveLitPixels += lit ? 1 : 0;
        }
      }
    }
    return c;
  };
  glViewport(0, 0, kW, kH);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);

  bar.draw();
  Counts hidden = count();
  EXPECT_EQ(hidden.stripRowsPixels + hidden.stripTextPixels + hidden.aboveLitPixels, 0u);
  EXPECT_EQ(bar.stripsDrawn(), 0u);

  bar.setStatusBarShown(true);
  bar.drainSampling();
  loop.post([&] { loop.quit(0); });
  loop.run();
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  bar.draw();
  Counts shown = count();
  // Most of the strip is its background; the labels are drawn on it; nothing above it.
  EXPECT_GT(shown.stripRowsPixels, static_cast<size_t>(kW * stripPixels) / 2);
  EXPECT_GT(shown.stripTextPixels, 500u);
  EXPECT_EQ(shown.aboveLitPixels, 0u);
  EXPECT_EQ(bar.stripsDrawn(), 1u);
  // The texts are drawn anew only when one of them changes; each frame copies the strip.
  const uint64_t renders = bar.stripRenders();
  glClear(GL_COLOR_BUFFER_BIT);
  bar.draw();
  EXPECT_EQ(bar.stripRenders(), renders);
  EXPECT_EQ(count().stripRowsPixels, shown.stripRowsPixels);
  bar.setResolutionText("1920x1080");
  bar.draw();
  EXPECT_EQ(bar.stripRenders(), renders + 1);
  EXPECT_EQ(bar.stripsDrawn(), 3u);

  bar.setStatusBarShown(false);
  glClear(GL_COLOR_BUFFER_BIT);
  bar.draw();
  hidden = count();
  EXPECT_EQ(hidden.stripRowsPixels + hidden.stripTextPixels, 0u);

  bar.releaseGL();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &texture);
}

}  // namespace
}  // namespace tolvane
