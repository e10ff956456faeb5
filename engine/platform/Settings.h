#pragma once
// The user's settings: one key=value file, "$XDG_CONFIG_HOME/tolvane/settings"
// (~/.config/tolvane/settings without XDG_CONFIG_HOME). Every set() writes the file at once,
// through a temporary file and a rename, so a crash never leaves half a file.
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane {

class Settings {
 public:
  // The process's settings, from the default location (read on first use).
  static Settings& shared();
  static std::filesystem::path defaultFile();

  explicit Settings(std::filesystem::path file);

  std::optional<std::string> getString(const std::string& key) const;
  std::optional<int64_t> getInt(const std::string& key) const;
  std::optional<double> getDouble(const std::string& key) const;

  // Stores and saves; false (with a log line) when the file cannot be written.
  bool setString(const std::string& key, const std::string& value);
  bool setInt(const std::string& key, int64_t value);
  bool setDouble(const std::string& key, double value);
  bool remove(const std::string& key);

  // Re-reads the file (tests; another process changed it).
  void reload();
  const std::filesystem::path& file() const { return file_; }

 private:
  bool saveLocked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace tolvane
