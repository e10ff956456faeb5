/*
 * Creates files that must not exist yet: each is opened with exclusive create, filled by writeAll,
 * given its mode with fchmod, then closed by finish, which deletes the half-made file on any
 * failure and keeps the first errno. Fd owns a descriptor and closes it when destroyed.
 */
#include "installer/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tolvane::installer {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop keeps going until all are written.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool reachable(const std::filesystem::path& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

namespace {

Fd createNew(const std::filesystem::path& path, mode_t mode) {
  // O_EXCL with O_NOFOLLOW fails if anything, even a symlink, already stands at the path.
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool finish(Fd& out, const std::filesystem::path& path, bool ok, mode_t mode) {
  // Set again with fchmod because open's mode is reduced by the umask.
  ok = ok && ::fchmod(out.get(), mode) == 0;
  // Close always runs, even after a failure.
  ok = ::close(out.release()) == 0 && ok;
  if (!ok) {
    const int error = errno;
    ::unlink(path.c_str());
    errno = error;
  }
  return ok;
}

}  // namespace

bool createFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  Fd out = createNew(path, mode);
  if (!out) return false;
  return finish(out, path, writeAll(out.get(), bytes), mode);
}

bool copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  Fd out = createNew(to, mode);
  if (!out) return false;
  std::vector<char> buffer(64 * 1024);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file and counts as success.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  return finish(out, to, ok, mode);
}

}  // namespace tolvane::installer
