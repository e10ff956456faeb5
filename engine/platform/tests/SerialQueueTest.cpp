#include "engine/platform/SerialQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

TEST(SerialQueue, RunHereIfIdleRunsOnTheCallerOnlyWhenNothingElseRunsOrWaits) {
  SerialQueue queue("Test Queue");
  // Idle: runs at once on this thread, as the queue's work.
  bool ran = false, wasCurrent = false;
  EXPECT_TRUE(queue.runHereIfIdle([&] {
    ran = true;
    wasCurrent = queue.isCurrent();
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(wasCurrent);
  EXPECT_FALSE(queue.isCurrent());

  // Busy: an item runs (held on a gate) and another waits; nothing may overtake them.
  std::mutex m;
  std::condition_variable cv;
  bool started = false, open = false;
  std::vector<int> order;
  queue.async([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    order.push_back(1);
  });
  queue.async([&] { order.push_back(2); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_FALSE(queue.runHereIfIdle([&] { order.push_back(99); }));
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  // Idle again once the queue's thread has let go of its last item.
  EXPECT_TRUE(testing::waitUntil([&] { return queue.runHereIfIdle([&] { order.push_back(3); }); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, ItemsQueuedDuringARunHereWaitForIt) {
  SerialQueue queue("Test Queue");
  std::vector<int> order;
  std::atomic<bool> queued{false};
  EXPECT_TRUE(queue.runHereIfIdle([&] {
    std::thread other([&] {
      queue.async([&] { order.push_back(2); });
      queued = true;
    });
    other.join();
    // The queue's thread must not start the queued item while this one runs.
    std::this_thread::yield();
    order.push_back(1);
  }));
  queue.drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, SyncOnTheSameQueueRunsInline) {
  SerialQueue queue("Test Queue");
  bool inner = false;
  EXPECT_TRUE(queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    EXPECT_EQ(SerialQueue::current(), &queue);
    EXPECT_TRUE(queue.sync([&] { inner = true; }));  // would deadlock if it queued
  }));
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

// A sync whose item the queue drops because it is being destroyed used to wait for ever, and a
// sync refused at once looked like one that had run.
TEST(SerialQueue, SyncOnAStoppingQueueReportsThatItsWorkDidNotRun) {
  auto queue = std::make_unique<SerialQueue>("Test Queue");
  std::atomic<bool> release{false};
  ASSERT_TRUE(queue->async([&] { testing::waitUntil([&] { return release.load(); }); }));
  ASSERT_TRUE(testing::waitUntil([&] { return queue->pending() == 0; }));  // the blocker runs

  struct Outcome {
    std::atomic<bool> returned{false};
    std::atomic<bool> reported{true};
    std::atomic<bool> ran{false};
  };
  auto outcome = std::make_shared<Outcome>();
  SerialQueue* q = queue.get();
  std::thread caller([q, outcome] {
    outcome->reported = q->sync([outcome] { outcome->ran = true; });
    outcome->returned = true;
  });
  ASSERT_TRUE(testing::waitUntil([&] { return queue->pending() == 1; }));  // the sync item waits
  std::thread destroyer([&] { queue.reset(); });  // drops the waiting item, then joins the blocker
  const bool returned = testing::waitUntil([&] { return outcome->returned.load(); });
  release = true;
  destroyer.join();
  if (!returned) {
    caller.detach();  // it would wait for ever
    FAIL() << "sync did not return when its queue stopped";
  }
  caller.join();
  EXPECT_FALSE(outcome->reported.load());
  EXPECT_FALSE(outcome->ran.load());
}

TEST(SerialQueue, ThreadNamesKeepWhatTellsQueuesApart) {
  struct Case {
    const char* name;
    const char* threadName;
  };
  const Case cases[] = {
      {"Handler Queue", "Handler Queue"},
      {"Pipe Send Queue", "Pipe Send Queue"},  // exactly 15 bytes
      {"Pipe Receive Queue", "Pipe Receive Qu"},
      {"HapPreloadQueue-<TextureSourceHAP: 0x5581c0d2e3f0>", "HPQ-581c0d2e3f0"},
      {"HapGeneratorQueue-<TextureSourceHAP: 0x7f00aa>", "HGQ-0x7f00aa"},
      {"AVFPreloadQueue-<TextureSourceAVF: 0x5581c0d2e3f0>", "AVFPQ-1c0d2e3f0"},
      {"NoiseGeneratorQueue-7", "NGQ-7"},
      {"ImageLoadQueue-<?>", "ImageLoadQueue-"},  // no letters or digits in the tail: cut
      {"-leading dash and more words", "-leading dash a"},
  };
  for (const Case& c : cases) {
    const std::string got = SerialQueue::threadNameFor(c.name);
    EXPECT_EQ(got, c.threadName) << c.name;
    EXPECT_LE(got.size(), 15u) << c.name;
  }
}

TEST(SerialQueue, TheThreadsOfTwoSourcesHaveDifferentNames) {
  auto threadName = [](SerialQueue& queue) {
    char name[16] = {};
    EXPECT_TRUE(queue.sync([&] { ::pthread_getname_np(::pthread_self(), name, sizeof name); }));
    return std::string(name);
  };
  SerialQueue a("HapPreloadQueue-<TextureSourceHAP: 0x5581c0d2e3f0>");
  SerialQueue b("HapPreloadQueue-<TextureSourceHAP: 0x5581c0d2f100>");
  EXPECT_EQ(threadName(a), "HPQ-581c0d2e3f0");
  EXPECT_EQ(threadName(b), "HPQ-581c0d2f100");
}

}  // namespace
}  // namespace tolvane
