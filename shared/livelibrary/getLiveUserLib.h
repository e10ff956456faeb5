#pragma once
// Finds Live's User Library: Live keeps one preferences folder per version,
// "<home>/Library/Preferences/Ableton/Live <version>", and the "Library.cfg" inside it names the
// User Library folder. (On Linux Live runs under a compatibility layer whose home folder mirrors
// that layout; a caller that knows the preferences folder itself passes it to getUserLibrary.)
//
// Contract: no state, no logging, no exceptions; every call may use a fresh instance, from any
// thread. Paths are plain text paths. "Reachable" means the path names something that exists
// (links followed).

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

class getLiveUserLib {
 public:
  // Status written by getUserLibrary.
  enum Status : uint32_t {
    kFound = 0,            // path read, folder reachable
    kNoLibraryCfg = 1,     // no "Library.cfg" in the preferences folder; no path
    kNotReachable = 2,     // path read, folder not reachable (a volume not mounted); path given
    kNotRun = 3,           // stored on entry; a caller never sees it after the call
    kNoUserLibrary = 4,    // no lines, or no project name or path in the User Library block
  };

  // The newest preferences folder under the current user's home folder, or nothing.
  std::optional<std::string> getLatestPreferenceFolder() const;
  // "<home>/Library/Preferences/Ableton/Live <version>"; whether it exists is not checked.
  std::string getPreferenceFolderUsingVersionIdentifier(const std::string& version) const;
  // The preferences folder of the newest Live version under the given home folder, or nothing
  // when no entry of "<home>/Library/Preferences/Ableton/" begins with "Live ".
  std::optional<std::string> getLatestPreferenceFolderUsingHomeDirectory(const std::string& home) const;
  // The User Library path read from "<prefsFolder>/Library.cfg", or nothing; errorInt receives
  // the status (kFound and kNotReachable come with a path).
  std::optional<std::string> getUserLibrary(const std::string& prefsFolder, uint32_t& errorInt) const;

  // The current user's home folder ($HOME, else the password database).
  static std::string homeFolder();
};

}  // namespace tolvane
