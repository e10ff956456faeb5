/*
 * Finds or makes a per-user folder under a base directory and writes whole files into it under
 * fresh names. userPrivateFolder checks what it finds there before returning the path. Callers
 * then pass that path to writeUniqueFile as its folder; it creates a new file, writes all the
 * bytes and returns the path, or removes the partly written file.
 */
#include "engine/platform/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/platform/UniqueFd.h"

namespace tolvane {

std::optional<std::string> userPrivateFolder(std::string_view base, std::string& why) {
  std::error_code ec;
  // temp_directory_path reports failure through ec with an empty path, which the next line
  // replaces with /tmp.
  std::string root = base.empty() ? std::filesystem::temp_directory_path(ec).string() : std::string(base);
  if (root.empty()) root = "/tmp";
  const uid_t uid = ::getuid();
  std::string folder = root + "/tolvane-" + std::to_string(uid);
  // EEXIST is let through because an existing entry is checked below, so a later run reuses its
  // folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make " + folder + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st{};
  // lstat, not stat, so that a symbolic link at this name is seen as a link and refused by the
  // S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) {
    why = "cannot look at " + folder + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    why = folder + " is not a private folder of this user";
    return std::nullopt;
  }
  return folder;
}

std::optional<std::string> writeUniqueFile(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                           std::string_view bytes, std::string& why) {
  std::string pattern = folder + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  // mkstemps rewrites the six X characters in place, so it needs a writable NUL-terminated copy;
  // the suffix length tells it where the X run ends.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps makes the file with O_EXCL and mode 0600: never an existing file, never a link.
  UniqueFd fd(::mkstemps(name.data(), static_cast<int>(suffix.size())));
  if (!fd) {
    why = "cannot make a file in " + folder + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string path(name.data());
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done; it retries on EINTR and
  // treats a zero-byte write as a failure.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "cannot write " + path + ": " + std::strerror(errno);
      ::unlink(path.c_str());
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  // release takes the descriptor out of fd so that this close is the one that closes it; a failing
  // close counts as a failed write.
  if (::close(fd.release()) != 0) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return path;
}

}  // namespace tolvane
