/*
 * Classifies a path by calling stat on it, opening it read-only without blocking, and then calling
 * fstat on the descriptor. checkMediaFile throws the descriptor away, while MediaFile::open passes
 * it to a new MediaFile, whose reads use pread and whose size comes from fstat. Both entry points
 * go through openChecked, so they give the same answer for the same file.
 */
#include "engine/platform/MediaFileCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvane {
namespace {

const char* kindName(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

// ENOENT, ENOTDIR and ELOOP mean no file can be reached at the path (for example a dangling or
// looping link), so they map to kMissing; every other errno, such as EACCES, maps to kUnreadable.
MediaFileKind kindForErrno(int error, std::string& why) {
  why = std::strerror(error);
  return error == ENOENT || error == ENOTDIR || error == ELOOP ? MediaFileKind::kMissing : MediaFileKind::kUnreadable;
}

// The check itself; on kRegular `fd` holds the checked descriptor.
MediaFileKind openChecked(const std::string& path, UniqueFd& fd, std::string& why) {
  if (path.empty()) {
    why = "empty path";
    return MediaFileKind::kMissing;
  }
  // Before any open: a device or a FIFO is never opened at all.
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes this check, and a dangling
  // link fails with ENOENT.
  if (::stat(path.c_str(), &st) != 0) return kindForErrno(errno, why);
  if (!S_ISREG(st.st_mode)) {
    why = kindName(st.st_mode);
    return MediaFileKind::kNotRegular;
  }
  // O_NONBLOCK: should the path now name a FIFO, the open returns instead of waiting for a writer.
  // (On a regular file the flag changes nothing about reads.)
  fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return kindForErrno(errno, why);
  // The second check looks at what was actually opened; if something else was swapped in after the
  // stat, the descriptor is reset so no non-regular file stays open.
  if (::fstat(fd.get(), &st) != 0) return kindForErrno(errno, why);
  if (!S_ISREG(st.st_mode)) {
    why = kindName(st.st_mode);
    fd.reset();
    return MediaFileKind::kNotRegular;
  }
  // On success `why` is left empty rather than keeping text from an earlier call.
  why.clear();
  return MediaFileKind::kRegular;
}

}  // namespace

MediaFileKind checkMediaFile(const std::string& path, std::string& why) {
  UniqueFd fd;
  return openChecked(path, fd, why);
}

std::shared_ptr<const MediaFile> MediaFile::open(const std::string& path, MediaFileKind& kind, std::string& why) {
  UniqueFd fd;
  kind = openChecked(path, fd, why);
  if (kind != MediaFileKind::kRegular) return nullptr;
  // The constructor is private, so the object is built with new inside the class instead of with
  // make_shared.
  return std::shared_ptr<const MediaFile>(new MediaFile(std::move(fd), path));
}

std::shared_ptr<const MediaFile> MediaFile::open(const std::string& path) {
  MediaFileKind kind = MediaFileKind::kMissing;
  std::string why;
  return open(path, kind, why);
}

int64_t MediaFile::readAt(int64_t offset, void* out, size_t size) const {
  // A negative offset is refused before pread is called, with errno set the way a failed read
  // would set it.
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), out, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool MediaFile::readExactlyAt(int64_t offset, void* out, size_t size) const {
  auto* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    const int64_t n = readAt(offset + static_cast<int64_t>(done), bytes + done, size - done);
    // A return of 0 means the file ended early and -1 means an error; either gives false, with
    // only `done` bytes written. For example, size 100 read as 60 and then 40 gives true.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t MediaFile::sizeBytes() const {
  struct stat st {};
  // The size is read fresh on every call.
  if (::fstat(fd_.get(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace tolvane
