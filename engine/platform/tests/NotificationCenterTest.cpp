#include "engine/platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

struct FirstNotice {
  static constexpr const char* kName = "FirstNotice";
  int value = 0;
};
struct SecondNotice {
  static constexpr const char* kName = "SecondNotice";
  std::string text;
};

TEST(NotificationCenter, ObserversGetTheNoticesOfTheirTypeOnly) {
  NotificationCenter center;
  std::vector<int> firsts;
  std::vector<std::string> seconds;
  const int a = center.addObserver<FirstNotice>([&](const FirstNotice& n) { firsts.push_back(n.value); });
  const int b = center.addObserver<SecondNotice>([&](const SecondNotice& n) { seconds.push_back(n.text); });
  center.post(FirstNotice{7});
  center.post(SecondNotice{"x"});
  center.post(FirstNotice{8});
  center.removeObserver(a);
  center.post(FirstNotice{9});
  center.removeObserver(b);
  center.removeObserver(b);  // a second removal does nothing
  EXPECT_EQ(firsts, (std::vector<int>{7, 8}));
  EXPECT_EQ(seconds, std::vector<std::string>{"x"});
}

// The owner of an observer goes away right after removing it: removal must not return while a
// delivery to it runs on another thread.
TEST(NotificationCenter, RemovalWaitsForADeliveryUnderWayOnAnotherThread) {
  NotificationCenter center;
  std::atomic<bool> entered{false}, release{false}, removeReturned{false};
  std::atomic<bool> removeReturnedDuringDelivery{false};
  const int token = center.addObserver<FirstNotice>([&](const FirstNotice&) {
    entered = true;
    while (!release.load()) std::this_thread::yield();
    removeReturnedDuringDelivery = removeReturned.load();
  });
  std::thread poster([&] { center.post(FirstNotice{1}); });
  ASSERT_TRUE(testing::waitUntil([&] { return entered.load(); }));
  std::thread remover([&] {
    center.removeObserver(token);
    removeReturned = true;
  });
  // A removal that does not wait returns at once; a waiting one cannot return before release.
  testing::waitUntil([&] { return removeReturned.load(); }, 100ms);
  release = true;
  poster.join();
  remover.join();
  EXPECT_FALSE(removeReturnedDuringDelivery.load());
  EXPECT_TRUE(removeReturned.load());
}

TEST(NotificationCenter, RemovalFromInsideADeliveryDoesNotWaitForItself) {
  NotificationCenter center;
  int selfCalls = 0, otherCalls = 0;
  int self = 0, other = 0;
  // The first observer removes itself and the second one: the second is not called any more,
  // even in the post that is running.
  self = center.addObserver<FirstNotice>([&](const FirstNotice&) {
    ++selfCalls;
    center.removeObserver(self);
    center.removeObserver(other);
  });
  other = center.addObserver<FirstNotice>([&](const FirstNotice&) { ++otherCalls; });
  center.post(FirstNotice{});
  center.post(FirstNotice{});
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(otherCalls, 0);
}

TEST(NotificationCenter, NestedPostsToTheSameObserverCanRemoveIt) {
  NotificationCenter center;
  int calls = 0;
  int token = 0;
  token = center.addObserver<FirstNotice>([&](const FirstNotice& n) {
    ++calls;
    if (n.value > 0) {
      center.post(FirstNotice{n.value - 1});  // the same observer runs twice on this thread
    } else {
      center.removeObserver(token);
    }
  });
  center.post(FirstNotice{2});
  center.post(FirstNotice{2});
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tolvane
