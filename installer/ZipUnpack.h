#pragma once
// Unpacking the installer's zip archives (libzip) into a folder, all or nothing. Main thread;
// synchronous; each failure logs one line, fills an UnpackFailure and returns false.
//
// Rules:
// - The archive is read and checked as a whole before anything is written: an entry that is
//   absolute, contains a ".." component, is neither a file, a folder nor a link, or is a link
//   whose text is absolute or climbs out of the target folder refuses the archive. So do sizes
//   above the limits (UnpackLimits) and more data than the target's file system has free.
// - Every entry is written into a new staging folder inside the target folder
//   (".tolvane-unpack-<random>"), through folder descriptors opened without following links
//   (openat, O_NOFOLLOW): an entry below a link, or a folder where a link or file stands, is
//   refused, whether that link came from the archive or already stands in the target.
// - A link is resolved against the tree as it will stand once in place (the staged entries over
//   what the target holds, following the links of both) when it is made, again when every entry
//   is written, and again just before the move: one that leads out of the target refuses the
//   archive. A link that names something missing (dangling) is kept.
// - Only when every entry was written and checked (libzip checks each file's CRC) is the staged
//   tree moved into the target with renames: new names go in whole, existing folders are merged,
//   existing files and links of the same names are replaced (never written through). On any
//   failure the staging folder is removed and the target is left as it was.
// - Unix mode bits stored in the archive are restored (setuid, setgid and sticky dropped; a
//   folder stays usable by its owner) once in place, as are modification times.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::installer {

// Far above what the installer's archives hold (the suite is tens of megabytes), far below what a
// damaged or hostile archive could ask for.
inline constexpr uint64_t kMaxUnpackEntryBytes = uint64_t{512} << 20;
inline constexpr uint64_t kMaxUnpackArchiveBytes = uint64_t{2} << 30;
inline constexpr uint64_t kMaxUnpackEntries = 100000;

struct UnpackLimits {
  uint64_t maxEntryBytes = kMaxUnpackEntryBytes;      // one file's unpacked size
  uint64_t maxArchiveBytes = kMaxUnpackArchiveBytes;  // the sum over every file
  uint64_t maxEntries = kMaxUnpackEntries;
  // Bytes free for this user on the file system of the open folder; statvfs when empty. Nothing
  // when it cannot be told (the unpack then goes ahead and a full disk fails the write).
  std::function<std::optional<uint64_t>(int folderFd)> freeBytes;
};

// Why an unpack failed, for the page that reports it.
struct UnpackFailure {
  std::string entry;   // the entry's name in the archive; empty when no single entry failed
  std::string reason;  // one line
  // "entry "<entry>": <reason>", or the reason alone.
  std::string text() const;
};

// An archive unpacked into a staging folder inside the target folder, not yet in place.
// Dropping it without commit() removes the staging folder.
class StagedUnpack {
 public:
  // Reads, checks and writes every entry. hiddenNames are names directly in the target folder
  // that the caller removes before commit(): the checks look through them as if they were gone.
  // Nothing (staging removed, failure filled) on any failure.
  static std::unique_ptr<StagedUnpack> stage(const std::filesystem::path& archive,
                                             const std::filesystem::path& folder, const UnpackLimits& limits,
                                             UnpackFailure& failure,
                                             const std::vector<std::string>& hiddenNames = {});
  ~StagedUnpack();
  StagedUnpack(const StagedUnpack&) = delete;
  StagedUnpack& operator=(const StagedUnpack&) = delete;

  // Checks the staged tree against the target as it stands now and moves it in. Once only.
  bool commit(UnpackFailure& failure);

  struct State;

 private:
  explicit StagedUnpack(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Stages and commits at once. Existing files of the same names are replaced.
bool unpackZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
               const UnpackLimits& limits = {}, UnpackFailure* failure = nullptr);

}  // namespace tolvane::installer
