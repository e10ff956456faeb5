#pragma once
// Whether a path names a file the engine may open for reading media: a regular file (a symbolic
// link to one counts) that this process can read. Anything else is refused before a read could
// wait: a FIFO (opening one that nobody writes waits for a writer), a character or block device
// (/dev/zero never ends, a tape or a serial line may act on being opened), a socket or a folder.
//
// The path is looked at with stat() before anything is opened, then opened without waiting
// (O_NONBLOCK, so even a FIFO swapped in between does not hold the caller) and looked at again on
// the open descriptor, so the answer is about the file that was opened.
//
// MediaFile keeps that descriptor: everything that reads a clip afterwards (the probe, the index,
// the decoders, a load to memory) reads this one file and never resolves the path again, so a
// path renamed, replaced or swapped for a FIFO after the check changes nothing about the load.
// Reads are positional (pread): readers that share one MediaFile do not share a file position.
// The descriptor closes when the last holder lets go.
//
// Threads: any; checkMediaFile() and MediaFile::open() hold no state, a MediaFile's reads may run
// on several threads at once. A stalled file system (a network mount that does not answer) can
// still hold the caller inside stat(), open() or a read: callers on a thread that must not wait
// run loads on the scene's loader, with a bound (SourceLoader.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/platform/UniqueFd.h"

namespace tolvane {

enum class MediaFileKind {
  kRegular,     // a readable regular file
  kMissing,     // nothing at the path (or a dangling link)
  kUnreadable,  // there, but this process may not read it
  kNotRegular,  // a FIFO, a device, a socket or a folder
};

// What the path names; `why` says it in a few words for the log when the answer is not kRegular.
MediaFileKind checkMediaFile(const std::string& path, std::string& why);

class MediaFile {
 public:
  // Checks the path as checkMediaFile() does and keeps the checked descriptor. Null when the
  // answer is not kRegular (`kind` and `why` say what it was).
  static std::shared_ptr<const MediaFile> open(const std::string& path, MediaFileKind& kind, std::string& why);
  // The same without the reason (tests, callers that log the kind themselves).
  static std::shared_ptr<const MediaFile> open(const std::string& path);

  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  // Reads up to `size` bytes at `offset`: the count read, 0 at the end of the file, -1 on a read
  // error (errno is kept). Interrupted reads are retried.
  int64_t readAt(int64_t offset, void* out, size_t size) const;
  // Exactly `size` bytes at `offset` (several reads when the kernel gives fewer); false on an
  // error or when the file ends first.
  bool readExactlyAt(int64_t offset, void* out, size_t size) const;
  // The file's size now (it may have grown or shrunk since it was opened); -1 on error.
  int64_t sizeBytes() const;
  // The path the file was opened by, for log lines only: it may name another file by now.
  const std::string& path() const { return path_; }

 private:
  MediaFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  const UniqueFd fd_;
  const std::string path_;
};

}  // namespace tolvane
