#pragma once
// Reading user files that the engine does not control (shader files, the pictures they name)
// without trusting their kind, size or links: only regular files of bounded size are read, and a
// file named relative to a folder must stay inside it.
//
// Threads: any; the functions hold no state.

#include <cstddef>
#include <optional>
#include <string>

namespace tolvane {

enum class FileReadOutcome {
  kRead,        // the whole file is in the text
  kMissing,     // nothing at the path (or an empty path)
  kFolder,      // the path names a folder
  kNotRegular,  // a device, a pipe, a socket: never opened for reading
  kTooLarge,    // more than the given number of bytes
  kUnreadable,  // it could not be opened or read
};

// Reads a regular file of at most maxBytes whole into text. The file is opened without blocking
// (a pipe put in a file's place cannot stall the caller) and checked on the opened descriptor.
FileReadOutcome readRegularFile(const std::string& path, size_t maxBytes, std::string& text);

// The real path of a regular file named by `relative` inside `folder`, or nothing when the name
// is empty or absolute, holds a ".." component, or resolves (through links) to anything outside
// the folder's real path or to anything but a regular file.
std::optional<std::string> resolveFileInsideFolder(const std::string& folder, const std::string& relative);

}  // namespace tolvane
