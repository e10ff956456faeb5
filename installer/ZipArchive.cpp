/*
 * Writes a new zip archive of one folder, with the folder's own name as the top entry.
 * zipFolderKeepingParent creates the archive, then addTree walks the folder through directory
 * descriptors, adding folders, symbolic links as links and regular files in sorted name order,
 * each with its Unix mode. ZipWriter wraps the libzip handle; file contents and link targets are
 * read only when the archive is written, so it writes and reopens the archive every kFilesPerWrite
 * files. A failure after creation deletes the archive.
 */
#include "installer/ZipArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/platform/Log.h"
#include "installer/Files.h"
#include "installer/ZipSupport.h"

namespace tolvane::installer {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxLinkTarget = 4096;
// Files added to an archive stay open until it is written; write it out every so many files
// so that a large folder never runs out of descriptors.
constexpr int kFilesPerWrite = 200;

class ZipWriter {
 public:
  ZipWriter(fs::path path) : path_(std::move(path)) {}

  // ZIP_EXCL makes creation fail when the file already exists.
  bool create() { return open(ZIP_CREATE | ZIP_EXCL); }
  int openError() const { return openError_; }

  bool addFolder(const std::string& name, mode_t mode) {
    zip_int64_t index = zip_dir_add(z_.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
    return index >= 0 && setMode(index, S_IFDIR | mode);
  }

  bool addLink(const std::string& name, const std::string& target) {
    // Each target lives in its own heap string so its address stays fixed while links_ grows;
    // libzip is not told to free the buffer and reads it at write time, which is why links_ is
    // cleared only after zip_close.
    auto* stored = new std::string(target);
    links_.emplace_back(stored);
    zip_source_t* source = zip_source_buffer(z_.get(), stored->data(), stored->size(), 0);
    if (!source) return false;
    zip_int64_t index = zip_file_add(z_.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    return setMode(index, S_IFLNK | 0777);
  }

  // The file is opened without following a link and read when the archive is written.
  bool addFile(const std::string& name, int folderFd, const std::string& leaf, mode_t mode) {
    int fd = ::openat(folderFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // From here the FILE owns the descriptor; only when fdopen fails is it closed by hand.
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
      ::close(fd);
      return false;
    }
    // Length -1 reads to the end of the file; the file is closed when libzip frees the source.
    zip_source_t* source = zip_source_filep(z_.get(), file, 0, -1);
    if (!source) {
      std::fclose(file);
      return false;
    }
    zip_int64_t index = zip_file_add(z_.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    if (!setMode(index, S_IFREG | mode)) return false;
    // The 200th file writes the archive out and reopens it without ZIP_CREATE so later entries are
    // added to it; the count then restarts at 0.
    return ++openFiles_ < kFilesPerWrite || (write() && open(0));
  }

  bool write() {
    if (zip_close(z_.get()) != 0) {
      LogFormat("Cannot write %s: %s", path_.c_str(), zip_strerror(z_.get()));
      return false;
    }
    (void)z_.release();
    links_.clear();
    openFiles_ = 0;
    return true;
  }

  const char* error() { return z_ ? zip_strerror(z_.get()) : "not open"; }

 private:
  bool open(int flags) {
    z_.reset(zip_open(path_.c_str(), flags, &openError_));
    return static_cast<bool>(z_);
  }
  bool setMode(zip_int64_t index, mode_t mode) {
    return zip_file_set_external_attributes(z_.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                            static_cast<zip_uint32_t>(mode) << 16) == 0;
  }

  fs::path path_;
  ZipPtr z_;
  std::vector<std::unique_ptr<std::string>> links_;  // buffers the archive reads at write time
  int openFiles_ = 0;
  int openError_ = 0;
};



// Adds the folder open at fd, stored under prefix ("Tolvane/..."), and everything below it.
bool addTree(ZipWriter& zip, int fd, const std::string& prefix, mode_t mode) {
  if (!zip.addFolder(prefix + "/", mode & 07777)) return false;
  // closedir closes the descriptor fdopendir took, so a duplicate is listed and fd stays usable
  // for fstatat and openat below.
  Fd scan(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  DIR* dir = scan ? ::fdopendir(scan.get()) : nullptr;
  if (!dir) return false;
  (void)scan.release();  // the listing owns it now
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // Sorting fixes the entry order regardless of readdir.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st;
    // Links are examined, not followed, so a link to a folder is stored as a link.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::string entry = prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || !addTree(zip, sub.get(), entry, st.st_mode)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(kMaxLinkTarget, '\0');
      ssize_t n = ::readlinkat(fd, name.c_str(), target.data(), target.size());
      if (n < 0) return false;
      target.resize(static_cast<size_t>(n));
      if (!zip.addLink(entry, target)) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!zip.addFile(entry, fd, name, st.st_mode & 07777)) return false;
    }
    // sockets, pipes and devices are not backed up
  }
  return true;
}

}  // namespace

bool zipFolderKeepingParent(const fs::path& folder, const fs::path& zipPath) {
  ZipWriter zip(zipPath);
  if (!zip.create()) {
    LogFormat("Cannot create %s: %s", zipPath.c_str(), zipErrorText(zip.openError()).c_str());
    return false;
  }
  // The file is ours from here on (it did not exist): a failed backup leaves no partial archive.
  auto fail = [&] {
    std::error_code ec;
    fs::remove(zipPath, ec);
    return false;
  };
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!root || ::fstat(root.get(), &st) != 0) {
    LogFormat("Cannot open folder %s: %s", folder.c_str(), std::strerror(errno));
    return fail();
  }
  // A path ending in a slash has an empty filename: "/a/Tolvane/" still gives "Tolvane".
  std::string top = folder.filename().empty() ? folder.parent_path().filename().string() : folder.filename().string();
  if (!addTree(zip, root.get(), top, st.st_mode)) {
    LogFormat("Cannot add %s to %s: %s", folder.c_str(), zipPath.c_str(), zip.error());
    return fail();
  }
  return zip.write() || fail();
}

}  // namespace tolvane::installer
