#include "engine/platform/LogWriter.h"

#include <poll.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

LogWriter::LogWriter(int outputFd) : fd_(outputFd) {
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

void LogWriter::enqueueLocked(std::string line) {
  if (lines_.size() >= kMaxQueuedLines || queuedBytes_ + line.size() > kMaxQueuedBytes) {
    ++dropped_;
    ++droppedUnsaid_;
    return;
  }
  queuedBytes_ += line.size();
  lines_.push_back(std::move(line));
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

void LogWriter::writeOut(const std::string& line, bool toSyslog) {
  if (toSyslog) ::syslog(LOG_NOTICE, "%s", line.c_str());
  if (fd_ < 0) return;
  std::string out = line + "\n";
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
    std::string line;
    if (droppedUnsaid_ > 0) {
      line = "log: " + std::to_string(droppedUnsaid_) + " lines dropped, the output did not take them";
      droppedUnsaid_ = 0;
    } else {
      line = std::move(lines_.front());
      lines_.pop_front();
      queuedBytes_ -= line.size();
    }
    bool toSyslog = syslog_;
    writing_ = true;
    lock.unlock();
    writeOut(line, toSyslog);
    lock.lock();
    writing_ = false;
    if (lines_.empty()) idle_.notify_all();
  }
}

}  // namespace tolvane
