#pragma once
// The upgrade table: one row per suite device whose Max for Live file changed name or folder,
// read from the tool's "UpgradeData.csv", and the line builders that rewrite a device's
// reference lines. Pure data; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::livesettool {

// The suite's folder name: the start of every newerPath, and the folder a Path line is cut at.
inline constexpr std::string_view kSuiteFolderName = "Tolvane";
inline constexpr std::string_view kDeviceFileExtension = ".amxd";

using CsvRow = std::vector<std::string>;

// Line types of a set's lines (the upgrade pass rewrites types 1 to 4 inside device blocks).
inline constexpr int32_t kLineOther = 0;
inline constexpr int32_t kLineRelativePathValue = 1;  // <RelativePath Value="..." />
inline constexpr int32_t kLinePath = 2;               // <Path Value="..." />
inline constexpr int32_t kLineName = 3;               // <Name Value="..." />
inline constexpr int32_t kLineRelativePathElement = 4;  // inside <RelativePath>...</RelativePath>

// Parses CSV text into rows of fields, in order. Separators are the comma, the double quote
// and the newline characters; nothing is skipped implicitly except white space after a
// comma outside quotes. Runs of newlines outside quotes end a row (blank lines give no row);
// inside quotes they belong to the field. A doubled quote inside quotes is one quote; any
// other quote flips quoting, so text after a closing quote joins the same field. A row's last
// field is kept only when non-empty, and a row only when it has a field.
std::vector<CsvRow> csvRowsFromString(std::string_view text);

// True when `name` occurs in `line` as a whole name: bounded on each side by the line's
// start or end or one of " ' / \ < > : (the characters around names in Live's XML). With a
// suffix, an occurrence followed by the suffix and then such a bound counts too.
bool containsWholeName(std::string_view line, std::string_view name, std::string_view suffix = {});

// One row of the upgrade table.
class kivDevice {
 public:
  kivDevice(std::string oldName, std::string newerName, std::string oldPath, std::string newerPath);

  // Fields from columns 0 to 3 (further columns are ignored). None when the row cannot make a
  // device: fewer than four fields, an empty oldName, or a newerPath that is empty or does
  // not end in "/"; `reason` then says why.
  static std::optional<kivDevice> initWithCSVrow(const CsvRow& row, std::string* reason = nullptr);

  const std::string& oldName() const { return oldName_; }
  const std::string& newerName() const { return newerName_; }
  const std::string& oldPath() const { return oldPath_; }
  const std::string& newerPath() const { return newerPath_; }

  // newerName (or oldName when it is empty) followed by ".amxd".
  std::string getCurrentDeviceName() const;
  // True when the line names this device's current file as a whole name.
  bool lineHoldsCurrentName(std::string_view line) const;
  // True when the line names this device's old name as a whole name (alone or with ".amxd").
  bool lineHoldsOldName(std::string_view line) const;

  // <RelativePath Value="newerPath + current name" />
  std::string getNewRelativePath() const;
  // The line up to the suite folder, then newerPath, the current name and "\" />". The suite
  // folder is the last path component named exactly "Tolvane", so a user or set folder that
  // merely contains the word is never cut at. A line without that component is returned
  // unchanged.
  std::string getNewPath(std::string_view line) const;
  // <Name Value="current name" />
  std::string getNewName() const;
  // One <RelativePathElement Id="n" Dir="piece" /> per non-empty piece of newerPath.
  std::vector<std::string> getRelativePathElements() const;
  // The output lines for a line of the given type (1 relative-path value, 2 path, 3 name,
  // 4 relative-path element); any other type gives the line unchanged.
  std::vector<std::string> getNewLines(std::string_view line, int32_t type) const;

 private:
  std::string oldName_;
  std::string newerName_;
  std::string oldPath_;
  std::string newerPath_;
  // XML-escaped forms, as the names appear inside Live's attribute values.
  std::string oldNameXml_;
  std::string currentNameXml_;
  std::string newerPathXml_;
};

}  // namespace tolvane::livesettool
