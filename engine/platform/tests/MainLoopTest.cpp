#include "engine/platform/MainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Timers run on the engine clock: the test moves the clock, no one waits on wall time.
TEST(MainLoop, TimersFireInTimeOrderOnTheEngineClockAndPostedWorkRunsFirst) {
  testing::FakeClock clock;
  MainLoop loop;
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](const char* what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
  };
  auto recorded = [&] {
    std::lock_guard lock(mutex);
    return order;
  };
  loop.after(30ms, [&] { record("late"); loop.quit(7); });
  loop.after(10ms, [&] { record("early"); });
  auto cancelled = loop.after(5ms, [&] { record("cancelled"); });
  loop.cancelTimer(cancelled);
  loop.post([&] { record("posted"); EXPECT_TRUE(loop.isCurrent()); });
  int code = -1;
  std::thread runner([&] { code = loop.run(); });

  ASSERT_TRUE(testing::waitUntil([&] { return recorded().size() == 1; }));
  clock.advanceMs(9.999);  // nothing is due yet
  loop.clockChanged();
  clock.advanceMs(0.001);
  loop.clockChanged();
  ASSERT_TRUE(testing::waitUntil([&] { return recorded().size() == 2; }));
  EXPECT_EQ(loop.pendingTimers(), 1u);
  clock.advanceMs(20);
  loop.clockChanged();
  runner.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"posted", "early", "late"}));
}

TEST(MainLoop, ATimerIsDueWhenItsDelayHasPassedOnTheEngineClock) {
  testing::FakeClock clock;
  MainLoop loop;
  std::atomic<bool> fired{false};
  loop.after(1h, [&] { fired = true; });  // an hour: only a loop on the engine clock fires it here
  std::thread runner([&] { loop.run(); });
  clock.advanceMs(3'599'999);
  loop.clockChanged();
  // Work posted after the clock moved runs after the loop looked at its timers.
  std::atomic<bool> looked{false};
  loop.post([&] { looked = true; });
  ASSERT_TRUE(testing::waitUntil([&] { return looked.load(); }));
  EXPECT_FALSE(fired.load());
  clock.advanceMs(1);
  loop.clockChanged();
  ASSERT_TRUE(testing::waitUntil([&] { return fired.load(); }));
  loop.quit(0);
  runner.join();
}

TEST(MainLoop, QuitBeforeRunIsNotLost) {
  MainLoop loop;
  loop.quit(5);
  EXPECT_EQ(loop.run(), 5);
  // And the loop can run again afterwards.
  loop.post([&] { loop.quit(6); });
  EXPECT_EQ(loop.run(), 6);
}

TEST(MainLoop, QuitFromAnotherThread) {
  MainLoop loop;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    loop.quit(3);
  });
  EXPECT_EQ(loop.run(), 3);
  t.join();
}

}  // namespace
}  // namespace tolvane
