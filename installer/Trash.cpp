#include "installer/Trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "engine/platform/Log.h"
#include "installer/Files.h"

namespace tolvane::installer {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxNameTries = 1000;

// The Path key holds the path percent-encoded as in a URL (slashes kept).
std::string percentEncoded(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool makeFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  ::chmod(folder.c_str(), 0700);  // the trash holds private copies of the user's files
  return fs::is_directory(folder, ec);
}


}  // namespace

fs::path homeTrashFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".local/share/Trash";
}

namespace {

enum class Outcome { moved, otherFileSystem, failed };

// Moves the item into one trash folder; logs every failure except a trash on another file system.
Outcome moveInto(const fs::path& original, const fs::path& trash, const std::function<std::time_t()>& now) {
  const fs::path files = trash / "files";
  const fs::path info = trash / "info";
  if (!makeFolder(files) || !makeFolder(info)) {
    LogFormat("Cannot make the trash folders in %s", trash.c_str());
    return Outcome::failed;
  }
  std::string base = original.filename().string();
  if (base.empty()) base = original.parent_path().filename().string();

  // Claim a name by creating its info file exclusively; the name is then ours.
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const fs::path infoFile = info / (name + ".trashinfo");
    const fs::path target = files / name;
    Fd fd(::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      LogFormat("Cannot write %s: %s", infoFile.c_str(), std::strerror(errno));
      return Outcome::failed;
    }
    struct stat existing;
    if (::lstat(target.c_str(), &existing) == 0) {  // a file without its info file: keep it
      ::unlink(infoFile.c_str());
      continue;
    }
    std::time_t when = now();
    std::tm local{};
    ::localtime_r(&when, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string text =
        "[Trash Info]\nPath=" + percentEncoded(original.string()) + "\nDeletionDate=" + date + "\n";
    bool written = writeAll(fd.get(), text);
    written = ::close(fd.release()) == 0 && written;
    if (!written || ::rename(original.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::unlink(infoFile.c_str());
      if (error == EXDEV) return Outcome::otherFileSystem;
      LogFormat("Cannot move %s to the trash: %s", original.c_str(), std::strerror(error));
      return Outcome::failed;
    }
    return Outcome::moved;
  }
  LogFormat("Cannot move %s to the trash: no free name", original.c_str());
  return Outcome::failed;
}

// The mount point of the file system that holds the item.
fs::path topDirectory(const fs::path& item, dev_t device) {
  fs::path dir = item.parent_path();
  for (;;) {
    const fs::path parent = dir.parent_path();
    struct stat st;
    if (parent == dir || ::stat(parent.c_str(), &st) != 0 || st.st_dev != device) return dir;
    dir = parent;
  }
}

// Whether the path is a real folder (no link) owned by this user with no access for others.
bool isPrivateFolder(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// The trash of the item's own file system: "$topdir/.Trash/$uid" when the administrator made
// a shared, sticky "$topdir/.Trash", else "$topdir/.Trash-$uid".
std::optional<fs::path> topDirectoryTrash(const fs::path& item, dev_t device) {
  const fs::path top = topDirectory(item, device);
  const std::string uid = std::to_string(::getuid());
  struct stat st;
  fs::path trash = top / (".Trash-" + uid);
  if (::lstat((top / ".Trash").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
    trash = top / ".Trash" / uid;
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!isPrivateFolder(trash)) return std::nullopt;
  return trash;
}

}  // namespace

bool moveItemToTrash(const fs::path& item, const fs::path& trash, const std::function<std::time_t()>& now) {
  std::error_code ec;
  const fs::path original = fs::absolute(item, ec).lexically_normal();
  struct stat st;
  if (ec || ::lstat(original.c_str(), &st) != 0) {
    LogFormat("Cannot move %s to the trash: %s", item.c_str(), std::strerror(errno));
    return false;
  }
  switch (moveInto(original, trash, now)) {
    case Outcome::moved: return true;
    case Outcome::failed: return false;
    case Outcome::otherFileSystem: break;
  }
  // An item on another drive goes to that drive's trash (a rename cannot cross file systems).
  auto driveTrash = topDirectoryTrash(original, st.st_dev);
  if (!driveTrash) {
    LogFormat("Cannot move %s to the trash: no trash on its drive", original.c_str());
    return false;
  }
  if (moveInto(original, *driveTrash, now) == Outcome::moved) return true;
  LogFormat("Cannot move %s to the trash: %s", original.c_str(), std::strerror(EXDEV));
  return false;
}

}  // namespace tolvane::installer
