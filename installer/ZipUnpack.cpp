#include "installer/ZipUnpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <utility>

#include "engine/platform/Log.h"
#include "installer/Files.h"
#include "installer/ZipSupport.h"

namespace tolvane::installer {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCopyChunk = 64 * 1024;
constexpr size_t kMaxLinkTarget = 4096;
// The kernel's own bound on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;
// What one entry is counted as on disk when the free space is checked: data rounded up to
// blocks, and a block for each folder and link.
constexpr uint64_t kBlockBytes = 4096;
constexpr const char* kStagingPrefix = ".tolvane-unpack-";
constexpr int kStagingNameTries = 100;

enum class Kind { none, folder, file, link, other, clash };

struct Entry {
  zip_uint64_t index = 0;
  std::string name;                // as stored in the archive
  std::vector<std::string> parts;  // path components below the target folder
  Kind kind = Kind::file;
  mode_t mode = 0;                 // permission bits
  time_t mtime = 0;
  uint64_t size = 0;               // declared unpacked size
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

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}
std::string joined(const std::vector<std::string>& parts) { return joined(parts, parts.size()); }

// "12 KiB", "300 MiB": rounded up, so that a size above a limit never prints as the limit.
std::string sizeText(uint64_t bytes) {
  if (bytes < (uint64_t{1} << 20)) return std::to_string((bytes + 1023) >> 10) + " KiB";
  return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MiB";
}
// The same for what is free, rounded down.
std::string freeText(uint64_t bytes) {
  return bytes < (uint64_t{1} << 20) ? std::to_string(bytes >> 10) + " KiB" : std::to_string(bytes >> 20) + " MiB";
}

// Whether a relative link text, followed from the link's folder (depth components below the
// target folder), stays inside the target folder by its text alone.
bool linkTextStaysInside(const std::string& target, size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  long level = static_cast<long>(depth);
  for (const std::string& part : splitPath(target)) {
    if (part == "..") {
      if (--level < 0) return false;
    } else {
      ++level;
    }
  }
  return true;
}

Kind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::folder;
  if (S_ISLNK(mode)) return Kind::link;
  if (S_ISREG(mode)) return Kind::file;
  return Kind::other;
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

Fd openSubfolder(int folder, const std::string& name) {
  return Fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in an open folder, sorted; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(int folder) {
  Fd scan(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = scan ? ::fdopendir(scan.get()) : nullptr;
  if (!dir) return std::nullopt;
  (void)scan.release();  // the listing owns it now
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes name in folder and everything below it, following no link.
bool removeTree(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(folder, name.c_str(), 0) == 0;
  Fd sub = openSubfolder(folder, name);
  auto names = sub ? listFolder(sub.get()) : std::nullopt;
  if (!names) return false;
  bool ok = true;
  for (const std::string& child : *names) ok = removeTree(sub.get(), child) && ok;
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

std::optional<std::string> readLinkAt(int folder, const std::string& name) {
  std::string text(kMaxLinkTarget, '\0');
  ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  if (n < 0 || static_cast<size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

// What one tree holds at parts[0..count), no link followed: none when a folder on the way is
// missing or is not a real folder. Nothing when it cannot be read.
std::optional<Kind> layerKind(int root, const std::vector<std::string>& parts, size_t count) {
  if (count == 0) return Kind::folder;
  Fd dir = openFolders(root, parts, count - 1, false);
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Kind::none;
    return std::nullopt;
  }
  struct stat st;
  if (::fstatat(dir.get(), parts[count - 1].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::optional<Kind>(Kind::none) : std::nullopt;
  return kindOfMode(st.st_mode);
}

// The tree as it will stand once the staging folder is moved into the target: the staged
// entries over what the target holds. Names in hidden are looked through in the target (the
// staging folder itself, and what the caller removes before the move).
class Overlay {
 public:
  Overlay(int stage, int target, std::vector<std::string> hidden)
      : stage_(stage), target_(target), hidden_(std::move(hidden)) {}

  // What stands at parts[0..count), no link followed; clash where a staged folder meets a
  // file or link of the target, or the other way round.
  std::optional<Kind> kind(const std::vector<std::string>& parts, size_t count) const {
    auto staged = layerKind(stage_, parts, count);
    auto existing = isHidden(parts, count) ? std::optional<Kind>(Kind::none) : layerKind(target_, parts, count);
    if (!staged || !existing) return std::nullopt;
    if (*staged == Kind::folder) return *existing == Kind::none || *existing == Kind::folder ? Kind::folder : Kind::clash;
    if (*staged != Kind::none) return *existing == Kind::folder ? Kind::clash : *staged;
    return existing;
  }

  enum class Reach { inside, leaves, unreadable, loops };

  // Where the link at parts, with the text, leads: the text's components are followed from the
  // link's folder, every link on the way (staged or existing) is followed in turn, and ".."
  // goes up from where the links led, as the kernel resolves it. A missing component ends the
  // walk inside (the link dangles).
  Reach resolve(const std::vector<std::string>& parts, const std::string& text) const {
    std::vector<std::string> at(parts.begin(), parts.end() - 1);
    std::deque<std::string> pending;
    if (text.empty() || text.front() == '/') return Reach::leaves;
    for (std::string& part : splitPath(text)) pending.push_back(std::move(part));
    int hops = 0;
    while (!pending.empty()) {
      std::string part = std::move(pending.front());
      pending.pop_front();
      if (part == "..") {
        if (at.empty()) return Reach::leaves;
        at.pop_back();
        continue;
      }
      at.push_back(std::move(part));
      auto k = kind(at, at.size());
      if (!k || *k == Kind::clash) return Reach::unreadable;
      if (*k == Kind::none || *k == Kind::file || *k == Kind::other) return Reach::inside;
      if (*k == Kind::folder) continue;
      if (++hops > kMaxLinkHops) return Reach::loops;
      auto next = linkText(at);
      if (!next) return Reach::unreadable;
      if (next->empty() || next->front() == '/') return Reach::leaves;
      at.pop_back();
      auto nextParts = splitPath(*next);
      pending.insert(pending.begin(), nextParts.begin(), nextParts.end());
    }
    return Reach::inside;
  }

 private:
  bool isHidden(const std::vector<std::string>& parts, size_t count) const {
    return count > 0 && std::find(hidden_.begin(), hidden_.end(), parts[0]) != hidden_.end();
  }
  std::optional<std::string> linkText(const std::vector<std::string>& parts) const {
    auto staged = layerKind(stage_, parts, parts.size());
    const int root = staged == Kind::link ? stage_ : target_;
    Fd dir = openFolders(root, parts, parts.size() - 1, false);
    return dir ? readLinkAt(dir.get(), parts.back()) : std::nullopt;
  }

  int stage_;
  int target_;
  std::vector<std::string> hidden_;
};

const char* reachProblem(Overlay::Reach reach) {
  switch (reach) {
    case Overlay::Reach::inside: return nullptr;
    case Overlay::Reach::leaves: return "is a link that leaves the target folder";
    case Overlay::Reach::loops: return "is a link in a loop of links";
    case Overlay::Reach::unreadable: return "is a link whose way cannot be checked";
  }
  return "is a link whose way cannot be checked";
}

// Why an entry of the kind cannot stand at parts in the overlay, or nothing.
std::optional<std::string> placementProblem(const Overlay& overlay, const std::vector<std::string>& parts,
                                            Kind entryKind) {
  for (size_t count = 1; count < parts.size(); ++count) {
    auto k = overlay.kind(parts, count);
    if (!k) return "lies below " + joined(parts, count) + ", which cannot be read";
    if (*k == Kind::link) return "lies below the link " + joined(parts, count);
    if (*k == Kind::clash) return "lies below " + joined(parts, count) + ", where a folder meets a file or link";
    if (*k != Kind::none && *k != Kind::folder) return "lies below the file " + joined(parts, count);
  }
  auto k = overlay.kind(parts, parts.size());
  if (!k) return std::string("cannot be checked: ") + std::strerror(errno);
  if (*k == Kind::clash) return "meets a folder where a file or link stands, or the other way round";
  if (entryKind == Kind::folder && *k != Kind::none && *k != Kind::folder)
    return *k == Kind::link ? "would turn a link into a folder" : "would turn a file into a folder";
  if (entryKind != Kind::folder && *k == Kind::folder) return "would replace a folder";
  return std::nullopt;
}

std::optional<std::string> readLinkEntry(zip_t* z, zip_uint64_t index, uint64_t size) {
  if (size > kMaxLinkTarget) return std::nullopt;
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return std::nullopt;
  std::string target(size, '\0');
  zip_int64_t got = size ? zip_fread(f, target.data(), size) : 0;
  zip_fclose(f);
  if (got != static_cast<zip_int64_t>(size) || target.find('\0') != std::string::npos) return std::nullopt;
  return target;
}

// Records a failure: one log line, and the text for the page.
bool fail(UnpackFailure& failure, std::string entry, std::string reason, const std::string& line) {
  logLine(line);
  failure.entry = std::move(entry);
  failure.reason = std::move(reason);
  return false;
}

// Reads and checks every entry before anything is written.
std::optional<std::vector<Entry>> readEntries(zip_t* z, const fs::path& archive, const UnpackLimits& limits,
                                              UnpackFailure& failure) {
  std::vector<Entry> entries;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.maxEntries) {
    const std::string why =
        "holds " + std::to_string(count) + " entries, more than the limit of " + std::to_string(limits.maxEntries);
    fail(failure, "", why, "Refusing archive " + archive.string() + ": it " + why);
    return std::nullopt;
  }
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      fail(failure, "", "entry " + std::to_string(i) + " is unreadable",
           "Unreadable entry " + std::to_string(i) + " in " + archive.string());
      return std::nullopt;
    }
    const std::string name = st.name;
    auto refuse = [&](const std::string& why) {
      fail(failure, name, why, "Refusing archive " + archive.string() + ": entry \"" + name + "\" " + why);
      return std::nullopt;
    };
    if (name.empty()) return refuse("has no name");
    if (name.front() == '/') return refuse("is an absolute path");
    Entry e;
    e.index = index;
    e.name = name;
    e.parts = splitPath(name);
    if (std::find(e.parts.begin(), e.parts.end(), "..") != e.parts.end()) return refuse("contains \"..\"");
    if (e.parts.empty()) continue;  // "./" and the like name the target folder itself
    e.kind = name.back() == '/' ? Kind::folder : Kind::file;
    e.mode = e.kind == Kind::folder ? 0755 : 0644;
    e.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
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
      auto target = readLinkEntry(z, index, e.size);
      if (!target) return refuse("is a link without a readable target");
      if (!linkTextStaysInside(*target, e.parts.size() - 1)) return refuse("is a link that leaves the target folder");
      e.linkTarget = *target;
    }
    if (e.kind == Kind::file && e.size > limits.maxEntryBytes)
      return refuse("unpacks to " + sizeText(e.size) + ", more than the limit of " +
                    freeText(limits.maxEntryBytes) + " for one file");
    if (e.kind == Kind::file) total += e.size;
    if (total > limits.maxArchiveBytes) {
      const std::string why = "unpacks to more than the limit of " + freeText(limits.maxArchiveBytes);
      fail(failure, "", why, "Refusing archive " + archive.string() + ": it " + why);
      return std::nullopt;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<uint64_t> statvfsFreeBytes(int folder) {
  struct statvfs vfs;
  if (::fstatvfs(folder, &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

uint64_t bytesOnDisk(const std::vector<Entry>& entries) {
  uint64_t need = 0;
  for (const Entry& e : entries)
    need += e.kind == Kind::file ? (e.size + kBlockBytes - 1) / kBlockBytes * kBlockBytes : kBlockBytes;
  return need;
}

// Copies one file entry into a new file in folder, no more bytes than it declared.
bool writeFile(zip_t* z, const Entry& e, int folder, std::string& why) {
  const std::string& name = e.parts.back();
  auto error = [&](const std::string& text) {
    why = text;
    ::unlinkat(folder, name.c_str(), 0);
    return false;
  };
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return error(std::strerror(errno));
  Fd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    why = std::strerror(errno);
    return false;
  }
  zip_file_t* in = zip_fopen_index(z, e.index, 0);
  if (!in) return error(zip_strerror(z));
  std::vector<char> buffer(kCopyChunk);
  uint64_t written = 0;
  std::string problem;
  for (;;) {
    zip_int64_t got = zip_fread(in, buffer.data(), buffer.size());
    if (got < 0) {  // includes a checksum mismatch at the end
      problem = std::string("damaged data: ") + zip_file_strerror(in);
      break;
    }
    if (got == 0) break;
    written += static_cast<uint64_t>(got);
    if (written > e.size) {
      problem = "holds more data than its declared size";
      break;
    }
    if (!writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(got)))) {
      problem = std::strerror(errno);
      break;
    }
  }
  zip_fclose(in);
  if (!problem.empty()) return error(problem);
  if (written != e.size) return error("holds less data than its declared size");
  if (::fchmod(out.get(), e.mode) != 0) return error(std::strerror(errno));
  if (e.mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, {e.mtime, 0}};
    ::futimens(out.get(), times);
  }
  // A full disk or a network file system may report the failed write only now.
  if (::close(out.release()) != 0) return error(std::strerror(errno));
  return true;
}

// Writes one entry into the staging folder.
bool writeEntry(zip_t* z, const Entry& e, int stage, std::string& why) {
  Fd parent = openFolders(stage, e.parts, e.parts.size() - 1, true);
  if (!parent) {
    why = std::strerror(errno);
    return false;
  }
  const char* leaf = e.parts.back().c_str();
  switch (e.kind) {
    case Kind::folder:
      if ((::mkdirat(parent.get(), leaf, 0700) != 0 && errno != EEXIST) || !openSubfolder(parent.get(), leaf)) {
        why = std::strerror(errno);
        return false;
      }
      return true;
    case Kind::link:
      if ((::unlinkat(parent.get(), leaf, 0) != 0 && errno != ENOENT) ||
          ::symlinkat(e.linkTarget.c_str(), parent.get(), leaf) != 0) {
        why = std::strerror(errno);
        return false;
      }
      return true;
    default: return writeFile(z, e, parent.get(), why);
  }
}

// Checks every staged item against the overlay: no clash with the target, and every link
// staying inside. bad/why name the first item that fails.
bool checkStagedTree(const Overlay& overlay, int folder, std::vector<std::string>& parts,
                     const std::string& stagingName, std::string& bad, std::string& why) {
  auto names = listFolder(folder);
  if (!names) {
    bad = joined(parts);
    why = std::string("cannot be listed: ") + std::strerror(errno);
    return false;
  }
  for (const std::string& name : *names) {
    parts.push_back(name);
    auto failed = [&](std::string text) {
      bad = joined(parts);
      why = std::move(text);
      return false;
    };
    if (parts.size() == 1 && name == stagingName) return failed("has the staging folder's name");
    auto k = overlay.kind(parts, parts.size());
    if (!k) return failed("cannot be checked");
    if (*k == Kind::clash) return failed("meets a folder where a file or link stands, or the other way round");
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      auto text = readLinkAt(folder, name);
      if (!text) return failed("is a link that cannot be read");
      if (const char* problem = reachProblem(overlay.resolve(parts, *text))) return failed(problem);
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub = openSubfolder(folder, name);
      if (!sub) return failed(std::strerror(errno));
      if (!checkStagedTree(overlay, sub.get(), parts, stagingName, bad, why)) return false;
    }
    parts.pop_back();
  }
  return true;
}

// Renames name from one folder to the other unless something stands there by then. A file
// system without the kernel's no-replace flag (some network shares) gets a check just before.
bool renameWithoutReplacing(int from, int to, const std::string& name) {
  if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st;
  if (::fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return errno == ENOENT && ::renameat(from, name.c_str(), to, name.c_str()) == 0;
}

// Moves everything in from into to: new names whole, folders merged, files and links replaced.
bool mergeInto(int from, int to, std::vector<std::string>& parts, std::string& bad, std::string& why) {
  auto names = listFolder(from);
  if (!names) {
    bad = joined(parts);
    why = std::strerror(errno);
    return false;
  }
  for (const std::string& name : *names) {
    parts.push_back(name);
    auto failed = [&](std::string text) {
      bad = joined(parts);
      why = std::move(text);
      return false;
    };
    struct stat staged, existing;
    if (::fstatat(from, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) return failed(std::strerror(errno));
    if (::fstatat(to, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return failed(std::strerror(errno));
      if (!renameWithoutReplacing(from, to, name)) return failed(std::strerror(errno));
    } else if (S_ISDIR(staged.st_mode) && S_ISDIR(existing.st_mode)) {
      Fd source = openSubfolder(from, name);
      Fd target = openSubfolder(to, name);
      if (!source || !target) return failed(std::strerror(errno));
      if (!mergeInto(source.get(), target.get(), parts, bad, why)) return false;
    } else if (!S_ISDIR(staged.st_mode) && !S_ISDIR(existing.st_mode)) {
      if (::renameat(from, name.c_str(), to, name.c_str()) != 0) return failed(std::strerror(errno));
    } else {
      return failed("meets a folder where a file or link stands, or the other way round");
    }
    parts.pop_back();
  }
  return true;
}

std::string randomStagingName() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[10];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string name = kStagingPrefix;
  for (unsigned char b : bytes) name += kDigits[b % 36];
  return name;
}

}  // namespace

std::string UnpackFailure::text() const {
  return entry.empty() ? reason : "entry \"" + entry + "\": " + reason;
}

struct StagedUnpack::State {
  fs::path archive;
  fs::path folder;
  Fd target;
  Fd stage;
  std::string stagingName;
  std::vector<Entry> entries;
  bool committed = false;
};

StagedUnpack::StagedUnpack(std::unique_ptr<State> state) : state_(std::move(state)) {}

StagedUnpack::~StagedUnpack() {
  if (!state_->committed && !removeTree(state_->target.get(), state_->stagingName))
    LogFormat("Cannot remove %s: %s", (state_->folder / state_->stagingName).c_str(), std::strerror(errno));
}

std::unique_ptr<StagedUnpack> StagedUnpack::stage(const fs::path& archive, const fs::path& folder,
                                                  const UnpackLimits& limits, UnpackFailure& failure,
                                                  const std::vector<std::string>& hiddenNames) {
  int error = 0;
  ZipPtr z(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!z) {
    const std::string why = "not a readable archive (" + zipErrorText(error) + ")";
    fail(failure, "", why, "Cannot open archive " + archive.string() + ": " + why);
    return nullptr;
  }
  auto entries = readEntries(z.get(), archive, limits, failure);
  if (!entries) return nullptr;

  auto state = std::make_unique<State>();
  state->archive = archive;
  state->folder = folder;
  state->target = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state->target) {
    fail(failure, "", std::string("cannot open the folder: ") + std::strerror(errno),
         "Cannot open folder " + folder.string() + ": " + std::strerror(errno));
    return nullptr;
  }
  const uint64_t need = bytesOnDisk(*entries);
  const auto freeBytes = limits.freeBytes ? limits.freeBytes(state->target.get()) : statvfsFreeBytes(state->target.get());
  if (freeBytes && *freeBytes < need) {
    const std::string why =
        "needs " + sizeText(need) + " but only " + freeText(*freeBytes) + " are free in " + folder.string();
    fail(failure, "", why, "Cannot unpack " + archive.string() + ": it " + why);
    return nullptr;
  }
  for (int i = 0; i < kStagingNameTries && !state->stage; ++i) {
    std::string name = randomStagingName();
    if (::mkdirat(state->target.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    state->stagingName = name;
    state->stage = openSubfolder(state->target.get(), name);
  }
  if (!state->stage) {
    fail(failure, "", std::string("cannot make a staging folder: ") + std::strerror(errno),
         "Cannot make a staging folder in " + folder.string() + ": " + std::strerror(errno));
    if (!state->stagingName.empty()) ::unlinkat(state->target.get(), state->stagingName.c_str(), AT_REMOVEDIR);
    return nullptr;
  }
  state->entries = std::move(*entries);
  std::unique_ptr<StagedUnpack> staged(new StagedUnpack(std::move(state)));
  State& s = *staged->state_;

  std::vector<std::string> hidden = hiddenNames;
  hidden.push_back(s.stagingName);
  const Overlay overlay(s.stage.get(), s.target.get(), hidden);
  for (const Entry& e : s.entries) {
    const std::string name = joined(e.parts);
    if (auto problem = placementProblem(overlay, e.parts, e.kind)) {
      fail(failure, name, *problem, "Refusing archive " + archive.string() + ": entry \"" + name + "\" " + *problem);
      return nullptr;
    }
    std::string why;
    if (!writeEntry(z.get(), e, s.stage.get(), why)) {
      fail(failure, name, why,
           "Cannot unpack " + name + " from " + archive.string() + " into " + folder.string() + ": " + why);
      return nullptr;
    }
    if (e.kind == Kind::link) {
      if (const char* problem = reachProblem(overlay.resolve(e.parts, e.linkTarget))) {
        fail(failure, name, problem, "Refusing archive " + archive.string() + ": entry \"" + name + "\" " + problem);
        return nullptr;
      }
    }
  }
  // Links made later can change where earlier ones lead: every link once more, as a whole.
  std::vector<std::string> parts;
  std::string bad, why;
  if (!checkStagedTree(overlay, s.stage.get(), parts, s.stagingName, bad, why)) {
    fail(failure, bad, why, "Refusing archive " + archive.string() + ": entry \"" + bad + "\" " + why);
    return nullptr;
  }
  return staged;
}

bool StagedUnpack::commit(UnpackFailure& failure) {
  State& s = *state_;
  if (s.committed) return fail(failure, "", "already unpacked", "Archive " + s.archive.string() + " already unpacked");
  // The target may have changed since the entries were staged (a folder moved away).
  const Overlay overlay(s.stage.get(), s.target.get(), {s.stagingName});
  std::vector<std::string> parts;
  std::string bad, why;
  if (!checkStagedTree(overlay, s.stage.get(), parts, s.stagingName, bad, why))
    return fail(failure, bad, why, "Refusing archive " + s.archive.string() + ": entry \"" + bad + "\" " + why);
  if (!mergeInto(s.stage.get(), s.target.get(), parts, bad, why))
    return fail(failure, bad, why,
                "Cannot move " + bad + " of " + s.archive.string() + " into " + s.folder.string() + ": " + why);
  s.committed = true;
  if (!removeTree(s.target.get(), s.stagingName))
    LogFormat("Cannot remove %s: %s", (s.folder / s.stagingName).c_str(), std::strerror(errno));
  // Folder modes last (deepest first), so that a read-only folder was still writable while its
  // entries were moved in.
  for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it) {
    if (it->kind != Kind::folder) continue;
    Fd dir = openFolders(s.target.get(), it->parts, it->parts.size(), false);
    if (!dir || ::fchmod(dir.get(), it->mode) != 0) {
      const std::string name = joined(it->parts);
      return fail(failure, name, std::string("cannot set its mode: ") + std::strerror(errno),
                  "Cannot set the mode of " + name + " in " + s.folder.string() + ": " + std::strerror(errno));
    }
  }
  return true;
}

bool unpackZip(const fs::path& archive, const fs::path& folder, const UnpackLimits& limits, UnpackFailure* failure) {
  UnpackFailure local;
  UnpackFailure& out = failure ? *failure : local;
  auto staged = StagedUnpack::stage(archive, folder, limits, out);
  return staged && staged->commit(out);
}

}  // namespace tolvane::installer
