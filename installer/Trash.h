#pragma once
// Moving items to the user's Trash in the freedesktop.org Trash layout:
// the item goes to "<trash>/files/<name>" and "<trash>/info/<name>.trashinfo" records its
// original path and the deletion time, so that file managers can list and restore it. The
// home trash is "$XDG_DATA_HOME/Trash". Items are renamed, never copied: an item on another
// file system (an external drive) goes to that drive's own trash, "$topdir/.Trash/$uid" or
// "$topdir/.Trash-$uid". Main thread; synchronous.

#include <ctime>
#include <filesystem>
#include <functional>

namespace tolvane::installer {

// The home trash: $XDG_DATA_HOME/Trash, or ~/.local/share/Trash.
std::filesystem::path homeTrashFolder();

// Moves the item (file, folder or link; a link is moved, not followed) into the trash (or its
// drive's trash); now
// gives the deletion time. A name already in the trash gets a number: "Tolvane.2", ... Returns
// false, with one log line, when the item is missing or cannot be moved; nothing is left behind
// in the trash then.
bool moveItemToTrash(const std::filesystem::path& item, const std::filesystem::path& trash,
                     const std::function<std::time_t()>& now);

}  // namespace tolvane::installer
