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

namespace tolvane::installer {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCopyChunk = 64 * 1024;
constexpr size_t kMaxLinkTarget = 4096;
// Files added to an archive stay open until it is written; write it out every so many files
// so that a large folder never runs out of descriptors.
constexpr int kFilesPerWrite = 200;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;


std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

enum class Kind { file, folder, link };

struct Entry {
  zip_uint64_t index = 0;
  std::vector<std::string> parts;  // path components below the target folder
  Kind kind = Kind::file;
  mode_t mode = 0;                 // permission bits
  time_t mtime = 0;
  std::string linkTarget;
};

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

// Whether a relative link target, followed from the link's folder (depth components below the
// target folder), stays inside the target folder. Decided on the text alone: the entries are
// created without following links, so what the target names on disk cannot redirect them.
bool linkStaysInside(const std::string& target, size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  long level = static_cast<long>(depth);
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    std::string_view part(target.data() + start, slash - start);
    if (part == "..") {
      if (--level < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++level;
    }
    start = slash + 1;
  }
  return true;
}

std::optional<std::string> readLinkTarget(zip_t* z, zip_uint64_t index, zip_uint64_t size) {
  if (size > kMaxLinkTarget) return std::nullopt;
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return std::nullopt;
  std::string target(size, '\0');
  zip_int64_t got = size ? zip_fread(f, target.data(), size) : 0;
  zip_fclose(f);
  if (got != static_cast<zip_int64_t>(size) || target.find('\0') != std::string::npos) return std::nullopt;
  return target;
}

// Reads and checks every entry; nothing (after one log line) when one is unreadable or refused.
std::optional<std::vector<Entry>> readEntries(zip_t* z, const fs::path& archive) {
  std::vector<Entry> entries;
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      LogFormat("Unreadable entry %lld in %s", static_cast<long long>(i), archive.c_str());
      return std::nullopt;
    }
    const std::string name = st.name;
    auto refuse = [&](const char* why) {
      LogFormat("Refusing archive %s: entry \"%s\" %s", archive.c_str(), name.c_str(), why);
      return std::nullopt;
    };
    if (name.empty()) return refuse("has no name");
    if (name.front() == '/') return refuse("is an absolute path");
    Entry e;
    e.index = index;
    e.parts = splitPath(name);
    if (std::find(e.parts.begin(), e.parts.end(), "..") != e.parts.end()) return refuse("contains \"..\"");
    if (e.parts.empty()) continue;  // "./" and the like name the target folder itself
    e.kind = name.back() == '/' ? Kind::folder : Kind::file;
    e.mode = e.kind == Kind::folder ? 0755 : 0644;
    e.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
        (attributes >> 16) != 0) {
      const mode_t unixMode = static_cast<mode_t>(attributes >> 16);
      if (S_ISLNK(unixMode)) e.kind = Kind::link;
      else if (S_ISDIR(unixMode)) e.kind = Kind::folder;
      else if (!S_ISREG(unixMode) && (unixMode & S_IFMT) != 0) return refuse("is neither a file, a folder nor a link");
      e.mode = unixMode & 0777;
    }
    if (e.kind == Kind::folder) e.mode |= 0700;
    if (e.kind == Kind::link) {
      auto target = readLinkTarget(z, index, (st.valid & ZIP_STAT_SIZE) ? st.size : 0);
      if (!target) return refuse("is a link without a readable target");
      if (!linkStaysInside(*target, e.parts.size() - 1)) return refuse("is a link that leaves the target folder");
      e.linkTarget = *target;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Opens (creating when asked) the folders of parts[0..count) below root, never following a
// link; fails on anything that is not a real folder.
Fd openFolders(int root, const std::vector<std::string>& parts, size_t count, bool create) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && current; ++i) {
    if (create && ::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return Fd();
    current = Fd(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

// Removes what stands at name unless it is a folder (a file or link is replaced, as the unpack
// replaces files of the same name).
bool clearName(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

bool writeFile(zip_t* z, const Entry& e, int folder) {
  const std::string& name = e.parts.back();
  if (!clearName(folder, name)) return false;
  Fd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  zip_file_t* in = zip_fopen_index(z, e.index, 0);
  if (!in) {
    errno = EIO;
    return false;
  }
  std::vector<char> buffer(kCopyChunk);
  bool ok = true;
  for (;;) {
    zip_int64_t got = zip_fread(in, buffer.data(), buffer.size());
    if (got < 0) {  // includes a checksum mismatch at the end
      errno = EIO;
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(got)))) {
      ok = false;
      break;
    }
  }
  zip_fclose(in);
  if (!ok) return false;
  if (::fchmod(out.get(), e.mode) != 0) return false;
  if (e.mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, {e.mtime, 0}};
    ::futimens(out.get(), times);
  }
  return true;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace

bool unpackZip(const fs::path& archive, const fs::path& folder) {
  int error = 0;
  ZipPtr z(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!z) {
    LogFormat("Cannot open archive %s: %s", archive.c_str(), zipErrorText(error).c_str());
    return false;
  }
  auto entries = readEntries(z.get(), archive);
  if (!entries) return false;

  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    LogFormat("Cannot open folder %s: %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  for (const Entry& e : *entries) {
    const bool isFolder = e.kind == Kind::folder;
    Fd parent = openFolders(root.get(), e.parts, e.parts.size() - 1, true);
    bool ok = static_cast<bool>(parent);
    if (ok && isFolder) {
      ok = ::mkdirat(parent.get(), e.parts.back().c_str(), 0700) == 0 || errno == EEXIST;
      if (ok) ok = static_cast<bool>(Fd(::openat(parent.get(), e.parts.back().c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    } else if (ok && e.kind == Kind::link) {
      ok = clearName(parent.get(), e.parts.back()) &&
           ::symlinkat(e.linkTarget.c_str(), parent.get(), e.parts.back().c_str()) == 0;
    } else if (ok) {
      ok = writeFile(z.get(), e, parent.get());
    }
    if (!ok) {
      LogFormat("Cannot unpack %s from %s into %s: %s", joined(e.parts).c_str(), archive.c_str(),
                folder.c_str(), std::strerror(errno));
      return false;
    }
  }
  // Folder modes last (deepest first), so that a read-only folder was still writable while its
  // files were made.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (it->kind != Kind::folder) continue;
    Fd dir = openFolders(root.get(), it->parts, it->parts.size(), false);
    if (!dir || ::fchmod(dir.get(), it->mode) != 0) {
      LogFormat("Cannot set the mode of %s in %s: %s", joined(it->parts).c_str(), folder.c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

namespace {

class ZipWriter {
 public:
  ZipWriter(fs::path path) : path_(std::move(path)) {}

  bool create() { return open(ZIP_CREATE | ZIP_EXCL); }
  int openError() const { return openError_; }

  bool addFolder(const std::string& name, mode_t mode) {
    zip_int64_t index = zip_dir_add(z_.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
    return index >= 0 && setMode(index, S_IFDIR | mode);
  }

  bool addLink(const std::string& name, const std::string& target) {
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
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
      ::close(fd);
      return false;
    }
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
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st;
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
  std::string top = folder.filename().empty() ? folder.parent_path().filename().string() : folder.filename().string();
  if (!addTree(zip, root.get(), top, st.st_mode)) {
    LogFormat("Cannot add %s to %s: %s", folder.c_str(), zipPath.c_str(), zip.error());
    return fail();
  }
  return zip.write() || fail();
}

}  // namespace tolvane::installer
