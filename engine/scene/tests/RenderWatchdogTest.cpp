// The render watchdog under the test's clock (no thread, no GL): a frame that runs over its bound
// is logged once with what the render queue was drawing, and its end once with its length.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/scene/RenderWatchdog.h"

namespace tolvane {
namespace {

// Nanoseconds in one millisecond; the watchdog's clock and its bounds are counted in nanoseconds.
constexpr uint64_t kMs = 1'000'000;

class RenderWatchdogTest : public ::testing::Test {
 protected:
  // Options for a watchdog without its own thread, whose clock reads the fixture's now_ and whose
  // log lines land in lines_. Each test moves time by adding to now_ and calls check() itself.
  RenderWatchdog::Options options() {
    RenderWatchdog::Options o;
    o.startThread = false;
    o.nowNs = [this] { return now_; };
    o.log = [this](std::string_view line) { lines_.emplace_back(line); };
    return o;
  }
  // Starts well above zero, so a frame that begins at this time has a nonzero start.
  uint64_t now_ = 5'000 * kMs;
  std::vector<std::string> lines_;
};

TEST_F(RenderWatchdogTest, AFrameOverTheBoundIsLoggedOnceWithItsPlaceAndItsEndWithItsLength) {
  RenderWatchdog watchdog(options());
  watchdog.frameBegins();
  watchdog.setPlace("the master chain, effect 3 of 8 (key \"isf\", type 35)");
  now_ += 999 * kMs;
  watchdog.check();
  EXPECT_TRUE(lines_.empty()) << "not late yet";
  now_ += 1 * kMs;
  // Exactly 1000 ms after the frame began; the first line reads "1.0 s", so the line is written
  // here and not at the 1500 ms check below.
  watchdog.check();
  now_ += 500 * kMs;
  watchdog.check();
  ASSERT_EQ(lines_.size(), 1u) << "one line when it becomes late";
  EXPECT_EQ(lines_[0], "render: frame late: running for 1.0 s, inside the master chain, effect 3 of 8 (key \"isf\", "
                       "type 35)");
  // 1000 + 500 + 1700 = 3200 ms since frameBegins, which the end line reports as "3.2 s".
  now_ += 1'700 * kMs;
  watchdog.frameEnds();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "render: late frame finished after 3.2 s");
  watchdog.check();
  EXPECT_EQ(lines_.size(), 2u) << "no frame runs";
}

TEST_F(RenderWatchdogTest, FramesInTimeSayNothingAndEachFrameStartsWithoutAPlace) {
  RenderWatchdog watchdog(options());
  for (int frame = 0; frame < 5; ++frame) {
    watchdog.frameBegins();
    watchdog.setPlace("the chain of device 2, effect 1 of 1");
    // At 900 ms each frame stays under the bound, so five frames write no line.
    now_ += 900 * kMs;
    watchdog.check();
    watchdog.frameEnds();
  }
  EXPECT_TRUE(lines_.empty());
  // No setPlace for this frame: the place from the earlier frames is not carried over, and the
  // default place text is logged instead.
  watchdog.frameBegins();
  now_ += 2'000 * kMs;
  watchdog.check();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "render: frame late: running for 2.0 s, inside the frame outside the effect chains");
}

TEST_F(RenderWatchdogTest, ALongPlaceIsCut) {
  RenderWatchdog watchdog(options());
  watchdog.frameBegins();
  // 500 bytes of place text; the logged line keeps only kPlaceBytes of it after the fixed prefix.
  watchdog.setPlace(std::string(500, 'x'));
  now_ += 1'500 * kMs;
  watchdog.check();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].size(), std::string("render: frame late: running for 1.5 s, inside ").size() +
                                  RenderWatchdog::kPlaceBytes);
}

// With its own thread and the real clock: a frame held past a short bound is noticed without
// anyone calling check().
TEST(RenderWatchdogThread, TheThreadNoticesALateFrame) {
  std::mutex mutex;
  std::vector<std::string> lines;
  RenderWatchdog::Options o;
  // A 20 ms bound, checked every 5 ms. startThread is left at its default here, unlike in the
  // fixture's options().
  o.lateAfterNs = 20 * kMs;
  o.checkIntervalNs = 5 * kMs;
  // The log runs on the watchdog's thread while the test thread reads lines, so both sides take
  // the mutex.
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  RenderWatchdog watchdog(o);
  watchdog.frameBegins();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a failure guard
  for (;;) {
    {
      std::lock_guard lock(mutex);
      // Stops polling once the late line arrives or the 60 s guard passes; if the guard ends it,
      // the size check below fails.
      if (!lines.empty() || std::chrono::steady_clock::now() > end) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Ending the late frame writes the second line.
  watchdog.frameEnds();
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("render: frame late: running for "));
  EXPECT_TRUE(lines[1].starts_with("render: late frame finished after "));
}

}  // namespace
}  // namespace tolvane
