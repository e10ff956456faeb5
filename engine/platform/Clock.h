#pragma once
// The engine's one time base: CLOCK_MONOTONIC in nanoseconds (it does not advance while the
// machine sleeps). Frame times, message time tags and smoothing all use it.
// Tests can replace the source with setSourceForTesting.

#include <cstdint>
#include <functional>

namespace tolvane::clock {

// Current monotonic time in nanoseconds. Thread-safe.
uint64_t nowNs();

// The real clock, ignoring any test source.
uint64_t systemNowNs();

// Replaces the clock for tests; an empty function restores the real clock. Other threads may
// read the clock meanwhile; a source, once set, must stay callable for the rest of the run
// (testing::FakeClock's does).
void setSourceForTesting(std::function<uint64_t()> source);

}  // namespace tolvane::clock
