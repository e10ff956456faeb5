/*
 * Keeps settings as a string map in memory, loaded from a line-based file and written back whole
 * on each change. Each line holds an escaped key, '=' and an escaped value; escaping turns
 * backslash, newline and carriage return into two-character sequences so every entry stays on one
 * line. Every setter and remove changes the map and calls saveLocked under the same mutex, so
 * saves never interleave.
 */
#include "engine/platform/Settings.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash before any other character yields that character, and a lone backslash at the
    // end is kept as is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::filesystem::path Settings::defaultFile() {
  std::filesystem::path base;
  // An empty variable counts as unset.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::filesystem::path(home) / ".config";
  else
    base = "/tmp";
  return base / "tolvane" / "settings";
}

Settings& Settings::shared() {
  // The object is never deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static Settings* settings = new Settings(defaultFile());
  return *settings;
}

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) { reload(); }

void Settings::reload() {
  std::lock_guard lock(mutex_);
  values_.clear();
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Lines without '=' or with an empty key are skipped. The first '=' splits the line, so a
    // value may hold more of them, and a later line for the same key wins. A missing file leaves
    // no values.
    if (eq == std::string::npos || eq == 0) continue;
    values_[unescape(line.substr(0, eq))] = unescape(line.substr(eq + 1));
  }
}

std::optional<std::string> Settings::getString(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> Settings::getInt(const std::string& key) const {
  auto s = getString(key);
  if (!s) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<double> Settings::getDouble(const std::string& key) const {
  auto s = getString(key);
  if (!s) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

bool Settings::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  return saveLocked();
}

bool Settings::setInt(const std::string& key, int64_t value) {
  return setString(key, std::to_string(value));
}

bool Settings::setDouble(const std::string& key, double value) {
  char buf[64];
  // to_chars writes the shortest text that reads back as the same double, well within 64 bytes.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return setString(key, std::string(buf, ptr));
}

bool Settings::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  return saveLocked();
}

bool Settings::saveLocked() {
  std::error_code ec;
  // Its error is ignored here; a folder that cannot be made shows up as the failed write below.
  std::filesystem::create_directories(file_.parent_path(), ec);
  // The process id in the name keeps two processes from writing the same temporary file, and
  // rename then replaces the settings file in one step.
  std::string tmp = file_.string() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    // The map is ordered, so the file lists its keys sorted.
    for (auto& [k, v] : values_) out << escape(k) << '=' << escape(v) << '\n';
    out.flush();
    if (!out) {
      LogFormat("settings: could not write %s", tmp.c_str());
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::filesystem::rename(tmp, file_, ec);
  if (ec) {
    LogFormat("settings: could not save %s: %s", file_.c_str(), ec.message().c_str());
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace tolvane
