/*
 * Descriptor helpers for the engine's FIFOs and lock files. openPrivateFifo creates or opens a
 * FIFO and accepts it only when the opened descriptor is a FIFO of this user with no group or
 * other bits, and lockFileExclusive takes a non-blocking flock. readSome and writeSome fold
 * EAGAIN, EINTR and a writerless read into wouldBlock, so callers retry after waitForFd. waitForFd
 * polls one descriptor, optionally together with a WakeEvent eventfd that another thread raises to
 * end the wait early.
 */
#include "engine/platform/Fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tolvane {

// Resetting to the descriptor already held keeps it open.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string errorText(int error) { return std::strerror(error); }

UniqueFd openPrivateFifo(const std::string& path, std::string& why) {
  struct stat st {};
  // lstat, not stat, so a link at the path is seen as a link.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      why = "cannot be checked: " + errorText(errno);
      return {};
    }
    // EEXIST is accepted: another process made the path between lstat and mkfifo, and the checks
    // after open still apply; umask can only remove bits from 0600.
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
      why = "cannot be created: " + errorText(errno);
      return {};
    }
  } else if (S_ISLNK(st.st_mode)) {
    why = "is a symbolic link";
    return {};
  } else if (!S_ISFIFO(st.st_mode)) {
    why = "is not a FIFO";
    return {};
  }
  // O_NOFOLLOW and the checks on the open descriptor close the gap between lstat and open: what
  // is checked is what was opened.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  // ELOOP comes from O_NOFOLLOW when a link replaced the FIFO after lstat.
  if (!fd) {
    why = errno == ELOOP ? "is a symbolic link" : "cannot be opened: " + errorText(errno);
    return {};
  }
  if (::fstat(fd.get(), &st) != 0) {
    why = "cannot be checked: " + errorText(errno);
    return {};
  }
  char mode[16];
  // Example: mode text "0620" for a group-writable FIFO.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // Checked in order: type, owner, group or other write, then group or other read and execute;
  // only modes with all group and other bits clear pass.
  if (!S_ISFIFO(st.st_mode))
    why = "is not a FIFO";
  else if (st.st_uid != ::geteuid())
    why = "is owned by another user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = std::string("is writable by group or others (mode ") + mode + ")";
  else if ((st.st_mode & (S_IRGRP | S_IROTH | S_IXGRP | S_IXOTH)) != 0)
    why = std::string("is readable by group or others (mode ") + mode + ")";
  else
    return fd;
  // The descriptor closes here through UniqueFd.
  return {};
}

// False when the path was removed or replaced, or when either call fails.
bool pathStillNames(const std::string& path, const UniqueFd& fd) {
  struct stat atPath {}, open {};
  if (::lstat(path.c_str(), &atPath) != 0 || ::fstat(fd.get(), &open) != 0) return false;
  return atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino;
}

UniqueFd lockFileExclusive(const std::string& path, std::string& why) {
  // O_NOFOLLOW refuses a link as the last component; a new file gets 0600.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) {
    why = errno == ELOOP ? "is a symbolic link" : "cannot be opened: " + errorText(errno);
    return {};
  }
  // LOCK_NB fails at once instead of waiting; the lock lasts while the descriptor is open.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    why = errno == EWOULDBLOCK ? "is held by another process" : "cannot be locked: " + errorText(errno);
    return {};
  }
  return fd;
}

namespace {
// EINTR counts as wouldBlock, so the caller simply retries.
IoResult ioResult(ssize_t n) {
  IoResult r;
  if (n >= 0)
    r.bytes = static_cast<size_t>(n);
  else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    r.wouldBlock = true;
  else
    r.error = errno;
  return r;
}
}  // namespace

IoResult readSome(const UniqueFd& fd, char* buffer, size_t size) {
  IoResult r = ioResult(::read(fd.get(), buffer, size));
  // A FIFO read of 0 bytes means no writer is attached, which is reported as no data rather than
  // an end.
  if (r.bytes == 0 && !r.wouldBlock && r.error == 0) r.wouldBlock = true;  // no writer: no data
  return r;
}

IoResult writeSome(const UniqueFd& fd, const char* bytes, size_t size) {
  return ioResult(::write(fd.get(), bytes, size));
}

// POSIX makes pipe writes of up to PIPE_BUF bytes atomic.
size_t pipeAtomicSize() { return PIPE_BUF; }

size_t pipePageSize() {
  // Computed once, with 4096 when sysconf fails.
  static const size_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

bool pipeFill(const UniqueFd& fd, size_t& capacityBytes, size_t& queuedBytes) {
  int capacity = ::fcntl(fd.get(), F_GETPIPE_SZ);
  int queued = 0;
  // On failure the outputs are left untouched.
  if (capacity <= 0 || ::ioctl(fd.get(), FIONREAD, &queued) != 0 || queued < 0) return false;
  capacityBytes = static_cast<size_t>(capacity);
  queuedBytes = static_cast<size_t>(queued);
  return true;
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Each raise adds 1 to the eventfd counter; the result is ignored.
void WakeEvent::raise() {
  uint64_t one = 1;
  ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
  (void)ignored;
}

void WakeEvent::clear() {
  uint64_t value = 0;
  // One read resets the counter to zero, so several raises are cleared at once; an already clear
  // event fails with EAGAIN, which is ignored.
  ssize_t ignored = ::read(fd_.get(), &value, sizeof value);
  (void)ignored;
}

WaitResult waitForFd(const UniqueFd& fd, bool forWriting, const WakeEvent* wake, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd.get(), static_cast<short>(forWriting ? POLLOUT : POLLIN), 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  // A WakeEvent whose eventfd could not be made is left out of the poll.
  if (wake && wake->fd()) {
    fds[1].fd = wake->fd().get();
    count = 2;
  }
  // A negative timeout waits without limit; long ones are clamped to INT_MAX ms.
  int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  int n = ::poll(fds, count, ms);
  // An interrupted poll is reported as a timeout, so callers loop.
  if (n < 0) return errno == EINTR ? WaitResult::kTimedOut : WaitResult::kError;
  if (n == 0) return WaitResult::kTimedOut;
  // A raised wake takes precedence over a ready descriptor and is not cleared here.
  if (count == 2 && (fds[1].revents & POLLIN)) return WaitResult::kWoken;
  if (fds[0].revents & (forWriting ? POLLOUT : POLLIN)) return WaitResult::kReady;
  // Revents without the wanted bit, such as POLLHUP or POLLERR alone, count as an error.
  return WaitResult::kError;
}

}  // namespace tolvane
