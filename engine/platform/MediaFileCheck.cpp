#include "engine/platform/MediaFileCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/platform/UniqueFd.h"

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

MediaFileKind kindForErrno(int error, std::string& why) {
  why = std::strerror(error);
  return error == ENOENT || error == ENOTDIR || error == ELOOP ? MediaFileKind::kMissing : MediaFileKind::kUnreadable;
}

}  // namespace

MediaFileKind checkMediaFile(const std::string& path, std::string& why) {
  if (path.empty()) {
    why = "empty path";
    return MediaFileKind::kMissing;
  }
  // Before any open: a device or a FIFO is never opened at all.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kindForErrno(errno, why);
  if (!S_ISREG(st.st_mode)) {
    why = kindName(st.st_mode);
    return MediaFileKind::kNotRegular;
  }
  // O_NONBLOCK: should the path now name a FIFO, the open returns instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return kindForErrno(errno, why);
  if (::fstat(fd.get(), &st) != 0) return kindForErrno(errno, why);
  if (!S_ISREG(st.st_mode)) {
    why = kindName(st.st_mode);
    return MediaFileKind::kNotRegular;
  }
  why.clear();
  return MediaFileKind::kRegular;
}

}  // namespace tolvane
