/*
 * Parses the upgrade table's CSV into rows and turns each valid row into a kivDevice that rewrites
 * one device's reference lines. csvRowsFromString yields raw fields, and kivDevice::initWithCSVrow
 * validates columns 0 to 3. A device then matches lines by whole name through containsWholeName
 * and builds replacement lines through getNewLines, which dispatches on the line type. Names and
 * the new path are XML-escaped once at construction, so matching and output both use the form
 * found in attribute values.
 */
#include "livesettool/UpgradeTable.h"

#include "engine/platform/Log.h"
#include "livesettool/LiveSetText.h"

namespace tolvane::livesettool {
namespace {

constexpr std::string_view kNameBounds = "\"'/\\<>:";
constexpr size_t kTableColumns = 4;

bool isNameBound(char c) { return kNameBounds.find(c) != std::string_view::npos; }

bool boundedAfter(std::string_view line, size_t end) { return end == line.size() || isNameBound(line[end]); }

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

// Start of the last path component that is exactly the suite folder's name and is followed
// by a separator (a folder, not a file); npos when there is none.
size_t suiteFolderStart(std::string_view line) {
  // Scans occurrences backwards from the end. Stopping at pos 0 keeps line[pos - 1] in range.
  // Example: in "/x/Tolvane/Tolvane.amxd" the last occurrence is followed by '.', so the earlier
  // folder occurrence is returned.
  for (size_t pos = line.rfind(kSuiteFolderName); pos != std::string_view::npos && pos > 0;
       pos = line.rfind(kSuiteFolderName, pos - 1)) {
    size_t end = pos + kSuiteFolderName.size();
    if (isPathSeparator(line[pos - 1]) && end < line.size() && isPathSeparator(line[end])) return pos;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<CsvRow> csvRowsFromString(std::string_view text) {
  std::vector<CsvRow> rows;
  const size_t n = text.size();
  size_t i = 0;
  // A field run ends at a comma, a quote or any newline character, including the multi-byte ones.
  auto isSeparator = [&](size_t at) {
    return text[at] == ',' || text[at] == '"' || newlineLength(text, at) != 0;
  };
  while (i < n) {
    CsvRow row;
    std::string field;
    bool inQuotes = false;
    for (;;) {
      size_t start = i;
      while (i < n && !isSeparator(i)) ++i;
      field.append(text.substr(start, i - start));
      if (i >= n) break;
      if (newlineLength(text, i) != 0) {
        size_t runStart = i;
        while (size_t len = newlineLength(text, i)) i += len;
        if (!inQuotes) break;
        field.append(text.substr(runStart, i - runStart));
      } else if (text[i] == '"') {
        ++i;
        if (inQuotes && i < n && text[i] == '"') {
          ++i;
          field.push_back('"');
        } else {
          // A quote that is not part of a doubled pair only toggles quoting and is itself dropped;
          // the same field keeps collecting after it.
          inQuotes = !inQuotes;
        }
      } else {  // a comma
        ++i;
        if (inQuotes) {
          field.push_back(',');
        } else {
          // The comma pushes the field even when it is empty, which keeps empty middle fields.
          // Only a row's last field is dropped when empty.
          row.push_back(std::move(field));
          field.clear();
          inQuotes = false;
          while (size_t len = whitespaceLength(text, i)) i += len;
        }
      }
    }
    // Example: "a,b,\nc" ends the first row with an empty field, which is dropped, giving
    // {"a","b"} and then {"c"}.
    if (!field.empty()) row.push_back(std::move(field));
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

bool containsWholeName(std::string_view line, std::string_view name, std::string_view suffix) {
  if (name.empty()) return false;
  // Searching again from pos + 1 also tries overlapping occurrences.
  for (size_t pos = line.find(name); pos != std::string_view::npos; pos = line.find(name, pos + 1)) {
    if (pos > 0 && !isNameBound(line[pos - 1])) continue;
    size_t end = pos + name.size();
    // Example: with name "Tolvane Fx" in Value="Tolvane Fx.amxd" and suffix ".amxd", the quote
    // bounds the start and '.' does not bound the end. The suffix followed by the closing quote
    // does bound it, so the call returns true.
    if (boundedAfter(line, end)) return true;
    if (!suffix.empty() && line.substr(end).starts_with(suffix) && boundedAfter(line, end + suffix.size()))
      return true;
  }
  return false;
}

kivDevice::kivDevice(std::string oldName, std::string newerName, std::string oldPath, std::string newerPath)
    : oldName_(std::move(oldName)),
      newerName_(std::move(newerName)),
      oldPath_(std::move(oldPath)),
      newerPath_(std::move(newerPath)) {
  // Runs in the constructor body, after all four members are initialised, because the current name
  // is derived from oldName_ and newerName_.
  oldNameXml_ = xmlEscape(oldName_);
  currentNameXml_ = xmlEscape(getCurrentDeviceName());
  newerPathXml_ = xmlEscape(newerPath_);
}

std::optional<kivDevice> kivDevice::initWithCSVrow(const CsvRow& row, std::string* reason) {
  auto refuse = [&](const char* why) -> std::optional<kivDevice> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  // The field count is checked first so that indexing columns 0 and 3 below stays in range.
  // newerName and oldPath may be empty.
  if (row.size() < kTableColumns) return refuse("fewer than four fields");
  if (row[0].empty()) return refuse("empty old name");
  if (row[3].empty() || row[3].back() != '/') return refuse("new folder does not end in \"/\"");
  return kivDevice(row[0], row[1], row[2], row[3]);
}

std::string kivDevice::getCurrentDeviceName() const {
  return (newerName_.empty() ? oldName_ : newerName_) + std::string(kDeviceFileExtension);
}

bool kivDevice::lineHoldsCurrentName(std::string_view line) const {
  // No suffix is passed here because the current name already ends in ".amxd".
  return containsWholeName(line, currentNameXml_);
}

bool kivDevice::lineHoldsOldName(std::string_view line) const {
  return containsWholeName(line, oldNameXml_, kDeviceFileExtension);
}

std::string kivDevice::getNewRelativePath() const {
  // Builds the line from scratch from the escaped new folder and name; nothing of the input line
  // is kept.
  return "<RelativePath Value=\"" + newerPathXml_ + currentNameXml_ + "\" />";
}

std::string kivDevice::getNewPath(std::string_view line) const {
  size_t cut = suiteFolderStart(line);
  if (cut == std::string_view::npos) return std::string(line);
  // Keeps the line's text before the suite folder, such as indentation and the user's own folders.
  // Example: '<Path Value="/u/Tolvane/Old/Fx.amxd" />' with newerPath "Tolvane/Effects/" and
  // current name "Effect.amxd" becomes '<Path Value="/u/Tolvane/Effects/Effect.amxd" />'.
  return std::string(line.substr(0, cut)) + newerPathXml_ + currentNameXml_ + "\" />";
}

std::string kivDevice::getNewName() const { return "<Name Value=\"" + currentNameXml_ + "\" />"; }

std::vector<std::string> kivDevice::getRelativePathElements() const {
  std::vector<std::string> lines;
  std::string_view rest = newerPath_;
  int id = 0;
  while (!rest.empty()) {
    // Empty pieces from leading, doubled or trailing slashes are skipped, so ids stay consecutive.
    // Example: "Tolvane/Effects/" gives Id 0 with Dir "Tolvane" and Id 1 with Dir "Effects".
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty())
      lines.push_back(stringFormat("<RelativePathElement Id=\"%d\" Dir=\"%s\" />", id++,
                                   xmlEscape(piece).c_str()));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return lines;
}

std::vector<std::string> kivDevice::getNewLines(std::string_view line, int32_t type) const {
  switch (type) {
    case kLineRelativePathValue: return {getNewRelativePath()};
    case kLinePath: return {getNewPath(line)};
    case kLineName: return {getNewName()};
    // This is the only type whose result can have a number of lines other than one, since it gives
    // one line per folder piece.
    case kLineRelativePathElement: return getRelativePathElements();
    default: return {std::string(line)};
  }
}

}  // namespace tolvane::livesettool
