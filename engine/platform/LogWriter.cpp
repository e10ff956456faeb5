#include "engine/platform/LogWriter.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvane {
namespace {

// The writer that exit() flushes and fatal signals write out.
std::atomic<LogWriter*> gProcessWriter{nullptr};

// How long the end of the process waits for an output that does not take lines.
constexpr std::chrono::milliseconds kExitFlushTimeout{1000};
constexpr int kSignalPollMs = 200;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gPreviousActions[NSIG];

void flushAtExit() {
  if (LogWriter* writer = gProcessWriter.load()) writer->flush(kExitFlushTimeout);
}

void onFatalSignal(int signalNumber, siginfo_t* info, void*) {
  static std::atomic<bool> written{false};
  if (!written.exchange(true))
    if (LogWriter* writer = gProcessWriter.load()) writer->writeQueuedNow();
  // The signal's earlier course: a fault meets it again when this handler returns (the faulting
  // instruction runs again); a signal that was sent (kill, raise, abort) is sent again, and is
  // delivered once this handler returns.
  ::sigaction(signalNumber, &gPreviousActions[signalNumber], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(signalNumber);
}

}  // namespace

LogWriter::LogWriter(int outputFd) : fd_(outputFd), ring_(new char[kRingBytes]) {
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "Log Writer");
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::string LogWriter::shortened(std::string_view line) {
  if (line.size() <= kMaxLineBytes) return std::string(line);
  size_t keep = kMaxLineBytes - 40;
  // Cut before a UTF-8 continuation byte, never inside a character.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  return std::string(line.substr(0, keep)) + "... (line of " + std::to_string(line.size()) + " bytes)";
}

void LogWriter::setSyslog(bool on) {
  std::lock_guard lock(mutex_);
  syslog_ = on;
}

void LogWriter::write(std::string_view line) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (!last_.empty() && line == last_ && now - lastTime_ < kRepeatWindow) {
    ++repeats_;
    return;
  }
  closeRepeatsLocked();
  last_.assign(line);
  lastTime_ = now;
  enqueueLocked(shortened(line));
}

void LogWriter::closeRepeatsLocked() {
  if (repeats_ > 0) enqueueLocked("(the line before came " + std::to_string(repeats_) + " more times)");
  repeats_ = 0;
  last_.clear();
}

void LogWriter::enqueueLocked(std::string_view line) {
  if (lines_.size() >= kMaxQueuedLines || queuedBytes_ + line.size() > kMaxQueuedBytes) {
    ++dropped_;
    ++droppedUnsaid_;
    return;
  }
  // Room for it: the ring holds kMaxQueuedBytes of text and a '\n' for each of kMaxQueuedLines.
  const uint64_t head = head_.load(std::memory_order_relaxed);
  auto put = [&](uint64_t at, const char* bytes, size_t count) {
    while (count > 0) {
      const size_t index = static_cast<size_t>(at % kRingBytes);
      const size_t n = std::min(count, kRingBytes - index);
      std::memcpy(ring_.get() + index, bytes, n);
      at += n;
      bytes += n;
      count -= n;
    }
  };
  put(head, line.data(), line.size());
  put(head + line.size(), "\n", 1);
  head_.store(head + line.size() + 1, std::memory_order_release);
  queuedBytes_ += line.size();
  lines_.push_back(line.size() + 1);
  wake_.notify_one();
}

uint64_t LogWriter::droppedLines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool LogWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  closeRepeatsLocked();
  return idle_.wait_for(lock, timeout, [this] { return lines_.empty() && !writing_; });
}

void LogWriter::writeQueuedNow() {
  ended_.store(true);
  if (fd_ < 0) return;
  uint64_t at = tail_.load(std::memory_order_acquire);
  const uint64_t end = head_.load(std::memory_order_acquire);
  while (at < end) {
    // Pieces an output that is ready takes without blocking (a pipe: one page).
    const size_t index = static_cast<size_t>(at % kRingBytes);
    const size_t n = std::min({static_cast<size_t>(end - at), kRingBytes - index, size_t{4096}});
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, kSignalPollMs) <= 0 || (p.revents & POLLOUT) == 0) return;
    const ssize_t written = ::write(fd_, ring_.get() + index, n);
    if (written > 0) {
      at += static_cast<uint64_t>(written);
    } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

void LogWriter::registerForProcessEnd() {
  LogWriter* none = nullptr;
  if (!gProcessWriter.compare_exchange_strong(none, this)) return;
  std::atexit(&flushAtExit);
  for (int signalNumber : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = &onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, &gPreviousActions[signalNumber]);
  }
}

void LogWriter::writeOut(const std::string& out, bool toSyslog) {
  if (toSyslog) ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(out.size() - 1), out.c_str());
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the output is gone: nothing to tell it
    }
  }
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kRepeatWindow, [this] { return stopping_ || !lines_.empty() || droppedUnsaid_ > 0; });
    if (lines_.empty() && droppedUnsaid_ == 0) {
      // A count of repeats is written once its window is over.
      if (repeats_ > 0 && std::chrono::steady_clock::now() - lastTime_ >= kRepeatWindow) closeRepeatsLocked();
      if (lines_.empty() && droppedUnsaid_ == 0) {
        if (stopping_) return;
        idle_.notify_all();
        continue;
      }
    }
    // One line with its '\n': the count of dropped lines first, else the oldest queued line, which
    // stays in the ring until it is out.
    std::string line;
    size_t queued = 0;
    if (droppedUnsaid_ > 0) {
      line = "log: " + std::to_string(droppedUnsaid_) + " lines dropped, the output did not take them\n";
      droppedUnsaid_ = 0;
    } else {
      queued = lines_.front();
      line.resize(queued);
      const uint64_t tail = tail_.load(std::memory_order_relaxed);
      for (size_t done = 0; done < queued;) {
        const size_t index = static_cast<size_t>((tail + done) % kRingBytes);
        const size_t n = std::min(queued - done, kRingBytes - index);
        std::memcpy(line.data() + done, ring_.get() + index, n);
        done += n;
      }
    }
    bool toSyslog = syslog_;
    writing_ = true;
    lock.unlock();
    const bool ended = ended_.load();
    if (!ended) writeOut(line, toSyslog);
    lock.lock();
    writing_ = false;
    if (ended) {
      // A fatal signal has taken the output over and writes from the oldest line not yet out: the
      // line stays queued (moving past it here would lose it), and this thread writes no more.
      idle_.notify_all();
      wake_.wait(lock, [this] { return stopping_; });
      return;
    }
    if (queued > 0) {
      lines_.pop_front();
      queuedBytes_ -= queued - 1;
      tail_.store(tail_.load(std::memory_order_relaxed) + queued, std::memory_order_release);
    }
    if (lines_.empty()) idle_.notify_all();
  }
}

}  // namespace tolvane
