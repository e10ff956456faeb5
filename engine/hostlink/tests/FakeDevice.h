#pragma once
// Plays the devices' side of the two pipes in tests: writes raw bytes into the engine's input
// pipe and reads the engine's NUL-terminated replies from its output pipe.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hostlink/Pipe.h"
#include "tolvane_generated/Version.h"

namespace tolvane::testing {

// The announcement the engine sends after each "loaded": its own version.
inline const std::string kVersionAnnouncement = std::string("version ") + generated::kVersionTag;

class FakeDevice {
 public:
  // The engine makes its pipes before it opens its reading end, and a FIFO cannot be opened for
  // writing without blocking until someone reads it (ENXIO): the write end is retried until the
  // engine has opened the pipe, for at most `openWait`.
  explicit FakeDevice(const PipePaths& paths, std::chrono::milliseconds openWait = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + openWait;
    while ((writeFd_ = ::open(paths.in.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < end)
      ::usleep(10'000);
    readFd_ = ::open(paths.out.c_str(), O_RDONLY | O_NONBLOCK);
    if (writeFd_ < 0 || readFd_ < 0) throw std::runtime_error("cannot open the test pipes");
  }
  ~FakeDevice() {
    ::close(writeFd_);
    ::close(readFd_);
  }

  // Writes all bytes, waiting for room when the pipe is full.
  void send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(writeFd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{writeFd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  void sendMessage(const std::string& text) { send(std::string_view(text.c_str(), text.size() + 1)); }

  // Reads replies until `count` whole messages arrived or the timeout passed.
  std::vector<std::string> readMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> out;
    for (;;) {
      size_t nul;
      while (out.size() < count && (nul = pending_.find('\0')) != std::string::npos) {
        out.push_back(pending_.substr(0, nul));
        pending_.erase(0, nul + 1);
      }
      if (out.size() >= count) return out;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{readFd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything that is in the output pipe now (at most `limit` bytes read), without waiting.
  std::string readRaw(size_t limit = SIZE_MAX) {
    std::string out = pending_;
    pending_.clear();
    char buf[65536];
    ssize_t n;
    while (out.size() < limit &&
           (n = ::read(readFd_, buf, std::min(sizeof buf, limit - out.size()))) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int writeFd_ = -1;
  int readFd_ = -1;
  std::string pending_;
};

}  // namespace tolvane::testing
