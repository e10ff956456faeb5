#pragma once
// The drop target's logic: the pass choice, the upgrade table and the two passes over the
// files of one drop. Holds no window code: the window program and the command line both
// drive it, and the tests use it directly.
//
// Threading: single-threaded; every call runs to completion on the caller's thread (the main
// thread in the programs). A drop is handled whole inside parseFiles.
//
// Files: dropped files are only read. Each pass writes a gzip-compressed copy beside the
// dropped file ("<stem>_decollected.als" or "<stem>_upgraded.<ext>"), replacing an earlier
// copy of that name in one step. The first file that fails ends the drop; copies already
// written stay.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "livesettool/LiveSetFile.h"
#include "livesettool/UpgradeTable.h"

namespace tolvane::livesettool {

// The table's file name, looked up next to the program.
inline constexpr std::string_view kUpgradeTableFileName = "UpgradeData.csv";

// One line of a set in the upgrade pass (`initWithLine:type:` is the constructor).
struct abletonLiveSetLine {
  abletonLiveSetLine(std::string_view text, int32_t type) : line(text), lineType(type) {}

  std::string_view line;  // without its line break; points into the decompressed text
  int32_t lineType;       // kLineOther .. kLineRelativePathElement
  bool skip = false;      // dropped from the output
  const kivDevice* device = nullptr;  // the device whose block this line belongs to

  // Calls emit(std::string_view) for each output line of this record: none when skipped,
  // the device's rebuilt lines when it has a device, else the line unchanged.
  template <typename Emit>
  void getUpgradedLine(Emit&& emit) const {
    if (skip) return;
    if (!device) {
      emit(line);
      return;
    }
    for (const std::string& out : device->getNewLines(line, lineType)) emit(std::string_view(out));
  }
};

// Rewrites the first standalone digit 1, 2 or 3 of a "RelativePathType" line (a digit with no
// letter, digit or underscore on either side): a 3 becomes 6; a 1 or 2 leaves the line as is.
std::string decollectTypeLine(std::string_view line);

// Output names: the dropped path without its extension, then "_decollected.als" or
// "_upgraded." and the extension.
std::filesystem::path decollectedPath(const std::filesystem::path& dropped);
std::filesystem::path upgradedPath(const std::filesystem::path& dropped);

class DropView {
 public:
  // Tag of the radio button that chooses the decollect pass.
  static constexpr int kDecollectTag = 1;

  using StatusListener = std::function<void(const std::string& infoText2)>;

  // Starts in the decollect pass with no table loaded.
  DropView() = default;

  // Loads the table from a file, replacing the current one. When the file is missing, too
  // large or not UTF-8 text, logs one line, leaves no table and returns false: both passes
  // then refuse files rather than report a success they did not check.
  bool readCSVData(const std::filesystem::path& file);
  // Replaces the table with the rows of CSV text (the first row is a header and is skipped).
  // A row that cannot make a device is logged and skipped.
  void setTableFromText(std::string_view csvText);
  bool tableLoaded() const { return tableLoaded_; }
  const std::vector<kivDevice>& kivDevices() const { return kivDevices_; }

  // true: decollect pass; false: upgrade pass.
  bool mode() const { return mode_; }
  void setMode(bool decollect) { mode_ = decollect; }
  // mode := the sender's tag equals kDecollectTag.
  void radioButtonAction(int senderTag) { mode_ = senderTag == kDecollectTag; }

  // The status line the passes write, and a listener called on every change (the window
  // redraws from it while a long drop runs; the command line prints it).
  const std::string& infoText2() const { return infoText2_; }
  void setStatusListener(StatusListener listener) { statusListener_ = std::move(listener); }

  // Bound on a file's decompressed size (kDefaultMaxInflatedBytes by default).
  void setMaxInflatedBytes(size_t bytes) { maxInflatedBytes_ = bytes; }

  // Handles one drop with the current pass. Returns true when every file succeeded.
  bool parseFiles(const std::vector<std::filesystem::path>& paths);
  bool parseFilesDecollect(const std::vector<std::filesystem::path>& paths);
  bool parseFilesUpgrade(const std::vector<std::filesystem::path>& paths);

  // Line classification, in this order: "<RelativePath " 1; "<RelativePathElement " 4 inside
  // a RelativePath block, else 0; "<Path " 2; "<Name " 3; anything else 0.
  static int32_t getLineType(std::string_view line, bool inRelativePath);
  // True when the line holds the current file name of any table device (whole name).
  bool findTolvaneDevice(std::string_view line) const;
  // The first table device, in table order, whose old name the line holds (whole name).
  const kivDevice* findTolvaneDevice2(std::string_view line) const;

 private:
  using FileHandler = bool (DropView::*)(const std::filesystem::path&);
  bool runDrop(const std::vector<std::filesystem::path>& paths, FileHandler handler,
               const char* failedFormat);
  bool decollectFile(const std::filesystem::path& path);
  bool upgradeFile(const std::filesystem::path& path);
  // Common start of both passes: table check, status line, reading. Logs its failures.
  bool readSet(const std::filesystem::path& path, std::string& text);
  bool writeSet(const std::filesystem::path& path, std::string_view text);
  void setInfoText2(std::string text);

  bool mode_ = true;
  bool tableLoaded_ = false;
  std::vector<kivDevice> kivDevices_;
  std::string infoText2_;
  StatusListener statusListener_;
  size_t maxInflatedBytes_ = kDefaultMaxInflatedBytes;
};

}  // namespace tolvane::livesettool
