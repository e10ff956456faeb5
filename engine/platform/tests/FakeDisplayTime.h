#pragma once
// A clock and a sleep for DisplayClock tests: sleeping moves the time straight to the wake time,
// so ticks follow each other without wall time. After `sleepsAllowed` sleeps the next sleep
// parks until the clock is stopped; the test can wait until the clock thread is parked and count
// how often a stop woke it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "engine/platform/DisplayClock.h"

namespace tolvane::testing {

class FakeDisplayTime {
 public:
  explicit FakeDisplayTime(uint64_t startNs = 0, int sleepsAllowed = 0) : nowNs_(startNs), sleepsLeft_(sleepsAllowed) {}

  void install(DisplayClock& clock) {
    clock.setClockForTesting([this] { return now(); },
                             [this](uint64_t wakeNs, std::stop_token stop) { sleepUntil(wakeNs, stop); });
  }
  uint64_t now() const {
    std::lock_guard lock(mutex_);
    return nowNs_;
  }
  void advance(uint64_t ns) {
    std::lock_guard lock(mutex_);
    nowNs_ += ns;
  }
  // Waits until the clock thread has parked `count` times in all (each start parks once).
  void waitUntilParked(int count = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return parks_ >= count; });
  }
  // How many parked sleeps a stop() ended.
  int stopsSeen() const {
    std::lock_guard lock(mutex_);
    return stopsSeen_;
  }

 private:
  void sleepUntil(uint64_t wakeNs, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (sleepsLeft_ > 0) {
      --sleepsLeft_;
      if (wakeNs > nowNs_) nowNs_ = wakeNs;
      return;
    }
    ++parks_;
    changed_.notify_all();
    changed_.wait(lock, stop, [] { return false; });
    ++stopsSeen_;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  uint64_t nowNs_;
  int sleepsLeft_;
  int parks_ = 0;
  int stopsSeen_ = 0;
};

}  // namespace tolvane::testing
