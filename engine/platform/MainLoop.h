#pragma once
// The main-thread event loop: posted work and timers, run by whichever thread calls run()
// (the program's main thread; a test's own thread in tests).
//
// Timers run on the engine clock (clock::nowNs), so a test that replaces the clock drives them:
// it moves its clock and calls clockChanged(), and every timer due by then runs, in time order,
// without the test waiting on wall time.

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tolvane {

class MainLoop {
 public:
  using TimerId = uint64_t;

  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues fn to run on the loop's thread. Callable from any thread.
  void post(std::function<void()> fn);
  // Runs fn on the loop's thread once the engine clock has moved on by delay; returns an id for
  // cancelTimer. Callable from any thread.
  TimerId after(std::chrono::nanoseconds delay, std::function<void()> fn);
  void cancelTimer(TimerId id);
  // Tells the loop that the engine clock was moved (tests with their own clock source): it looks
  // at its timers again at once. Callable from any thread.
  void clockChanged();
  // Timers waiting to run (tests).
  size_t pendingTimers() const;

  // Runs posted work and timers until quit(); returns quit's code.
  int run();
  // Ends run() after the work item running now; a quit before run() makes the next run()
  // return at once. Callable from any thread.
  void quit(int code);
  bool isCurrent() const;

 private:
  struct Timer {
    TimerId id;
    std::function<void()> fn;
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  std::multimap<uint64_t, Timer> timers_;  // by due time, engine-clock nanoseconds
  TimerId nextTimer_ = 1;
  bool quitting_ = false;
  int exitCode_ = 0;
  std::thread::id runner_;
};

}  // namespace tolvane
