#pragma once
// Plain-text log lines to stderr and (in the engine) syslog; tests add sinks to read them.
// Thread-safe; callable from any thread. A line never carries a level: the text is the line.
// Logging never waits for stderr or syslog: a writer thread of the log's own writes them, drops
// (and counts) lines when they do not take them, shortens very long lines and counts a line
// repeated within a second instead of writing it again (see LogWriter). Sinks see every line as
// it was logged. The lines still waiting are written when the process ends: at exit() (a return
// from main) and at a fatal signal; std::_Exit skips that, so call log::flush before it.

#include <chrono>
#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane {

// Writes one line (without a trailing newline) to every sink.
void logLine(std::string_view line);

// printf-style form of logLine.
void LogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string stringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string stringFormatV(const char* format, va_list args);

namespace log {
using Sink = std::function<void(std::string_view line)>;

// Adds a sink; returns its id for removeSink. Sinks are called under the log's lock, in order.
int addSink(Sink sink);
void removeSink(int id);

// Sends every line to syslog as well (the engine program turns this on).
void enableSyslog(const char* ident);
// Waits up to timeout until the lines logged so far are written out (before the process ends).
bool flush(std::chrono::milliseconds timeout);
// Turns the stderr copy off or on (tests that expect many lines keep output quiet).
void setStderrEnabled(bool enabled);
}  // namespace log

}  // namespace tolvane
