#include "engine/hostlink/Pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/platform/Log.h"
#include "engine/platform/Settings.h"

namespace tolvane {

PipePaths PipePaths::inFolder(const std::string& folder) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return PipePaths{base + "/lum", base + "/lum2"};
}

PipePaths PipePaths::fromEnvironment() {
  if (const char* dir = std::getenv("TOLVANE_PIPE_DIR"); dir && *dir) return inFolder(dir);
  if (auto folder = Settings::shared().getString("pipeFolder"); folder && !folder->empty())
    return inFolder(*folder);
  return PipePaths{};
}

int Pipe::openChecked(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    LogFormat("pipe: cannot create %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  // Read and write on both pipes: opening never waits for a peer and reads never see end of file.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    LogFormat("pipe: cannot open %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  const char* problem = nullptr;
  if (::fstat(fd, &st) != 0)
    problem = "cannot be checked";
  else if (!S_ISFIFO(st.st_mode))
    problem = "is not a FIFO";
  else if (st.st_uid != ::geteuid())
    problem = "is owned by another user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    problem = "is writable by group or others";
  if (problem) {
    LogFormat("pipe: refusing %s: it %s", path.c_str(), problem);
    ::close(fd);
    return -1;
  }
  return fd;
}

Pipe::Pipe(PipeDelegate& delegate, PipePaths paths) : delegate_(delegate), paths_(std::move(paths)) {
  fifoOut_fd = openChecked(paths_.out);
  fifoIn_fd = openChecked(paths_.in);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Pipe::~Pipe() {
  logLine("dealloc");
  shouldCancel.store(true);
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
  }
  pipeReceiveQueue.drain();  // the reader sees the flag and returns
  pipeSendQueue.drain();
  pipeHandlerQueue.drain();
  if (fifoIn_fd >= 0) ::close(fifoIn_fd);
  if (fifoOut_fd >= 0) ::close(fifoOut_fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Pipe::send(std::string text) {
  if (!pipeSendQueue.async([this, text = std::move(text)] { writeWhole(text); }))
    logLine("pipe: send queue full, reply dropped");
}

void Pipe::writeWhole(const std::string& text) {
  if (fifoOut_fd < 0 || text.empty()) return;
  // Only whole messages may reach the devices. A write of up to PIPE_BUF bytes is all or
  // nothing by itself; a longer one is made only when the pipe surely has room for all of it
  // (the kernel fills the pipe page by page, so count whole free pages), else it is dropped.
  if (text.size() > PIPE_BUF) {
    constexpr long kPage = 4096;
    long capacity = ::fcntl(fifoOut_fd, F_GETPIPE_SZ);
    int queued = 0;
    if (capacity <= 0 || ::ioctl(fifoOut_fd, FIONREAD, &queued) != 0) {
      LogFormat("pipe: cannot tell the room in the pipe, reply of %zu bytes dropped", text.size());
      return;
    }
    long freePages = capacity / kPage - (queued + kPage - 1) / kPage;
    if (static_cast<long>(text.size()) > freePages * kPage) {
      LogFormat("pipe: no room for a reply of %zu bytes, dropped", text.size());
      return;
    }
  }
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fifoOut_fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (written == 0) {
      LogFormat("pipe: reply of %zu bytes dropped: %s", text.size(), std::strerror(errno));
      return;
    }
    // Cannot happen with the room checked above; finish rather than leave half a message.
    pollfd p{fifoOut_fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) {
      LogFormat("pipe: reply cut after %zu of %zu bytes", written, text.size());
      return;
    }
  }
}

void Pipe::receive() {
  bool expected = false;
  if (!readerRunning_.compare_exchange_strong(expected, true)) return;
  pipeReceiveQueue.async([this] { readerLoop(); });
}

void Pipe::readerLoop() {
  if (fifoIn_fd < 0) {
    logLine("stopped listening to pipe");
    return;
  }
  for (;;) {
    if (shouldCancel.exchange(false)) {
      logLine("stopped listening to pipe");
      return;
    }
    if (init) {
      // Whatever waited in the pipe before the reader started is stale: throw it away.
      while (::read(fifoIn_fd, readbuf2.data(), MAX_BUF) > 0) {
      }
      init = false;
      reading_.store(true, std::memory_order_release);
    }
    ssize_t n = ::read(fifoIn_fd, readbuf.data(), MAX_BUF);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        LogFormat("pipe: read failed: %s", std::strerror(errno));
        logLine("stopped listening to pipe");
        return;
      }
      // Sleep until data or shutdown instead of polling every 100 µs.
      pollfd fds[2] = {{fifoIn_fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      ::poll(fds, wakeFd_ >= 0 ? 2 : 1, -1);
      continue;
    }
    if (static_cast<size_t>(n) == MAX_BUF) logLine("pipe: error, read size equal to MAX_BUF");
    processBytes(readbuf.data(), static_cast<size_t>(n));
  }
}

void Pipe::processBytes(const char* bytes, size_t count) {
  while (count > 0) {
    size_t chunk = count < MAX_BUF ? count : MAX_BUF;
    size_t used = 0;
    if (skippingOversized_) {
      // Resynchronise: drop everything up to and including the next NUL.
      const void* nul = std::memchr(bytes, '\0', chunk);
      if (!nul) {
        bytes += chunk;
        count -= chunk;
        continue;
      }
      used = static_cast<size_t>(static_cast<const char*>(nul) - bytes) + 1;
      skippingOversized_ = false;
      bytes += used;
      count -= used;
      continue;
    }
    size_t n = 0;
    if (hasGarbage) {
      std::memcpy(readbuf2.data(), garbageBuf.data(), static_cast<size_t>(garbageLength));
      n = static_cast<size_t>(garbageLength);
      hasGarbage = false;
      logLine("pipe: fixing the garbage");
    }
    std::memcpy(readbuf2.data() + n, bytes, chunk);
    n += chunk;
    bytes += chunk;
    count -= chunk;

    size_t s = 0;
    for (size_t p = 0; p < n; ++p) {
      if (readbuf2[p] != '\0') continue;
      deliver(readbuf2.data() + s, p - s);
      s = p + 1;
    }
    if (s < n) {
      size_t rest = n - s;
      if (rest > MAX_BUF) {
        LogFormat("pipe: message longer than %zu bytes dropped", MAX_BUF);
        skippingOversized_ = true;
      } else {
        std::memcpy(garbageBuf.data(), readbuf2.data() + s, rest);
        garbageLength = static_cast<int64_t>(rest);
        hasGarbage = true;
        LogFormat("pipe: error, found %ld extra characters (garbage, incomplete message)",
                  static_cast<long>(rest));
      }
    }
  }
}

void Pipe::deliver(const char* bytes, size_t count) {
  auto words = splitWords(std::string_view(bytes, count));
  if (!words) return;  // not UTF-8: dropped
  auto shared = std::make_shared<const Words>(std::move(*words));
  if (!pipeHandlerQueue.async([this, shared] { delegate_.takeMessageFromPipe(*shared); }))
    LogFormat("pipe: handler queue full, message for %s dropped", (*shared)[0].c_str());
}

}  // namespace tolvane
