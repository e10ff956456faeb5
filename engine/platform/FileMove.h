#pragma once
// Moving finished files into place, and claiming unique file names.
//
// Threads: any; the functions hold no state.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

// Moves a file to `to`, replacing a file there. Within one file system this is a rename. Across
// file systems (EXDEV) the bytes are copied into a hidden partial file beside `to`, flushed to the
// disk (fsync), renamed over `to`, and only then is `from` unlinked. On any failure nothing at
// `to` is half-written, `from` stays where it was, the result is false and `why` says what failed.
bool moveFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& why);

// Claims "<folder>/<stem><suffix>", or "<folder>/<stem>-<n><suffix>" with the smallest n from 1
// on when the name is taken, by creating an empty file of that name exclusively (O_EXCL), so two
// claims never get the same name, even from two processes. Nothing when no name could be made
// (the folder is missing or not writable; `why` says why).
std::optional<std::filesystem::path> claimUniqueFile(const std::filesystem::path& folder, const std::string& stem,
                                                     const std::string& suffix, std::string& why);

}  // namespace tolvane
