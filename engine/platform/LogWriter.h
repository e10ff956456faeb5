#pragma once
// The log's own writer: lines go into a bounded buffer and one thread of its own writes them to
// an output (stderr in the engine) and, when asked, to syslog. Whoever logs never waits for the
// output: when the output does not take lines (a stderr that nobody reads), lines beyond the
// buffer are dropped and counted, and the count is written once the output moves again.
//
// What reaches the output: a line longer than kMaxLineBytes is shortened and carries its full
// length; the same line written again within kRepeatWindow is counted instead of repeated, and
// the count is written once the window is over or another line comes.
//
// write() is thread-safe and takes only a short lock. The writer is meant to live as long as the
// program (the engine never destroys its own); destroying one joins its thread, so its output
// must not be blocked then.
//
// The end of the process: the lines waiting in the buffer would die with the writer's thread. The
// log's writer is registered (registerForProcessEnd) so that every way out writes them: exit()
// and a return from main flush it; a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// writes what is queued with plain write(2) calls, taking no lock (the buffer is a ring whose
// ends are atomic), and the signal then takes the course it had before (default action, or the
// handler that was there: a sanitizer's report). std::_Exit skips all this: flush() first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane {

class LogWriter {
 public:
  static constexpr size_t kMaxLineBytes = 400;
  static constexpr size_t kMaxQueuedLines = 2048;
  static constexpr size_t kMaxQueuedBytes = 512 * 1024;
  static constexpr std::chrono::milliseconds kRepeatWindow{1000};

  // outputFd is not owned (stderr); it is written with whole lines, each ending with '\n'.
  explicit LogWriter(int outputFd);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void write(std::string_view line);
  void setSyslog(bool on);
  // Waits up to timeout until everything written so far is out; false when time ran out.
  bool flush(std::chrono::milliseconds timeout);
  // Lines dropped so far because the output did not take them.
  uint64_t droppedLines() const;
  // Writes the lines still queued straight to the output, from the calling thread, without a lock
  // and without waiting long for an output that does not take them: async-signal-safe. The
  // writer's thread writes nothing more afterwards; a line it is writing at that moment may come
  // out twice.
  void writeQueuedNow();
  // Makes this writer the one that exit() flushes and fatal signals write out (see above); the
  // writer must then live until the process ends. Once per process (later calls change nothing).
  void registerForProcessEnd();

  // The text a long line is shortened to (also used by tests for the expected text).
  static std::string shortened(std::string_view line);

 private:
  void run();
  void enqueueLocked(std::string_view line);
  void closeRepeatsLocked();
  // One line with its '\n'.
  void writeOut(const std::string& out, bool toSyslog);

  // The queued lines, each with its '\n', in a ring of bytes: [tail_, head_) (positions count
  // every byte ever queued). Lines are added under the lock and head_ moves after their bytes;
  // tail_ moves only after a line has been written, so the bytes between the two are always whole
  // lines not yet out, readable without the lock.
  static constexpr size_t kRingBytes = kMaxQueuedBytes + kMaxQueuedLines;
  const int fd_;
  const std::unique_ptr<char[]> ring_;
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  std::atomic<bool> ended_{false};  // writeQueuedNow() took over: the process is ending
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<size_t> lines_;  // the bytes of each queued line, with its '\n'
  size_t queuedBytes_ = 0;    // without the '\n's
  uint64_t dropped_ = 0;         // in total
  uint64_t droppedUnsaid_ = 0;   // not yet reported on the output
  bool writing_ = false;
  bool stopping_ = false;
  bool syslog_ = false;
  std::string last_;
  std::chrono::steady_clock::time_point lastTime_{};
  uint64_t repeats_ = 0;
  std::thread thread_;
};

}  // namespace tolvane
