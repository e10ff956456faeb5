#pragma once
// Small file helpers of the installer: an owned descriptor, whole writes, the reachability
// test the install steps use, and creating a file that replaces nothing and follows no link.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

namespace tolvane::installer {

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Writes all bytes (retrying short writes and EINTR); false with errno set on failure.
bool writeAll(int fd, std::string_view bytes);

// Whether the path names something that exists (links followed), as the install steps test.
bool reachable(const std::filesystem::path& path);

// Creates a new file (O_EXCL, O_NOFOLLOW: an existing file or link there fails) with the bytes
// and the mode. False with errno set on failure; a half-written file is removed.
bool createFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Copies a regular file to a new file of the given mode (same rules as createFile).
bool copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

}  // namespace tolvane::installer
