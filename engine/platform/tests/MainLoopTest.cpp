#include "engine/platform/MainLoop.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, TimersFireInTimeOrderAndPostedWorkRunsFirst) {
  MainLoop loop;
  std::vector<std::string> order;
  loop.after(30ms, [&] { order.push_back("late"); loop.quit(7); });
  loop.after(10ms, [&] { order.push_back("early"); });
  auto cancelled = loop.after(5ms, [&] { order.push_back("cancelled"); });
  loop.cancelTimer(cancelled);
  loop.post([&] { order.push_back("posted"); EXPECT_TRUE(loop.isCurrent()); });
  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "early", "late"}));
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
