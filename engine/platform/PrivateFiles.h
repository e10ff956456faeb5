#pragma once
// Files the engine writes for itself (generated pictures) in a folder only the user can reach, so
// that no other user can swap a file under the engine or read what it wrote.
//
// Threads: any; the functions hold no state.

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The folder "tolvane-<uid>" under base (the temporary directory when base is empty), made with
// mode 0700 when missing. Nothing (and why, for the log) when it cannot be made, or when what is
// there is not a real folder of this user with no access for others.
std::optional<std::string> userPrivateFolder(std::string_view base, std::string& why);

// Writes bytes into a new file of mode 0600 whose name is prefix + six unique characters + suffix
// in folder; the name is never one that existed before. Returns the file's path, or nothing (and
// why) when it could not be written whole; a half-written file is removed.
std::optional<std::string> writeUniqueFile(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                           std::string_view bytes, std::string& why);

}  // namespace tolvane
