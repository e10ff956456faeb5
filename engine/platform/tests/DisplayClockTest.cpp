#include "engine/platform/DisplayClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/platform/tests/FakeDisplayTime.h"

namespace tolvane {
namespace {

using testing::FakeDisplayTime;

class StampLog {
 public:
  void add(const OutputTimeStamp& stamp) {
    std::lock_guard lock(mutex_);
    stamps_.push_back(stamp);
  }
  std::vector<uint64_t> hostTimes() const {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> times;
    for (const auto& s : stamps_) times.push_back(s.hostTimeNs);
    return times;
  }
  std::vector<int64_t> periods() const {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> periods;
    for (const auto& s : stamps_) periods.push_back(s.videoRefreshPeriod);
    return periods;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return stamps_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<OutputTimeStamp> stamps_;
};

// At 60 Hz the period is 1e9 / 60 = 16,666,666.67 ns: tick k lies at start + k × that (rounded to
// whole ns), and each stamp is one period (16,666,667 ns) after its tick.
TEST(DisplayClock, TicksOnTheRefreshGridAndStampsTheNextRefresh) {
  DisplayClock clock;
  FakeDisplayTime time(1'000, 3);
  time.install(clock);
  StampLog log;
  clock.setCallback([&](const OutputTimeStamp& s) { log.add(s); });
  ASSERT_TRUE(clock.start());
  EXPECT_TRUE(clock.isRunning());
  time.waitUntilParked();
  clock.stop();
  EXPECT_FALSE(clock.isRunning());
  EXPECT_EQ(log.hostTimes(), (std::vector<uint64_t>{16'667'667, 33'334'334, 50'001'000, 66'667'667}));
  EXPECT_EQ(log.periods(), (std::vector<int64_t>{16'666'667, 16'666'667, 16'666'667, 16'666'667}));
}

// A tick that takes 2.5 periods: the grid points it overran are skipped, the next tick comes at
// the first grid point after it ended (4 periods from the start), not three ticks in a row.
TEST(DisplayClock, ALongTickSkipsTheRefreshesItMissed) {
  DisplayClock clock;
  clock.setRefreshRate(50.0);  // 20,000,000 ns
  FakeDisplayTime time(0, 2);
  time.install(clock);
  StampLog log;
  clock.setCallback([&](const OutputTimeStamp& s) {
    log.add(s);
    if (log.size() == 2) time.advance(50'000'000);
  });
  ASSERT_TRUE(clock.start());
  time.waitUntilParked();
  clock.stop();
  EXPECT_EQ(log.hostTimes(), (std::vector<uint64_t>{20'000'000, 40'000'000, 100'000'000}));
}

// A new rate takes effect at the next tick, which starts a new grid at its own time.
TEST(DisplayClock, ANewRateStartsANewGridAtTheNextTick) {
  DisplayClock clock;
  FakeDisplayTime time(0, 3);
  time.install(clock);
  StampLog log;
  clock.setCallback([&](const OutputTimeStamp& s) {
    log.add(s);
    if (log.size() == 2) clock.setRefreshRate(50.0);
  });
  ASSERT_TRUE(clock.start());
  time.waitUntilParked();
  clock.stop();
  // Ticks at 0 and 16,666,667 (60 Hz); the third on the old grid at 33,333,333, stamped one 50 Hz
  // period later; the fourth 20 ms after the third.
  EXPECT_EQ(log.hostTimes(), (std::vector<uint64_t>{16'666'667, 33'333'334, 53'333'333, 73'333'333}));
  EXPECT_EQ(log.periods(), (std::vector<int64_t>{16'666'667, 16'666'667, 20'000'000, 20'000'000}));
}

// stop() called while a tick runs returns only after that tick has finished, and nothing ticks
// afterwards.
TEST(DisplayClock, StopWaitsForTheTickInProgress) {
  DisplayClock clock;
  FakeDisplayTime time(0, 100);
  time.install(clock);
  std::mutex mutex;
  std::condition_variable changed;
  bool inSecondTick = false;
  bool secondTickFinished = false;
  int ticks = 0;
  clock.setCallback([&](const OutputTimeStamp&) {
    {
      std::lock_guard lock(mutex);
      if (++ticks != 2) return;
      inSecondTick = true;
    }
    changed.notify_all();
    // The tick does not end before stop() has been called.
    while (clock.isRunning()) std::this_thread::yield();
    std::lock_guard lock(mutex);
    secondTickFinished = true;
  });
  ASSERT_TRUE(clock.start());
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inSecondTick; });
  }
  clock.stop();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(secondTickFinished);
  EXPECT_EQ(ticks, 2);
}

TEST(DisplayClock, StartsAgainAfterStopAndStopFromItsOwnTickEndsIt) {
  DisplayClock clock;
  FakeDisplayTime time(0, 1000);
  time.install(clock);
  std::mutex mutex;
  std::condition_variable changed;
  int ticks = 0;
  clock.setCallback([&](const OutputTimeStamp&) {
    clock.stop();  // the clock's own thread: ends after this tick
    {
      std::lock_guard lock(mutex);
      ++ticks;
    }
    changed.notify_all();
  });
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(clock.start());
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ticks == round; });
  }
  clock.stop();
  EXPECT_FALSE(clock.isRunning());
  EXPECT_EQ(ticks, 2);
}

