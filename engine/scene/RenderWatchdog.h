#pragma once
// RenderWatchdog: notices a frame of the render queue that has not finished within a bound and
// says so in the log, so that a stall of the output is never silent. It watches from a thread of
// its own, never from the render queue it watches, and never waits on it.
//
// Lines: one when a frame becomes late ("render: frame late: running for 1.0 s, inside <place>"),
// where the place is what the render queue last said it was doing (the chain and effect it is
// drawing, or "the frame outside the effect chains"); one when that frame ends ("render: late
// frame finished after 3.2 s"), written by the render queue as it ends the frame. A frame that
// ends in time says nothing.
//
// Threads: frameBegins, frameEnds, setPlace and frameRunningNs on the render queue; they take a
// small lock of the watchdog's own for a copy of at most kPlaceBytes (the watcher takes it for as
// long). check() runs on the watchdog's thread every checkInterval (or in tests, with their own
// clock, when the thread is not started). Owned by the Scene; the destructor stops the thread.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane {

class RenderWatchdog {
 public:
  static constexpr size_t kPlaceBytes = 120;

  struct Options {
    uint64_t lateAfterNs = 1'000'000'000;
    uint64_t checkIntervalNs = 100'000'000;
    // The clock (the real monotonic clock by default) and where lines go (the log by default).
    std::function<uint64_t()> nowNs;
    std::function<void(std::string_view)> log;
    // False: no thread; the owner calls check() itself (tests).
    bool startThread = true;
  };

  RenderWatchdog() : RenderWatchdog(Options()) {}
  explicit RenderWatchdog(Options options);
  ~RenderWatchdog();
  RenderWatchdog(const RenderWatchdog&) = delete;
  RenderWatchdog& operator=(const RenderWatchdog&) = delete;

  // Render queue: a frame starts (the place is cleared) and ends (a late frame's end is logged).
  void frameBegins();
  void frameEnds();
  // Render queue: where the frame is now; empty: nowhere in particular. Cut to kPlaceBytes.
  void setPlace(std::string_view place);
  // Render queue: how long the running frame has run so far (0 outside a frame); the effect
  // chains leave effects out of a frame that has run past their bound.
  uint64_t frameRunningNs();
  // Looks at the running frame once and logs when it has just become late.
  void check();

 private:
  void run();

  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t frameStartNs_ = 0;  // 0: no frame running
  bool reportedLate_ = false;
  std::array<char, kPlaceBytes + 1> place_{};
  std::thread thread_;
};

}  // namespace tolvane
