/*
 * Moves files into place and reserves unused file names, using POSIX calls directly. moveFile
 * tries a plain rename first and falls back to copyThenReplace only when the rename fails with
 * EXDEV. That fallback writes a hidden partial copy beside the target, flushes it, renames it over
 * the target, flushes the folder, and only then unlinks the source. claimUniqueFile reserves a
 * name by creating the file with O_EXCL. Every failure path fills `why` through errnoText, which
 * reads errno when it is called.
 */
#include "engine/platform/FileMove.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/platform/UniqueFd.h"

namespace tolvane {
namespace {

// Reads errno at call time, so no other call may run between the failing call and this one. It
// yields text such as "cannot open /a/b: No such file or directory".
std::string errnoText(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Loops because write may accept fewer bytes than asked. EINTR retries the remaining bytes; any
// other error returns false with errno left for errnoText.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The copy across file systems: partial file, fsync, rename over the target, fsync the folder.
bool copyThenReplace(const std::filesystem::path& from, const std::filesystem::path& to, std::string& why) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    why = errnoText("cannot open", from);
    return false;
  }
  // For to = /x/movie.mkv the partial file is /x/.movie.mkv.partial. It sits in the same folder,
  // so the later rename stays on one file system.
  const std::filesystem::path partial = to.parent_path() / ("." + to.filename().string() + ".partial");
  UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) {
    why = errnoText("cannot create", partial);
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = errnoText("cannot read", from);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!writeAll(out.get(), buffer.data(), static_cast<size_t>(n))) {
      why = errnoText("cannot write", partial);
      ok = false;
      break;
    }
  }
  // The fsync comes before the rename so that the target name is only switched to data already on
  // the disk.
  if (ok && ::fsync(out.get()) != 0) {
    why = errnoText("cannot flush", partial);
    ok = false;
  }
  // Closes the partial file before it is renamed or, on failure, unlinked.
  out.reset();
  if (ok && ::rename(partial.c_str(), to.c_str()) != 0) {
    why = errnoText("cannot rename into", to);
    ok = false;
  }
  if (!ok) {
    ::unlink(partial.c_str());
    return false;
  }
  // Flushing the folder makes the rename itself durable. A failure to open or flush the folder is
  // ignored.
  if (UniqueFd dir(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  if (::unlink(from.c_str()) != 0) {
    // The copy is complete and durable; the source could not be removed. Report it, the movie is safe.
    why = errnoText("copied, but cannot remove", from);
    return true;
  }
  return true;
}

}  // namespace

bool moveFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& why) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) {
    why = errnoText(("cannot move to " + to.string() + " from").c_str(), from);
    return false;
  }
  return copyThenReplace(from, to, why);
}

std::optional<std::filesystem::path> claimUniqueFile(const std::filesystem::path& folder, const std::string& stem,
                                                     const std::string& suffix, std::string& why) {
  // n = 0 tries "movie.mkv", then "movie-1.mkv", and so on, up to "movie-9999.mkv": at most 10000
  // names are tried.
  for (int n = 0; n < 10000; ++n) {
    std::filesystem::path candidate = folder / (n == 0 ? stem + suffix : stem + "-" + std::to_string(n) + suffix);
    // The descriptor closes at once; the empty file left behind keeps the name reserved for the
    // caller.
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd) return candidate;
    if (errno != EEXIST) {
      why = errnoText("cannot create", candidate);
      return std::nullopt;
    }
  }
  why = "no free name for " + (folder / stem).string();
  return std::nullopt;
}

}  // namespace tolvane
