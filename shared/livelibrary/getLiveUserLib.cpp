/*
 * Finds the per-version preferences folders under a home folder, picks the one with the highest
 * three-part version, and reads the User Library location from the Library.cfg inside a
 * preferences folder. Choosing a version lists the folder in sorted order and compares each name's
 * dotted numbers as a tuple. The library lookup decodes the file as UTF-8, splits it into lines
 * and scans only the lines inside the UserLibrary block for the name and path values. The helpers
 * keep no state, so each method depends only on its arguments and the file system.
 */
#include "shared/livelibrary/getLiveUserLib.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "shared/text/Utf8.h"

namespace tolvane {
namespace {

constexpr std::string_view kLivePrefix = "Live ";

// stat follows links, so a link to an existing target counts as reachable and a dangling link does
// not.
bool reachable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A version piece's value: optional white space and sign, then the leading digits; no digits
// read 0, a value beyond 32 bits saturates.
int32_t leadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping once past INT32_MAX + 1 keeps the int64 from overflowing on long digit runs;
    // "99999999999" stops early and then clamps to INT32_MAX.
    if (value > int64_t{INT32_MAX} + 1) break;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

std::vector<std::string> sortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // A fixed listing order, so that of two equal versions the same one wins on every run.
  std::sort(names.begin(), names.end());
  return names;
}

std::string removeAll(std::string text, std::string_view what) {
  // Each search restarts at the erase point, so every copy of the text goes, not only the leading
  // one that the caller has already checked for.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
    text.erase(at, what.size());
  return text;
}

// Splits at every newline character: LF, VT, FF, CR, NEL, LINE and PARAGRAPH SEPARATOR. "\r\n"
// gives an empty line between the two.
std::vector<std::string> splitLines(const std::u32string& text) {
  std::vector<std::string> lines;
  std::u32string line;
  for (char32_t c : text) {
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
      lines.push_back(encodeUtf8(line));
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  // The text after the last newline is always pushed, so empty text gives one empty line and text
  // ending in a newline gives a trailing empty line.
  lines.push_back(encodeUtf8(line));
  return lines;
}

// The middle piece of a line that splits at '"' into exactly three pieces.
std::optional<std::string> quotedValue(const std::string& line) {
  size_t first = line.find('"');
  if (first == std::string::npos) return std::nullopt;
  size_t second = line.find('"', first + 1);
  // A third quote, as in a line with two attributes, gives nothing rather than a guess, so the
  // caller keeps any earlier value.
  if (second == std::string::npos || line.find('"', second + 1) != std::string::npos) return std::nullopt;
  return line.substr(first + 1, second - first - 1);
}

}  // namespace

std::string getLiveUserLib::homeFolder() {
  // An unset or empty HOME falls back to the password entry; with neither, the paths built from
  // the empty result start at the root.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::optional<std::string> getLiveUserLib::getLatestPreferenceFolder() const {
  return getLatestPreferenceFolderUsingHomeDirectory(homeFolder());
}

std::string getLiveUserLib::getPreferenceFolderUsingVersionIdentifier(const std::string& version) const {
  return homeFolder() + "/Library/Preferences/Ableton/Live " + version;
}

std::optional<std::string> getLiveUserLib::getLatestPreferenceFolderUsingHomeDirectory(
    const std::string& home) const {
  const std::string folder = home + "/Library/Preferences/Ableton/";
  // Starting every piece at -1 lets any name that reads 0.0.0 or higher win the first comparison;
  // "Live Recordings" reads 0.0.0 and is taken when nothing else matches.
  std::array<int32_t, 3> best{-1, -1, -1};
  std::optional<std::string> bestName;
  for (const std::string& name : sortedEntries(folder)) {
    if (!name.starts_with(kLivePrefix)) continue;
    const std::string rest = removeAll(name, kLivePrefix);
    std::array<int32_t, 3> version{0, 0, 0};
    size_t start = 0;
    for (size_t piece = 0; piece < 3; ++piece) {
      size_t dot = rest.find('.', start);
      // Each piece is the text up to the next dot: "11.3.10" reads 11, 3, 10, while "12" stops
      // after one piece and stays 12.0.0. Anything after a third dot is ignored.
      version[piece] = leadingInt(std::string_view(rest).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Strictly greater on the first number that differs: of equal versions the first listed stays.
    if (version > best) {
      best = version;
      bestName = name;
    }
  }
  if (!bestName) return std::nullopt;
  return folder + *bestName;
}

std::optional<std::string> getLiveUserLib::getUserLibrary(const std::string& prefsFolder,
                                                          uint32_t& errorInt) const {
  errorInt = kNotRun;
  const std::string cfgPath = prefsFolder + "/Library.cfg";
  if (!reachable(cfgPath)) {
    errorInt = kNoLibraryCfg;
    return std::nullopt;
  }
  // A file that cannot be read, or is not UTF-8, gives no lines.
  std::vector<std::string> lines;
  // Binary mode keeps the CR bytes, so splitLines itself sees "\r\n" and yields an empty line
  // between the two characters.
  std::ifstream in(cfgPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.is_open() && !in.bad())
    if (auto text = decodeUtf8(bytes)) lines = splitLines(*text);

  bool inBlock = false;
  std::optional<std::string> projectName;
  std::optional<std::string> projectPath;
  for (const std::string& line : lines) {
    // The opening tag is checked before the closing one on each line, so a line holding both
    // leaves the flag off, and the closing line is skipped before its values are read.
    if (line.find("<UserLibrary>") != std::string::npos) inBlock = true;
    if (line.find("</UserLibrary>") != std::string::npos) inBlock = false;
    if (!inBlock) continue;
    if (line.find("<ProjectName Value=") != std::string::npos)
      if (auto value = quotedValue(line)) projectName = std::move(value);
    if (line.find("<ProjectPath Value=") != std::string::npos)
      if (auto value = quotedValue(line)) projectPath = std::move(value);
  }
  // kNoUserLibrary covers an unreadable or non-UTF-8 file as well as a file that lacks either
  // value inside the block.
  if (lines.empty() || !projectName || !projectPath) {
    errorInt = kNoUserLibrary;
    return std::nullopt;
  }
  std::string result = *projectPath;
  // A path that already ends in '/' gets none added, so "/a/" and "/a" with the name "Lib" both
  // give "/a/Lib".
  if (!result.ends_with('/')) result += '/';
  result += *projectName;
  // The path is returned even when it is not reachable; only the status tells the two cases apart.
  errorInt = reachable(result) ? kFound : kNotReachable;
  return result;
}

}  // namespace tolvane
