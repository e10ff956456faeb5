#pragma once
// Named pipes (FIFOs) and the descriptor operations the host link needs, so that the code above
// this folder never calls the system directly.
//
// Safety rules of openPrivateFifo: a missing FIFO is created with mode 0600; an existing path
// is opened only when it is a FIFO (not a symbolic link, not any other kind of file), owned by
// this user and closed to group and others (no read or write bit for them: another user could
// otherwise take the devices' messages or the replies, or write messages of their own). Both
// ends are opened for reading and writing, so opening never waits for a peer and reads never
// see end of file; the descriptor is non-blocking and closed on exec.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/platform/UniqueFd.h"

namespace tolvane {

// Opens (creating when missing) a private FIFO. On refusal or failure returns an empty UniqueFd
// and writes the reason into `why` (for instance "is a symbolic link", "is readable by group or
// others (mode 0644)", "cannot be opened: No such device").
UniqueFd openPrivateFifo(const std::string& path, std::string& why);

// True while `path` still names the file open at fd (same device and inode): false once the
// file was deleted or replaced by another one.
bool pathStillNames(const std::string& path, const UniqueFd& fd);

// An exclusive lock on a file (created 0600 when missing) that lasts while the result lives.
// Empty, with the reason in `why`, when another process holds it ("is held by another process").
UniqueFd lockFileExclusive(const std::string& path, std::string& why);

// The outcome of one read or write on a non-blocking descriptor.
struct IoResult {
  size_t bytes = 0;         // moved bytes (0 on would-block and on error)
  bool wouldBlock = false;  // nothing could be moved now
  int error = 0;            // a real failure (errno), else 0
};
IoResult readSome(const UniqueFd& fd, char* buffer, size_t size);
IoResult writeSome(const UniqueFd& fd, const char* bytes, size_t size);
std::string errorText(int error);

// The largest write a pipe takes whole or not at all (PIPE_BUF).
size_t pipeAtomicSize();
// The size of one pipe buffer page (the unit in which a pipe holds data).
size_t pipePageSize();
// The pipe's capacity in bytes and the bytes waiting in it; false when they cannot be told.
bool pipeFill(const UniqueFd& fd, size_t& capacityBytes, size_t& queuedBytes);

// A wake-up flag other threads can raise to end a wait (an eventfd).
class WakeEvent {
 public:
  WakeEvent();
  void raise();
  // Clears a raised flag.
  void clear();
  const UniqueFd& fd() const { return fd_; }

 private:
  UniqueFd fd_;
};

// What a wait ended with.
enum class WaitResult { kReady, kWoken, kTimedOut, kError };
// Waits until fd can be read (or, with forWriting, written), the wake event is raised, or the
// timeout passes. A negative timeout waits without limit.
WaitResult waitForFd(const UniqueFd& fd, bool forWriting, const WakeEvent* wake, std::chrono::milliseconds timeout);

}  // namespace tolvane
