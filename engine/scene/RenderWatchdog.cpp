/*
 * Notices a render frame that runs past a bound and writes one log line when it becomes late and
 * one when it ends. The render queue brackets each frame with frameBegins and frameEnds and
 * reports its place. check() compares the clock with the frame's start. Under mutex_,
 * frameStartNs_ (0 meaning no frame), reportedLate_ and place_ are shared between the render queue
 * and the watcher thread.
 */
#include "engine/scene/RenderWatchdog.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"

namespace tolvane {

RenderWatchdog::RenderWatchdog(Options options) : options_(std::move(options)) {
  // Defaults are filled in before the thread starts, so run() never sees an empty clock or log.
  if (!options_.nowNs) options_.nowNs = [] { return clock::systemNowNs(); };
  if (!options_.log) options_.log = [](std::string_view line) { logLine(line); };
  if (options_.startThread) thread_ = std::thread([this] { run(); });
}

RenderWatchdog::~RenderWatchdog() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the waiting predicate sees it; notify_all then ends the wait at once
    // rather than after an interval.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RenderWatchdog::frameBegins() {
  const uint64_t now = options_.nowNs();
  std::lock_guard lock(mutex_);
  // Clamped to at least 1 because 0 means no frame; a clock reading 0 would otherwise make the
  // frame invisible to check().
  frameStartNs_ = std::max<uint64_t>(now, 1);
  reportedLate_ = false;
  place_[0] = '\0';
}

void RenderWatchdog::frameEnds() {
  const uint64_t now = options_.nowNs();
  uint64_t start = 0;
  bool late = false;
  {
    std::lock_guard lock(mutex_);
    start = frameStartNs_;
    late = reportedLate_;
    frameStartNs_ = 0;
    reportedLate_ = false;
  }
  // Logged outside the lock so a slow log never holds up the watcher.
  if (late)
    options_.log(stringFormat("render: late frame finished after %.1f s",
                              static_cast<double>(now > start ? now - start : 0) * 1e-9));
}

void RenderWatchdog::setPlace(std::string_view place) {
  const size_t n = std::min(place.size(), kPlaceBytes);
  std::lock_guard lock(mutex_);
  if (n > 0) std::memcpy(place_.data(), place.data(), n);
  // place_ has kPlaceBytes + 1 slots, so the terminator fits even when the place is cut, for
  // example 200 bytes copied as 120.
  place_[n] = '\0';
}

uint64_t RenderWatchdog::frameRunningNs() {
  const uint64_t now = options_.nowNs();
  std::lock_guard lock(mutex_);
  return frameStartNs_ != 0 && now > frameStartNs_ ? now - frameStartNs_ : 0;
}

void RenderWatchdog::check() {
  const uint64_t now = options_.nowNs();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    // Example: start 5e9, lateAfterNs 1e9, now 6.2e9 logs "running for 1.2 s"; reportedLate_ keeps
    // it to one line per frame.
    if (frameStartNs_ == 0 || reportedLate_ || now < frameStartNs_ + options_.lateAfterNs) return;
    reportedLate_ = true;
    line = stringFormat("render: frame late: running for %.1f s, inside %s",
                        static_cast<double>(now - frameStartNs_) * 1e-9,
                        place_[0] != '\0' ? place_.data() : "the frame outside the effect chains");
  }
  options_.log(line);
}

void RenderWatchdog::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::nanoseconds(options_.checkIntervalNs), [this] { return stopping_; });
    if (stopping_) break;
    // check() takes mutex_ itself, and std::mutex is not recursive, so the lock is dropped around
    // it.
    lock.unlock();
    check();
    lock.lock();
  }
}

}  // namespace tolvane
