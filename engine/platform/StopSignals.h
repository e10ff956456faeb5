#pragma once
// The stop signals of the engine program (SIGINT, SIGTERM, SIGHUP): blocked in every thread and
// taken by one waiting thread, so a signal never interrupts a thread in the middle of its work
// and its handling may do anything (log, post to the main loop). SIGPIPE is ignored, so a
// write to a pipe whose reader left fails with an error instead of ending the process.

#include <functional>

namespace tolvane {

class StopSignalWaiter {
 public:
  // Blocks the stop signals in the calling thread and every thread it starts afterwards; call
  // first thing in main, before any thread exists. Ignores SIGPIPE.
  static void blockInAllThreads();
  // Starts the waiting thread: onSignal(signalNumber) runs on it for every stop signal that
  // arrives. The thread lives until the process ends.
  static void start(std::function<void(int signalNumber)> onSignal);
};

// Replaces the process with a fresh run of its own program, without arguments; the stop signals
// are unblocked for it first. Files opened close-on-exec (the pipes and their lock) are closed.
// Returns only when the exec failed (logged).
void restartProgram();

}  // namespace tolvane
