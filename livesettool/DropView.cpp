/*
 * Runs the two passes over dropped Live files against a device table loaded from CSV. readSet
 * reads and decompresses each file, and the file is split into lines and scanned for device blocks
 * that run from an MxDPatchRef opening line to its closing tag. Decollect rewrites the type line
 * of each block naming a table device's current name; upgrade hands every line of a block naming
 * an old name to that device to rebuild. The result is joined with carriage returns, and writeSet
 * compresses it and writes it beside the source. A table must be loaded first, since readSet
 * refuses every file until it is; status changes reach the listener through setInfoText2.
 */
#include "livesettool/DropView.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "engine/platform/Log.h"
#include "livesettool/LiveSetText.h"
#include "shared/text/Utf8.h"

namespace tolvane::livesettool {
namespace {

namespace fs = std::filesystem;

// Upper bound on the CSV table file: 4 << 20 = 4194304 bytes.
constexpr size_t kMaxTableBytes = size_t{4} << 20;
constexpr std::string_view kBlockOpen = "<MxDPatchRef";
constexpr std::string_view kBlockClose = "</MxDPatchRef>";
constexpr std::string_view kRelativePathOpen = "<RelativePath>";
constexpr std::string_view kRelativePathClose = "</RelativePath>";
constexpr std::string_view kTypeLineKey = "RelativePathType";
// Output lines are joined with this single character, whatever break separated them in the source.
constexpr char kLineJoin = '\r';

// The classification probes, tested in order; each ends with a blank so that "<RelativePath>"
// and the "RelativePathType" lines stay type 0.
struct LineProbe {
  std::string_view text;
  int32_t type;
  // When set, a match outside a RelativePath element classifies the line as kLineOther.
  bool onlyInRelativePath;
};
constexpr LineProbe kLineProbes[] = {
    {"<RelativePath ", kLineRelativePathValue, false},
    {"<RelativePathElement ", kLineRelativePathElement, true},
    {"<Path ", kLinePath, false},
    {"<Name ", kLineName, false},
};

// A word character for the standalone-digit test (bytes of multi-byte characters count as
// letters).
bool isWordByte(char c) {
  // Bytes at or above 0x80 count as word bytes, so a digit next to a multi-byte character is not
  // standalone; the cast keeps negative values away from std::isalnum.
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
}

// A line that opens a device block. A self-closed or one-line reference holds no block:
// treating it as an opening would pull the following unrelated lines into the next block.
bool opensDeviceBlock(std::string_view line) {
  if (!find(line, kBlockOpen)) return false;
  if (find(line, kBlockClose)) return false;
  size_t last = line.find_last_not_of(" \t");
  // The last >= 1 test keeps last - 1 from wrapping. Example: `<MxDPatchRef Id="0" />` ends in
  // "/>" and opens nothing, while `<MxDPatchRef Id="0">` opens a block.
  return !(last != std::string_view::npos && last >= 1 && line.substr(last - 1, 2) == "/>");
}

fs::path withoutExtension(const fs::path& path) {
  fs::path stem = path;
  stem.replace_extension();
  return stem;
}

std::string joinLines(const std::vector<std::string_view>& lines, size_t reserveBytes) {
  std::string out;
  // decollectTypeLine keeps each line's length, so the source size is close to the joined size.
  out.reserve(reserveBytes);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back(kLineJoin);
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

std::string decollectTypeLine(std::string_view line) {
  // Scans left to right and stops at the first standalone 1, 2 or 3; other standalone digits are
  // passed over. Example: in `A="4" B="3"` the 4 is skipped and the 3 becomes 6, while in `A="13"`
  // neither digit is standalone and the line is unchanged.
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c < '1' || c > '3') continue;
    if (i > 0 && isWordByte(line[i - 1])) continue;
    if (i + 1 < line.size() && isWordByte(line[i + 1])) continue;
    std::string out(line);
    if (c == '3') out[i] = '6';
    return out;
  }
  return std::string(line);
}

fs::path decollectedPath(const fs::path& dropped) {
  fs::path out = withoutExtension(dropped);
  // The result always ends in .als whatever the input's extension: x/set.als gives
  // x/set_decollected.als.
  out += "_decollected.als";
  return out;
}

fs::path upgradedPath(const fs::path& dropped) {
  fs::path out = withoutExtension(dropped);
  out += "_upgraded";
  // Keeps the source extension: x/kit.adg gives x/kit_upgraded.adg, and a path with no extension
  // gives x/kit_upgraded.
  out += dropped.extension();
  return out;
}

bool DropView::readCSVData(const fs::path& file) {
  // Cleared before reading, so a failed read leaves no table rather than the previous one.
  kivDevices_.clear();
  tableLoaded_ = false;
  std::optional<std::string> text = readSmallFile(file, kMaxTableBytes);
  if (!text || !isValidUtf8(*text)) {
    LogFormat("ERROR: cannot read the upgrade table %s", file.c_str());
    return false;
  }
  setTableFromText(*text);
  return true;
}

void DropView::setTableFromText(std::string_view csvText) {
  kivDevices_.clear();
  std::vector<CsvRow> rows = csvRowsFromString(csvText);
  // Row 0 is the header; the logged number counts it, so the first data row is reported as row 1.
  for (size_t i = 1; i < rows.size(); ++i) {
    std::string reason;
    if (auto device = kivDevice::initWithCSVrow(rows[i], &reason))
      kivDevices_.push_back(std::move(*device));
    else
      LogFormat("Upgrade table row %zu skipped: %s", i, reason.c_str());
  }
  tableLoaded_ = true;
}

int32_t DropView::getLineType(std::string_view line, bool inRelativePath) {
  for (const LineProbe& probe : kLineProbes) {
    if (!find(line, probe.text)) continue;
    // The first probe found decides, and later probes are not tried. So a "<RelativePathElement "
    // line outside a RelativePath element is kLineOther even if it also holds "<Name ".
    return probe.onlyInRelativePath && !inRelativePath ? kLineOther : probe.type;
  }
  return kLineOther;
}

bool DropView::findTolvaneDevice(std::string_view line) const {
  for (const kivDevice& device : kivDevices_)
    if (device.lineHoldsCurrentName(line)) return true;
  return false;
}

const kivDevice* DropView::findTolvaneDevice2(std::string_view line) const {
  for (const kivDevice& device : kivDevices_)
    if (device.lineHoldsOldName(line)) return &device;
  return nullptr;
}

bool DropView::parseFiles(const std::vector<fs::path>& paths) {
  return mode_ ? parseFilesDecollect(paths) : parseFilesUpgrade(paths);
}

bool DropView::parseFilesDecollect(const std::vector<fs::path>& paths) {
  return runDrop(paths, &DropView::decollectFile, "Failed decollecting '%s'");
}

bool DropView::parseFilesUpgrade(const std::vector<fs::path>& paths) {
  return runDrop(paths, &DropView::upgradeFile, "Failed upgrading '%s'");
}

bool DropView::runDrop(const std::vector<fs::path>& paths, FileHandler handler, const char* failedFormat) {
  for (const fs::path& path : paths) {
    // Calls the pass through a member pointer and stops at the first failing file, leaving later
    // files untouched; the status then names that file, replacing the handler's own message.
    if (!(this->*handler)(path)) {
      setInfoText2(stringFormat(failedFormat, path.filename().c_str()));
      return false;
    }
  }
  return true;
}

bool DropView::readSet(const fs::path& path, std::string& text) {
  // Checked before the status line changes, so with no table the previous status stays shown.
  if (!tableLoaded_) {
    LogFormat("ERROR: cannot handle %s without the upgrade table \"%.*s\"", path.c_str(),
              static_cast<int>(kUpgradeTableFileName.size()), kUpgradeTableFileName.data());
    return false;
  }
  setInfoText2(stringFormat("Processing '%s'", path.filename().c_str()));
  // Every status other than ok logs its reason and falls through to return false.
  switch (readLiveSetText(path, maxInflatedBytes_, text)) {
    case ReadStatus::ok: return true;
    case ReadStatus::cannotRead: LogFormat("ERROR: cannot read %s", path.c_str()); break;
    case ReadStatus::notGzip: LogFormat("ERROR: %s is not a valid live set (not gzip)", path.c_str()); break;
    case ReadStatus::noData: LogFormat("ERROR: %s is not a valid live set (no data)", path.c_str()); break;
    case ReadStatus::damaged:
      LogFormat("ERROR: %s is not a valid live set (damaged gzip data)", path.c_str());
      break;
    case ReadStatus::tooLarge:
      LogFormat("ERROR: %s is not a valid live set (more than %zu bytes when decompressed)",
                path.c_str(), maxInflatedBytes_);
      break;
  }
  return false;
}

bool DropView::writeSet(const fs::path& path, std::string_view text) {
  std::optional<std::string> compressed = gzipCompress(text);
  if (!compressed || !writeFileReplacing(path, *compressed)) {
    logLine("ERROR: failed to write new file");
    return false;
  }
  return true;
}

bool DropView::decollectFile(const fs::path& path) {
  if (path.extension() != ".als") {
    LogFormat("ERROR: %s is not an .als file", path.c_str());
    return false;
  }
  std::string text;
  if (!readSet(path, text)) return false;
  std::vector<std::string_view> lines = splitLines(text);

  // Per-block state, all reset at each close: inBlock lies between an opening line and its close,
  // deviceSeen is set by a current-name match, and typeLine is the latest RelativePathType line.
  bool inBlock = false;
  bool deviceSeen = false;
  bool error = false;
  // The block's type line; kNoLine until one is seen. (A plain index: GCC 12 at -O2 warns that an
  // optional index may be used uninitialised.)
  constexpr size_t kNoLine = SIZE_MAX;
  size_t typeLine = kNoLine;
  std::vector<size_t> linesToChange;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The opening line is only tested for opening; it is never checked for a type key or a device
    // name.
    if (!inBlock) {
      inBlock = opensDeviceBlock(line);
    } else if (find(line, kBlockClose)) {
      if (deviceSeen) {
        if (typeLine == kNoLine) {
          // Scanning continues so every such block is logged, but the file then fails with no copy
          // written.
          logLine("ERROR: Has detected device, but not the line to change");
          error = true;
        } else {
          linesToChange.push_back(typeLine);
        }
      }
      inBlock = false;
      deviceSeen = false;
      typeLine = kNoLine;
    } else if (find(line, kTypeLineKey)) {
      typeLine = i;
    } else if (findTolvaneDevice(line)) {
      deviceSeen = true;
    }
  }
  if (error) return false;

