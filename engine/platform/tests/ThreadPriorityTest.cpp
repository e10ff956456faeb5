// Thread weights: set per thread, relative to the process, inherited by the threads made after;
// the host link's threads also ask for the shortest scheduler slice, so that a woken one takes the
// core from a render or decoder thread at once instead of after that thread's slice.

#include "engine/platform/ThreadPriority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace tolvane {
namespace {

int processNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())); }

TEST(ThreadPriority, ADecoderThreadRunsBelowTheProcessAndPassesItOnToItsThreads) {
  const int base = processNice();
  int own = 0;
  int child = 0;
  bool set = false;
  std::thread([&] {
    set = setCurrentThreadPriority(ThreadPriority::kDecode);
    own = currentThreadNice();
    std::thread([&] { child = currentThreadNice(); }).join();
  }).join();
  EXPECT_TRUE(set);
  EXPECT_EQ(own, std::min(base + 5, 19));
  EXPECT_EQ(child, own);
  EXPECT_EQ(processNice(), base);  // only that thread changed
}

TEST(ThreadPriority, AHostLinkThreadRunsAboveTheProcessWherePermitted) {
  const int base = processNice();
  int own = 0;
  bool set = false;
  std::thread([&] {
    set = setCurrentThreadPriority(ThreadPriority::kHostLink);
    own = currentThreadNice();
  }).join();
  // Without the right to raise it the thread keeps the process's weight.
  EXPECT_EQ(own, set ? std::max(base - 10, -20) : base);
}

TEST(ThreadPriority, AHostLinkThreadAsksForTheShortestSliceKeepingItsWeightADecoderKeepsTheKernels) {
  const int base = processNice();
  struct Case {
    ThreadPriority priority;
    int niceDelta;
    bool shortSlice;
  };
  for (const Case c : {Case{ThreadPriority::kHostLink, -10, true}, Case{ThreadPriority::kDecode, 5, false}}) {
    uint64_t before = 0;
    uint64_t after = 0;
    int nice = 0;
    bool set = false;
    std::thread([&] {
      before = currentThreadSliceNs();
      set = setCurrentThreadPriority(c.priority);
      after = currentThreadSliceNs();
      nice = currentThreadNice();
    }).join();
    if (before == 0) GTEST_SKIP() << "this kernel reports no scheduler slices (Linux before 6.12)";
    EXPECT_EQ(after, c.shortSlice ? 100'000u : before) << "niceDelta " << c.niceDelta;
    // Asking for the slice restates the weight the thread has: a raise stays, a refused one stays off.
    EXPECT_EQ(nice, set ? std::clamp(base + c.niceDelta, -20, 19) : base) << "niceDelta " << c.niceDelta;
  }
}

}  // namespace
}  // namespace tolvane
