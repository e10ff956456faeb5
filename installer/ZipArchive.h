#pragma once
// Zip archives of the installer (libzip): unpacking the bundled archives into their folders and
// making the backup of an earlier installation. Main thread; synchronous; each failure logs one
// line and returns false.
//
// Unpacking is refused as a whole, before anything is written, when an entry is absolute,
// contains a ".." component, is a link whose target is absolute or leads out of the target
// folder, or is neither a file, a folder nor a link. Every file and folder is then created
// relative to an open folder, without following links (openat with O_NOFOLLOW): an existing
// link in the target is replaced, never written through. Unix mode bits stored in the archive
// are restored (setuid, setgid and sticky bits are dropped; folders stay usable by their owner),
// as are modification times.

#include <filesystem>
#include <string>

namespace tolvane::installer {

// Unpacks every entry of the archive into the folder (which must exist). Existing files of the
// same names are replaced.
bool unpackZip(const std::filesystem::path& archive, const std::filesystem::path& folder);

// Writes the folder, with the folder itself as the archive's top entry (so "Tolvane/..."), to a
// new zip file; fails when the file exists already. Links are stored as links, not followed.
bool zipFolderKeepingParent(const std::filesystem::path& folder, const std::filesystem::path& zipPath);

}  // namespace tolvane::installer
