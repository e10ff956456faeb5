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
// Threads: any; no state. A stalled file system (a network mount that does not answer) can still
// hold the caller inside stat() or open(): callers on a thread that must not wait run this on a
// loader thread with a bound (see the scene's SourceLoader).

#include <string>

namespace tolvane {

enum class MediaFileKind {
  kRegular,     // a readable regular file
  kMissing,     // nothing at the path (or a dangling link)
  kUnreadable,  // there, but this process may not read it
  kNotRegular,  // a FIFO, a device, a socket or a folder
};

// What the path names; `why` says it in a few words for the log when the answer is not kRegular.
MediaFileKind checkMediaFile(const std::string& path, std::string& why);

}  // namespace tolvane
