/*
 * Reads a whole regular file into a string under a size cap, and turns a name relative to a folder
 * into a resolved path only if it stays inside that folder and is a regular file. Both check the
 * type again on the opened descriptor, since the path may change between look and open, and open
 * with O_NONBLOCK so a FIFO swapped in cannot stall the open.
 */
#include "engine/platform/BoundedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "engine/platform/UniqueFd.h"

namespace tolvane {

namespace {

// realpath with a null buffer allocates the result, which is copied and freed; any failure gives
// nullopt.
std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

// text is cleared first, so it stays empty for every outcome other than kRead.
FileReadOutcome readRegularFile(const std::string& path, size_t maxBytes, std::string& text) {
  text.clear();
  if (path.empty()) return FileReadOutcome::kMissing;
  struct stat st{};
  // A missing file, or a missing folder on the way, is kMissing; other stat errors are
  // kUnreadable.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? FileReadOutcome::kMissing
                                                                                 : FileReadOutcome::kUnreadable;
  if (S_ISDIR(st.st_mode)) return FileReadOutcome::kFolder;
  if (!S_ISREG(st.st_mode)) return FileReadOutcome::kNotRegular;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno == ENOENT ? FileReadOutcome::kMissing : FileReadOutcome::kUnreadable;
  // What was opened is what counts: the path may have changed since the look above.
  if (::fstat(fd.get(), &st) != 0) return FileReadOutcome::kUnreadable;
  if (S_ISDIR(st.st_mode)) return FileReadOutcome::kFolder;
  if (!S_ISREG(st.st_mode)) return FileReadOutcome::kNotRegular;
  // Checked before reading: with maxBytes 100, a 101-byte file is kTooLarge without any read.
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return FileReadOutcome::kTooLarge;
  text.reserve(static_cast<size_t>(st.st_size));
  // Read to the end, not to the size seen: the file may grow or shrink meanwhile.
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      return FileReadOutcome::kUnreadable;
    }
    if (n == 0) return FileReadOutcome::kRead;
    // Guards growth during the read, so the total never passes maxBytes.
    if (text.size() + static_cast<size_t>(n) > maxBytes) {
      text.clear();
      return FileReadOutcome::kTooLarge;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Rejects empty names, absolute names, embedded NULs and any ".." part before touching the file
// system.
std::optional<std::string> resolveFileInsideFolder(const std::string& folder, const std::string& relative) {
  if (relative.empty() || folder.empty()) return std::nullopt;
  const std::filesystem::path name(relative);
  if (name.is_absolute() || relative.find('\0') != std::string::npos) return std::nullopt;
  for (const auto& part : name)
    if (part == "..") return std::nullopt;
  auto root = realPath(folder);
  if (!root) return std::nullopt;
  auto target = realPath((std::filesystem::path(*root) / name).string());
  if (!target) return std::nullopt;
  // A root of "/" already ends in a slash. The trailing slash keeps siblings out: for root /srv/a,
  // the target /srv/ab/x fails the prefix /srv/a/, and a target that is only the prefix is refused
  // too.
  const std::string prefix = *root == "/" ? *root : *root + "/";
  if (!target->starts_with(prefix) || target->size() == prefix.size()) return std::nullopt;
  // The resolved path has no links left; O_NOFOLLOW refuses one put there since.
  UniqueFd fd(::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st{};
  // Only a regular file is returned; folders, devices and FIFOs give nullopt.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return target;
}

}  // namespace tolvane
