#include "engine/platform/Clock.h"

#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvane::clock {
namespace {
// The test source, read without a lock. A replaced source is kept (not deleted) so that a thread
// still calling it is never left calling a destroyed function; tests set only a few.
std::atomic<std::function<uint64_t()>*> testSource{nullptr};
std::mutex replacedMutex;
std::vector<std::unique_ptr<std::function<uint64_t()>>> replaced;
}  // namespace

uint64_t systemNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t nowNs() {
  if (auto* source = testSource.load(std::memory_order_acquire)) return (*source)();
  return systemNowNs();
}

void setSourceForTesting(std::function<uint64_t()> source) {
  std::lock_guard lock(replacedMutex);
  std::unique_ptr<std::function<uint64_t()>> next;
  if (source) next = std::make_unique<std::function<uint64_t()>>(std::move(source));
  testSource.store(next.get(), std::memory_order_release);
  if (next) replaced.push_back(std::move(next));
}

}  // namespace tolvane::clock
