// Thread weights: set per thread, relative to the process, inherited by the threads made after.

#include "engine/platform/ThreadPriority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

}  // namespace
}  // namespace tolvane
