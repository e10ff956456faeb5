// Helper programs started and watched by the engine: their output line by line under deadlines,
// their end (exit status or signal), a kill from another thread while a line is awaited, the
// environment and the signal mask they start with. The children are small shell commands.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "engine/platform/ChildProcess.h"

namespace tolvane {
namespace {

using Read = ChildProcess::Read;
using namespace std::chrono_literals;

// A failure guard: long enough for a loaded machine, never expected to run out.
constexpr auto kGuard = 60s;

std::unique_ptr<ChildProcess> shell(const std::string& command, const ChildProcess::Environment& environment = {}) {
  std::string error;
  auto child = ChildProcess::start("/bin/sh", {"-c", command}, environment, error);
  EXPECT_TRUE(child) << error;
  return child;
}

ChildProcess::Clock::time_point in(std::chrono::milliseconds wait) { return ChildProcess::Clock::now() + wait; }

TEST(ChildProcess, LinesInOrderThenTheEndAndTheStatus) {
  auto child = shell("printf 'one\\ntwo\\n'; printf 'last without newline'; exit 3");
  ASSERT_TRUE(child);
  std::string line;
  for (const char* want : {"one", "two", "last without newline"}) {
    ASSERT_EQ(child->readLine(in(kGuard), line), Read::kLine);
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(child->readLine(in(kGuard), line), Read::kEnded);
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(child->wait(), 3);
}

TEST(ChildProcess, ADeadlineWithoutALineTimesOutAndAKillEndsTheChild) {
  auto child = shell("echo ready; exec sleep 600");
  ASSERT_TRUE(child);
  std::string line;
  ASSERT_EQ(child->readLine(in(kGuard), line), Read::kLine);
  EXPECT_EQ(child->readLine(in(50ms), line), Read::kTimedOut);
  EXPECT_EQ(child->readLine(ChildProcess::Clock::now() - 1s, line), Read::kTimedOut);
  // A kill from another thread while this one waits for a line.
  std::thread killer([&] {
    std::this_thread::sleep_for(20ms);
    child->kill();
  });
  EXPECT_EQ(child->readLine(in(kGuard), line), Read::kEnded);
  killer.join();
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  child->kill();  // once reaped, nothing is signalled
}

TEST(ChildProcess, TheEnvironmentAndTheSignalsTheChildStartsWith) {
  // The engine blocks its stop signals in every thread; a child must not inherit that.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  auto child = shell("echo \"$TOLVANE_CHILD_TEST $HOME\"; kill -TERM $$; exec sleep 600",
                     {{"TOLVANE_CHILD_TEST", "set here"}, {"HOME", "/nowhere"}});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(child);
  std::string line;
  ASSERT_EQ(child->readLine(in(kGuard), line), Read::kLine);
  EXPECT_EQ(line, "set here /nowhere");
  EXPECT_EQ(child->readLine(in(kGuard), line), Read::kEnded);
  EXPECT_EQ(child->wait(), 128 + SIGTERM);
}

TEST(ChildProcess, AnEndlessLineIsCutAndAMissingProgramIsRefused) {
  auto child = shell("head -c 10000 /dev/zero | tr '\\0' 'x'; echo; echo after");
  ASSERT_TRUE(child);
  std::string line;
  ASSERT_EQ(child->readLine(in(kGuard), line), Read::kLine);
  EXPECT_EQ(line, std::string(ChildProcess::kMaxLineBytes, 'x'));
  // The rest of the cut line is dropped; the next line arrives whole.
  ASSERT_EQ(child->readLine(in(kGuard), line), Read::kLine);
  EXPECT_EQ(line, "after");
  EXPECT_EQ(child->readLine(in(kGuard), line), Read::kEnded);

  std::string error;
  EXPECT_FALSE(ChildProcess::start("/nonexistent/program", {}, {}, error));
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
