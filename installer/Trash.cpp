#include "installer/Trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

bool moveItemToTrash(const fs::path& item, const fs::path& trash, const std::function<std::time_t()>& now) {
  std::error_code ec;
  const fs::path original = fs::absolute(item, ec).lexically_normal();
  struct stat st;
  if (ec || ::lstat(original.c_str(), &st) != 0) {
    LogFormat("Cannot move %s to the trash: %s", item.c_str(), std::strerror(errno));
    return false;
  }
  const fs::path files = trash / "files";
  const fs::path info = trash / "info";
  if (!makeFolder(files) || !makeFolder(info)) {
    LogFormat("Cannot make the trash folders in %s", trash.c_str());
    return false;
  }
  std::string base = original.filename().string();
  if (base.empty()) base = original.parent_path().filename().string();

  // Claim a name by creating its info file exclusively; the name is then ours.
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const fs::path infoFile = info / (name + ".trashinfo");
    const fs::path target = files / name;
    int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      LogFormat("Cannot write %s: %s", infoFile.c_str(), std::strerror(errno));
      return false;
    }
    struct stat existing;
    if (::lstat(target.c_str(), &existing) == 0) {  // a file without its info file: keep it
      ::close(fd);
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
    bool written = writeAll(fd, text);
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(original.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::unlink(infoFile.c_str());
      LogFormat("Cannot move %s to the trash: %s", original.c_str(), std::strerror(error));
      return false;
    }
    return true;
  }
  LogFormat("Cannot move %s to the trash: no free name", original.c_str());
  return false;
}

}  // namespace tolvane::installer
