#pragma once
// The display clock: a thread that ticks once per display refresh and hands each tick the time
// at which the coming frame will be shown. It stands in for a display link; every frame of the
// engine starts at one of its ticks.
//
// Threads: start() and stop() on any one thread (the main thread in the engine); the callback
// runs on the clock's own thread ("DisplayClock"), one tick at a time. stop() waits for a tick in
// progress to finish, and no tick starts after it returns; it must not be called from the
// callback. The clock and the sleep are injectable so that tests drive ticks without wall time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvane {

// One refresh of the display: the fields a display link hands its callback.
struct OutputTimeStamp {
  int32_t videoTimeScale = 1'000'000'000;  // units of videoTime and videoRefreshPeriod per second
  int64_t videoTime = 0;                   // the refresh's video time, in videoTimeScale units
  uint64_t hostTimeNs = 0;                 // when the coming frame is shown (monotonic clock, ns)
  double rateScalar = 1.0;                 // measured / nominal refresh rate
  int64_t videoRefreshPeriod = 16'666'667;  // nominal refresh period, in videoTimeScale units

  // The refresh period in nanoseconds: 1e9 / r with the refresh rate r = timeScale × rateScalar /
  // period (frames per second). Not a number when the stamp describes no rate.
  double refreshPeriodNs() const {
    const double rate = static_cast<double>(videoTimeScale) * rateScalar / static_cast<double>(videoRefreshPeriod);
    return 1e9 / rate;
  }
};

class DisplayClock {
 public:
  using Callback = std::function<void(const OutputTimeStamp&)>;
  // Time source in nanoseconds (monotonic); the default is clock::nowNs().
  using NowFn = std::function<uint64_t()>;
  // Sleeps the clock thread until the given time, or until woken by stop(); the default waits on
  // a condition variable with a steady-clock deadline.
  using SleepUntilFn = std::function<void(uint64_t wakeNs)>;

  static constexpr double kDefaultRefreshHz = 60.0;

  DisplayClock();
  ~DisplayClock();  // stop()
  DisplayClock(const DisplayClock&) = delete;
  DisplayClock& operator=(const DisplayClock&) = delete;

  // The refresh rate in Hz; 0 or less (what SDL reports for an unknown mode) means 60 Hz.
  // Takes effect at the next tick.
  void setRefreshRate(double hz);
  double refreshRate() const;
  void setCallback(Callback callback);  // before start()
  void setClockForTesting(NowFn now, SleepUntilFn sleepUntil);

  // Starts ticking; nothing when running. False when the thread could not be started.
  bool start();
  // Stops ticking and waits for a tick in progress; nothing when stopped.
  void stop();
  bool isRunning() const;

  // The time stamp of the tick that shows its frame at hostTimeNs for a refresh rate (exposed
  // for tests): period in nanoseconds, time scale 1e9, rate scalar 1.
  static OutputTimeStamp timeStampFor(uint64_t hostTimeNs, double refreshHz);

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Callback callback_;
  NowFn now_;
  SleepUntilFn sleepUntil_;
  std::atomic<double> refreshHz_{kDefaultRefreshHz};
  bool running_ = false;
  bool stopRequested_ = false;
  std::thread thread_;
};

}  // namespace tolvane
