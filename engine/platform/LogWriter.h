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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

  // The text a long line is shortened to (also used by tests for the expected text).
  static std::string shortened(std::string_view line);

 private:
  void run();
  void enqueueLocked(std::string line);
  void closeRepeatsLocked();
  void writeOut(const std::string& line, bool toSyslog);

  const int fd_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> lines_;
  size_t queuedBytes_ = 0;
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
