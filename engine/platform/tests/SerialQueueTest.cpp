#include "engine/platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/TestSupport.h"

namespace tolvane {
namespace {

TEST(SerialQueue, RunsItemsInOrderOnItsOwnThread) {
  SerialQueue queue("Test Queue");
  std::vector<int> order;
  std::thread::id runner;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(queue.async([&, i] {
      order.push_back(i);
      runner = std::this_thread::get_id();
    }));
  queue.drain();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(runner, std::this_thread::get_id());
}

TEST(SerialQueue, SyncOnTheSameQueueRunsInline) {
  SerialQueue queue("Test Queue");
  bool inner = false;
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    EXPECT_EQ(SerialQueue::current(), &queue);
    queue.sync([&] { inner = true; });  // would deadlock if it queued
  });
  EXPECT_TRUE(inner);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, CancelledItemsDoNotRun) {
  SerialQueue queue("Test Queue");
  std::atomic<bool> release{false};
  queue.async([&] { testing::waitUntil([&] { return release.load(); }); });
  std::atomic<int> ran{0};
  auto cancelled = std::make_shared<WorkItem>([&] { ran += 1; });
  auto kept = std::make_shared<WorkItem>([&] { ran += 10; });
  queue.async(cancelled);
  queue.async(kept);
  cancelled->cancel();
  release = true;
  queue.drain();
  EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueue, FullQueueRefusesNewItems) {
  SerialQueue queue("Test Queue", 2);
  std::atomic<bool> release{false};
  ASSERT_TRUE(queue.async([&] { testing::waitUntil([&] { return release.load(); }); }));
  ASSERT_TRUE(testing::waitUntil([&] { return queue.pending() == 0; }));
  EXPECT_TRUE(queue.async([] {}));
  EXPECT_TRUE(queue.async([] {}));
  EXPECT_FALSE(queue.async([] {}));
  release = true;
  queue.drain();
}

}  // namespace
}  // namespace tolvane