  if (!linesToChange.empty()) {
    std::string list;
    // Indices are zero-based positions in the split text, e.g. "12, 40".
    for (size_t i : linesToChange) list += (list.empty() ? "" : ", ") + std::to_string(i);
    LogFormat("linesToChange (%zu): (%s)", linesToChange.size(), list.c_str());
    // lines holds string_views, so the rewritten strings live in this map. Map nodes keep their
    // strings in place as it grows, so the views stay valid until joinLines copies them.
    std::unordered_map<size_t, std::string> changed;
    for (size_t i : linesToChange) {
      changed[i] = decollectTypeLine(lines[i]);
      lines[i] = changed[i];
    }
    // When no block needs a change no copy is written, yet the pass still reports success below.
    if (!writeSet(decollectedPath(path), joinLines(lines, text.size()))) return false;
  }
  setInfoText2(stringFormat("Succesfully decollected '%s'", path.filename().c_str()));
  return true;
}

bool DropView::upgradeFile(const fs::path& path) {
  const fs::path extension = path.extension();
  if (extension != ".als" && extension != ".adg" && extension != ".adv") {
    LogFormat("ERROR: %s is not an .als, .adg or .adv file", path.c_str());
    return false;
  }
  std::string text;
  if (!readSet(path, text)) return false;
  std::vector<std::string_view> lines = splitLines(text);

  std::vector<abletonLiveSetLine> records;
  records.reserve(lines.size());
  bool inRelativePath = false;
  bool inBlock = false;
  const kivDevice* blockDevice = nullptr;
  size_t blockStart = 0;  // index in records of the block's first record
  for (std::string_view line : lines) {
    // The RelativePath state is updated before classifying. An element on the same line as the
    // opening tag counts as inside, and a line holding both tags ends outside.
    if (find(line, kRelativePathOpen)) inRelativePath = true;
    if (find(line, kRelativePathClose)) inRelativePath = false;
    records.emplace_back(line, getLineType(line, inRelativePath));
    if (!inBlock) {
      inBlock = opensDeviceBlock(line);
      // After the push, records.size() is the index of the line after the opening line, so the
      // opening line never gets the device.
      blockStart = records.size();
      continue;
    }
    // The closing record is already in records, so the loop below gives it the device too.
    if (find(line, kBlockClose)) {
      if (blockDevice) {
        // Each RelativePath list is rebuilt from its first element line; its other element
        // lines go. The count restarts at every list so that a second reference in the same
        // block keeps a list of its own.
        bool elementSeen = false;
        for (size_t j = blockStart; j < records.size(); ++j) {
          abletonLiveSetLine& record = records[j];
          record.device = blockDevice;
          if (find(record.line, kRelativePathOpen)) elementSeen = false;
          if (record.lineType != kLineRelativePathElement) continue;
          record.skip = elementSeen;
          elementSeen = true;
        }
      }
      blockDevice = nullptr;
      inBlock = false;
    } else if (!blockDevice) {
      blockDevice = findTolvaneDevice2(line);
    }
  }

  std::string out;
  // An eighth extra is reserved for rebuilt device lines that may be longer than the source.
  out.reserve(text.size() + text.size() / 8);
  bool first = true;
  for (const abletonLiveSetLine& record : records) {
    // Skipped records emit nothing, so no separator is added for them.
    record.getUpgradedLine([&](std::string_view line) {
      if (!first) out.push_back(kLineJoin);
      first = false;
      out.append(line);
    });
  }
  if (!writeSet(upgradedPath(path), out)) return false;
  setInfoText2(stringFormat("Succesfully upgraded '%s'", path.filename().c_str()));
  return true;
}

void DropView::setInfoText2(std::string text) {
  infoText2_ = std::move(text);
  if (statusListener_) statusListener_(infoText2_);
}

}  // namespace tolvane::livesettool
