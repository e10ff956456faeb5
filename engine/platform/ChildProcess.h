#pragma once
// A helper program the engine starts and watches: started without a shell, its standard output
// read here line by line with a deadline for each line, killed when it overruns.
//
// The child gets /dev/null as its input, the engine's stderr as its own (its log lines go to the
// engine's log), an empty signal mask and the default signal dispositions (the engine blocks its
// stop signals and ignores SIGPIPE in every thread, and a child would inherit both), and the
// engine's environment with the given variables set over it. Descriptors the engine opened
// close-on-exec (all of them: pipes, files, PipeWire) do not reach it.
//
// The engine may end without tearing anything down (std::_Exit, or SIGKILL): a helper program
// then ends too when it called endWithParent() first thing.
//
// Threads: one thread reads (readLine) and reaps (wait, the destructor); kill() may come from any
// thread at any time, also while another thread reads or waits. A child is never signalled once
// it has been reaped, so a reused process id is never hit.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/UniqueFd.h"

namespace tolvane {

class ChildProcess {
 public:
  // A line longer than this is cut to it (the rest of the line is dropped).
  static constexpr size_t kMaxLineBytes = 4096;

  using Clock = std::chrono::steady_clock;
  // NAME=value variables set for the child over the engine's environment.
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Starts `program` (a path, not looked up in PATH) with argv[0] = program and then `arguments`.
  // Nothing, with the reason in `error`, when it cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                             const Environment& environment, std::string& error);
  // Kills a child still running (SIGKILL) and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  enum class Read {
    kLine,      // `line` holds the next line, without its newline
    kTimedOut,  // no whole line came before the deadline
    kEnded,     // the child closed its output (ended); a last line without newline comes first
  };
  Read readLine(Clock::time_point deadline, std::string& line);

  // SIGKILL, unless the child has been reaped. Any thread.
  void kill();
  // Waits for the child to end and reaps it: its exit status, or 128 + the signal that ended it.
  // Blocks; a second call returns the first answer.
  int wait();

  pid_t pid() const { return pid_; }

  // For a helper program, first thing in its main: asks the kernel to SIGKILL this process when
  // the thread that started it ends (the engine's end included). False when that parent has gone
  // already (this process's parent is no longer `parent`): the program should end at once.
  static bool endWithParent(pid_t parent);
  // The process id of the calling process (what a helper is told as its parent).
  static pid_t selfId();

 private:
  ChildProcess(pid_t pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}

  const pid_t pid_;
  UniqueFd output_;
  std::string pending_;     // bytes read past the last whole line
  bool outputEnded_ = false;
  bool discarding_ = false;  // dropping the rest of a line that was cut

  std::mutex mutex_;  // guards reaped_ and status_ against kill() from other threads
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace tolvane
