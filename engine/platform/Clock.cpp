#include "engine/platform/Clock.h"

#include <time.h>

#include <atomic>

namespace tolvane::clock {
namespace {
std::function<uint64_t()>* testSource = nullptr;
std::atomic<bool> hasTestSource{false};
}  // namespace

uint64_t systemNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t nowNs() {
  if (hasTestSource.load(std::memory_order_acquire)) return (*testSource)();
  return systemNowNs();
}

void setSourceForTesting(std::function<uint64_t()> source) {
  if (source) {
    delete testSource;
    testSource = new std::function<uint64_t()>(std::move(source));
    hasTestSource.store(true, std::memory_order_release);
  } else {
    hasTestSource.store(false, std::memory_order_release);
  }
}

}  // namespace tolvane::clock
