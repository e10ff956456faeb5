#pragma once
// The scheduling weight of the calling thread among the engine's threads, so that the host link
// keeps its latency while decoders keep every core busy: the pipe's threads run above the
// process's own weight, decoders below it. On Linux this is the thread's nice value, relative to
// the process's (the main thread's); threads a thread makes afterwards (FFmpeg's frame and slice
// threads) inherit it.
//
// Raising a thread above the process needs CAP_SYS_NICE or a fitting RLIMIT_NICE; without it the
// thread keeps its weight (one log line per process). Lowering always works.
// Threads: each call changes only the calling thread.

namespace tolvane {

enum class ThreadPriority {
  kHostLink,  // the pipe's reader, handler and sender: short work that the devices wait for
  kDecode,    // movie decoders: long work that may wait a little
};

// Sets the calling thread's weight; true when it now has it.
bool setCurrentThreadPriority(ThreadPriority priority);
// The calling thread's nice value.
int currentThreadNice();

}  // namespace tolvane
