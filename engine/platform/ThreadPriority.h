#pragma once
// The scheduling weight of the calling thread among the engine's threads, so that the host link
// keeps its latency while decoders and the render loop keep every core busy: the pipe's threads
// run above the process's own weight, decoders below it. On Linux this is the thread's nice
// value, relative to the process's (the main thread's); threads a thread makes afterwards
// (FFmpeg's frame and slice threads) inherit it.
//
// Raising a thread above the process needs CAP_SYS_NICE or a fitting RLIMIT_NICE; without it the
// thread keeps its weight (one log line per process). Lowering always works.
//
// Weight alone does not wake a thread at once: the kernel's scheduler (EEVDF, Linux 6.6 and
// later) lets the thread that holds a core finish its slice (about 3 ms on 8 cores) before a
// woken thread of any weight takes it, unless the woken one asked for a shorter slice. So the
// host link's threads also ask for the shortest slice the kernel takes (0.1 ms): a device's
// message then no longer waits, in one request of a hundred, for a rasterizer, decoder or
// display-clock thread to use up its slice. A short slice changes when a thread runs, not how
// much: the share of the CPU stays the weight's. Any user may ask for it; kernels before 6.12
// keep their own slice.
// Threads: each call changes only the calling thread.

#include <cstdint>

namespace tolvane {

enum class ThreadPriority {
  kHostLink,  // the pipe's reader, handler and sender: short work that the devices wait for
  kDecode,    // movie decoders: long work that may wait a little
};

// Sets the calling thread's weight and slice; true when it now has the weight.
bool setCurrentThreadPriority(ThreadPriority priority);
// The calling thread's nice value.
int currentThreadNice();
// The calling thread's scheduler slice in nanoseconds as the kernel reports it; 0 where the
// kernel does not report one (before Linux 6.12).
uint64_t currentThreadSliceNs();

}  // namespace tolvane
