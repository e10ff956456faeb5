/*
 * Runs the clock's tick thread. start() and stop() manage one jthread under mutex_, and run() lays
 * ticks on a grid of periods taken from the atomic refresh rate, handing the callback a stamp one
 * period ahead of each tick. The thread works on copies of the callback, time source and sleep
 * taken at start(), so setCallback or setClockForTesting only affect the next start. stop() called
 * from a tick only requests the end; the next start() or the destructor joins that thread.
 */
#include "engine/platform/DisplayClock.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <system_error>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"

namespace tolvane {
namespace {

constexpr double kNsPerSecond = 1e9;

// NaN and both infinities fail isfinite, so 0, -1, NaN and inf are all rejected here.
bool positiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

// The offset of grid point k from the grid's start, in whole nanoseconds.
uint64_t gridOffsetNs(uint64_t k, double periodNs) {
  // Rounds k × period as a whole instead of adding rounded periods, so errors do not build up: at
  // 60 Hz, k = 3 gives llround(3 × 16666666.67) = 50000000, while three rounded periods of
  // 16666667 would give 50000001.
  return static_cast<uint64_t>(std::llround(static_cast<double>(k) * periodNs));
}

// Waits on a local condition variable that nothing notifies, with a predicate that is always
// false, so it returns only when the duration passes or the stop token is requested.
void sleepOnSteadyClock(uint64_t wakeNs, std::stop_token stop) {
  const uint64_t now = clock::nowNs();
  if (wakeNs <= now) return;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, std::chrono::nanoseconds(wakeNs - now), [] { return false; });
}

}  // namespace

double OutputTimeStamp::refreshPeriodNs() const {
  const double scale = static_cast<double>(videoTimeScale);
  const double period = static_cast<double>(videoRefreshPeriod);
  if (positiveFinite(scale) && positiveFinite(rateScalar) && positiveFinite(period)) {
    // Example: scale 1000, period 16, rateScalar 1 gives 1e9 × 16 / 1000 = 16000000 ns.
    const double periodNs = kNsPerSecond * period / (scale * rateScalar);
    // Checked again because finite inputs can still yield infinity, for example with a tiny rate
    // scalar.
    if (positiveFinite(periodNs)) return periodNs;
  }
  return kNsPerSecond / DisplayClock::kDefaultRefreshHz;
}

DisplayClock::DisplayClock() : now_(&clock::nowNs), sleepUntil_(&sleepOnSteadyClock) {}

DisplayClock::~DisplayClock() { stop(); }

double DisplayClock::effectiveRate(double hz) { return positiveFinite(hz) ? hz : kDefaultRefreshHz; }

void DisplayClock::setRefreshRate(double hz) { refreshHz_.store(effectiveRate(hz)); }

double DisplayClock::refreshRate() const { return refreshHz_.load(); }

void DisplayClock::setCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

void DisplayClock::setClockForTesting(NowFn now, SleepUntilFn sleepUntil) {
  std::lock_guard lock(mutex_);
  now_ = now ? std::move(now) : NowFn(&clock::nowNs);
  sleepUntil_ = sleepUntil ? std::move(sleepUntil) : SleepUntilFn(&sleepOnSteadyClock);
}

OutputTimeStamp DisplayClock::timeStampFor(uint64_t hostTimeNs, double refreshHz) {
  OutputTimeStamp stamp;
  stamp.videoTimeScale = 1'000'000'000;
  stamp.videoTime = static_cast<int64_t>(hostTimeNs);
  stamp.hostTimeNs = hostTimeNs;
  stamp.rateScalar = 1.0;
  // 1e9 / 60 = 16666666.67 rounds to 16666667; 144 Hz gives 6944444.
  stamp.videoRefreshPeriod = std::llround(kNsPerSecond / effectiveRate(refreshHz));
  return stamp;
}

bool DisplayClock::start() {
  // Declared outside the lock so that the join below runs without mutex_: a last tick still
  // running may call stop() or isRunning(), which lock it.
  std::jthread finished;
  {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
      if (!thread_.get_stop_token().stop_requested()) return true;  // running
      // A thread cannot join itself, so a restart from its own tick is refused.
      if (thread_.get_id() == std::this_thread::get_id()) {
        logLine("DisplayClock: start() from its own tick after stop(); ignored");
        return false;
      }
      // Stopped from its own callback: the thread is finishing its last tick.
      finished = std::move(thread_);
    }
  }
  // Move-assigning to a joinable jthread requests stop and joins it.
  finished = std::jthread();  // joins
  std::lock_guard lock(mutex_);
  // Another start() may have run between the two locks.
  if (thread_.joinable()) return true;  // another start() won
  try {
    // The copies are taken under the lock.
    thread_ = std::jthread([this, callback = callback_, now = now_, sleepUntil = sleepUntil_](std::stop_token stop) {
      run(stop, callback, now, sleepUntil);
    });
  } catch (const std::system_error& error) {
    LogFormat("DisplayClock: cannot start its thread: %s", error.what());
    return false;
  }
  ::pthread_setname_np(thread_.native_handle(), "DisplayClock");
  return true;
}

void DisplayClock::stop() {
  std::jthread stopping;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // From the clock's own tick: the thread ends after this tick; start() or the destructor
    // joins it.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    // thread_ is left empty, so isRunning() reports false while the tick finishes.
    stopping = std::move(thread_);
  }
  stopping.join();  // waits for the tick in progress
}

bool DisplayClock::isRunning() const {
  std::lock_guard lock(mutex_);
  // A thread stopped from its own tick is still joinable but is no longer running.
  return thread_.joinable() && !thread_.get_stop_token().stop_requested();
}

void DisplayClock::run(std::stop_token stop, const Callback& callback, const NowFn& now,
                       const SleepUntilFn& sleepUntil) {
  double hz = effectiveRate(refreshHz_.load());
  double periodNs = kNsPerSecond / hz;
  // The first tick comes at once, at the grid's start.
  uint64_t gridStartNs = now();
  uint64_t k = 0;
  while (!stop.stop_requested()) {
    uint64_t tickNs = gridStartNs + gridOffsetNs(k, periodNs);
    const double wanted = effectiveRate(refreshHz_.load());
    // Exact comparison holds because effectiveRate returns a valid rate unchanged.
    if (wanted != hz) {
      // A new rate: a new grid from this tick.
      hz = wanted;
      periodNs = kNsPerSecond / hz;
      // The new grid starts at this tick's time on the old grid, so this tick is not moved.
      gridStartNs = tickNs;
      k = 0;
    }
    if (callback) callback(timeStampFor(tickNs + gridOffsetNs(1, periodNs), hz));
    // The next grid point after now: grid points that passed during a long tick are skipped.
    const uint64_t afterTickNs = now();
    ++k;
    // Example at 60 Hz from 0: tick 0's callback takes 40 ms, so point 1 (16.67 ms) has passed and
    // k = floor(40 / 16.67) + 1 = 3, the point at 50 ms; the loop below corrects a k that rounding
    // leaves short.
    if (gridStartNs + gridOffsetNs(k, periodNs) <= afterTickNs)
      k = static_cast<uint64_t>(static_cast<double>(afterTickNs - gridStartNs) / periodNs) + 1;
    while (gridStartNs + gridOffsetNs(k, periodNs) <= afterTickNs) ++k;
    // sleepUntil may return early, so sleeping is repeated until the time source reaches nextNs or
    // stop is requested.
    const uint64_t nextNs = gridStartNs + gridOffsetNs(k, periodNs);
    while (!stop.stop_requested() && now() < nextNs) sleepUntil(nextNs, stop);
  }
}

}  // namespace tolvane
