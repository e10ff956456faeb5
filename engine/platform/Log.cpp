#include "engine/platform/Log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "engine/platform/LogWriter.h"

namespace tolvane {
namespace {

struct LogState {
  std::mutex mutex;
  std::map<int, log::Sink> sinks;
  int nextId = 1;
  bool useStderr = true;
  // stderr and syslog are written by a thread of their own, so a blocked output never stops
  // the thread that logs.
  LogWriter writer{STDERR_FILENO};
};

LogState& state() {
  // Never destroyed: logging stays valid during exit. Every program that logs writes its last
  // lines on every way out (exit, a return from main, a fatal signal).
  static LogState* s = [] {
    auto* made = new LogState;
    made->writer.registerForProcessEnd();
    return made;
  }();
  return *s;
}

}  // namespace

std::string stringFormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string(format);
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string stringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = stringFormatV(format, args);
  va_end(args);
  return s;
}

void logLine(std::string_view line) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.useStderr) s.writer.write(line);
  for (auto& [id, sink] : s.sinks) sink(line);
}

void LogFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = stringFormatV(format, args);
  va_end(args);
  logLine(s);
}

namespace log {

int addSink(Sink sink) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  int id = s.nextId++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}

void removeSink(int id) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks.erase(id);
}

void enableSyslog(const char* ident) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  ::openlog(ident, LOG_PID, LOG_USER);
  s.writer.setSyslog(true);
}

bool flush(std::chrono::milliseconds timeout) { return state().writer.flush(timeout); }

void setStderrEnabled(bool enabled) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.useStderr = enabled;
}

}  // namespace log
}  // namespace tolvane
