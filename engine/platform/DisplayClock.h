#pragma once
// The display clock: a thread that ticks once per display refresh and hands each tick the time
// at which the coming frame will be shown. It stands in for a display link; every frame of the
// engine starts at one of its ticks.
//
// Ticks lie on a grid of refresh periods that starts when the clock starts: the first tick comes
// at once, tick k at start + k × period. Each tick's time stamp carries hostTimeNs = the tick's
// grid time + one period: the refresh after the tick, when a frame drawn and swapped now (swap
// interval 1) reaches the screen. A tick that runs longer than a period skips the grid points it
// missed (as a display link skips refreshes it missed); ticks never queue up. A new refresh rate
// starts a new grid at the next tick.
//
// Threads: start() and stop() on any one thread (the main thread in the engine); the callback
// runs on the clock's own thread ("DisplayClock"), one tick at a time. stop() waits for a tick in
// progress to finish, and no tick starts after it returns. Called from the callback itself, stop()
// only asks the thread to end after this tick (it cannot wait for itself). The clock and the
// sleep are injectable so that tests drive ticks without wall time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvane {

// One refresh of the display: the fields a display link hands its callback.
struct OutputTimeStamp {
  int32_t videoTimeScale = 1'000'000'000;  // units of videoTime and videoRefreshPeriod per second
  int64_t videoTime = 0;                   // the refresh's video time, in videoTimeScale units
  uint64_t hostTimeNs = 0;                 // when the coming frame is shown (monotonic clock, ns)
  double rateScalar = 1.0;                 // measured / nominal refresh rate
  int64_t videoRefreshPeriod = 16'666'667;  // nominal refresh period, in videoTimeScale units

  // The refresh period in nanoseconds: 1e9 / (timeScale × rateScalar / period). A stamp whose
  // time scale, rate scalar or period is not positive (or not finite) gives the 60 Hz period,
  // so that no caller divides by zero or turns an infinity into a time.
  double refreshPeriodNs() const;
};

class DisplayClock {
 public:
  using Callback = std::function<void(const OutputTimeStamp&)>;
  // Time source in nanoseconds (monotonic); the default is clock::nowNs().
  using NowFn = std::function<uint64_t()>;
  // Sleeps the clock thread until wakeNs on the clock's time source, or until stop is requested
  // through the token, whichever comes first. It may return early: the clock sleeps again until
  // its time source reaches wakeNs. The default waits on a condition variable with a
  // steady-clock deadline.
  using SleepUntilFn = std::function<void(uint64_t wakeNs, std::stop_token stop)>;

  static constexpr double kDefaultRefreshHz = 60.0;

  DisplayClock();
  ~DisplayClock();  // stop()
  DisplayClock(const DisplayClock&) = delete;
  DisplayClock& operator=(const DisplayClock&) = delete;

  // The refresh rate in Hz; 0 or less, or not finite (SDL reports 0 for an unknown mode) means
  // 60 Hz. Takes effect at the next tick.
  void setRefreshRate(double hz);
  double refreshRate() const;
  void setCallback(Callback callback);  // while stopped
  void setClockForTesting(NowFn now, SleepUntilFn sleepUntil);  // while stopped

  // Starts ticking; nothing when running. False (logged) when the thread could not be started.
  bool start();
  // Stops ticking and waits for a tick in progress; nothing when stopped.
  void stop();
  bool isRunning() const;

  // The time stamp of the tick that shows its frame at hostTimeNs for a refresh rate (exposed
  // for tests): period in nanoseconds (rounded), time scale 1e9, rate scalar 1, video time =
  // host time.
  static OutputTimeStamp timeStampFor(uint64_t hostTimeNs, double refreshHz);
  // The rate the clock uses for a requested rate (60 for 0, negative or not finite).
  static double effectiveRate(double hz);

 private:
  void run(std::stop_token stop, const Callback& callback, const NowFn& now, const SleepUntilFn& sleepUntil);

  mutable std::mutex mutex_;  // the fields below; a started thread works on copies of the three functions
  Callback callback_;
  NowFn now_;
  SleepUntilFn sleepUntil_;
  std::atomic<double> refreshHz_{kDefaultRefreshHz};
  std::jthread thread_;
};

}  // namespace tolvane
