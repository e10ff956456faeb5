#pragma once
// Zip archives of the installer (libzip): unpacking the bundled archives into their folders
// (ZipUnpack.h) and making the backup of an earlier installation. Main thread; synchronous;
// each failure logs one line and returns false.

#include <filesystem>

#include "installer/ZipUnpack.h"

namespace tolvane::installer {

// Writes the folder, with the folder itself as the archive's top entry (so "Tolvane/..."), to a
// new zip file; fails when the file exists already. Links are stored as links, not followed.
bool zipFolderKeepingParent(const std::filesystem::path& folder, const std::filesystem::path& zipPath);

}  // namespace tolvane::installer