TEST(DisplayClock, AnUnknownRateMeans60Hz) {
  DisplayClock clock;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double hz : {0.0, -30.0, nan, std::numeric_limits<double>::infinity()}) {
    clock.setRefreshRate(hz);
    EXPECT_EQ(clock.refreshRate(), 60.0) << hz;
    EXPECT_EQ(DisplayClock::timeStampFor(0, hz).videoRefreshPeriod, 16'666'667) << hz;
  }
  clock.setRefreshRate(144.0);
  EXPECT_EQ(clock.refreshRate(), 144.0);
  EXPECT_EQ(DisplayClock::timeStampFor(5, 144.0).videoRefreshPeriod, 6'944'444);
  EXPECT_EQ(DisplayClock::timeStampFor(5, 144.0).hostTimeNs, 5u);
}

// period ns = 1e9 × period / (time scale × rate scalar); a stamp that would divide by zero or by a
// negative rate gives the 60 Hz period instead.
TEST(OutputTimeStamp, RefreshPeriodFromTheStampsFields) {
  struct Case {
    int32_t timeScale;
    double rateScalar;
    int64_t period;
    double expectedNs;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1'000'000'000, 1.0, 16'666'667, 16'666'667.0},
      {1'000'000'000, 0.5, 16'666'667, 33'333'334.0},
      {600, 1.0, 12, 20'000'000.0},        // 50 Hz in a 600 time scale
      {90'000, 1.001, 1'500, 1e9 * 1'500 / (90'000 * 1.001)},
      {0, 1.0, 16'666'667, 1e9 / 60},
      {1'000'000'000, 0.0, 16'666'667, 1e9 / 60},
      {1'000'000'000, -1.0, 16'666'667, 1e9 / 60},
      {1'000'000'000, nan, 16'666'667, 1e9 / 60},
      {1'000'000'000, 1.0, 0, 1e9 / 60},
      {-600, 1.0, 10, 1e9 / 60},
  };
  for (const Case& c : cases) {
    OutputTimeStamp stamp;
    stamp.videoTimeScale = c.timeScale;
    stamp.rateScalar = c.rateScalar;
    stamp.videoRefreshPeriod = c.period;
    EXPECT_NEAR(stamp.refreshPeriodNs(), c.expectedNs, 1e-3) << c.timeScale << " " << c.rateScalar << " " << c.period;
  }
}

}  // namespace
}  // namespace tolvane
