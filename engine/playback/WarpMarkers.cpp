#include "engine/playback/WarpMarkers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/platform/Log.h"
#include "engine/platform/MediaFileCheck.h"
#include "engine/protocol/MessageWords.h"

namespace tolvane {
namespace {

constexpr std::string_view kTag = "WarpMarker";
constexpr size_t kTagSize = 10;
static_assert(kTag.size() == kTagSize);
// After each marker tag: 4 bytes we skip, then the time and the beat as little-endian doubles.
constexpr size_t kRecordSkip = 4;

// Reads a file byte by byte through a buffer; −1 at the end (or at a read error).
class ByteReader {
 public:
  explicit ByteReader(const MediaFile& file) : file_(file) {}
  int next() {
    if (pos_ == size_) {
      if (ended_) return -1;
      const int64_t n = file_.readAt(offset_, buffer_.data(), buffer_.size());
      if (n <= 0) {
        ended_ = true;
        return -1;
      }
      size_ = static_cast<size_t>(n);
      offset_ += n;
      pos_ = 0;
    }
    return static_cast<unsigned char>(buffer_[pos_++]);
  }

 private:
  const MediaFile& file_;
  std::array<char, 65536> buffer_{};
  int64_t offset_ = 0;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool ended_ = false;
};

// Reads n bytes into out; bytes missing at the end of the file read as 0. False when some were.
bool readBytes(ByteReader& reader, uint8_t* out, size_t n) {
  bool whole = true;
  for (size_t i = 0; i < n; ++i) {
    int c = reader.next();
    if (c < 0) whole = false;
    out[i] = c < 0 ? 0 : static_cast<uint8_t>(c);
  }
  return whole;
}

double littleEndianDouble(const uint8_t* bytes) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[i];
  return std::bit_cast<double>(bits);
}

}  // namespace

WarpMarkers::WarpMarkers() : table_(std::make_unique<Table>()) {}

void WarpMarkers::resolveAnalysisFile(const std::string& moviePath, std::string& resolved,
                                      std::optional<std::filesystem::file_time_type>& modDate) const {
  // The analysis file carries the movie's full name plus ".asd" (clip.mov → clip.mov.asd).
  std::filesystem::path asd(moviePath + ".asd");
  std::error_code ec;
  // canonical() allocates its result: no fixed-size buffer to overflow on long paths.
  std::filesystem::path canonical = std::filesystem::canonical(asd, ec);
  resolved = ec ? asd.string() : canonical.string();
  auto date = std::filesystem::last_write_time(resolved, ec);
  if (ec) {
    modDate.reset();
  } else {
    modDate = date;
  }
}

void WarpMarkers::file(const std::string& moviePath, const std::optional<std::string>& markers) {
  if (markers) {
    {
      std::lock_guard lock(mutex_);
      warpmarkerstring_ = markers;
      fileflag_ = false;
    }
    parseString(markers);
    return;
  }
  std::string resolved;
  std::optional<std::filesystem::file_time_type> date;
  // The date is taken before the read: a file that changes while it is read looks new next time.
  resolveAnalysisFile(moviePath, resolved, date);
  {
    std::lock_guard lock(mutex_);
    filename_ = resolved;
    fileflag_ = true;
  }
  parseFile();
  std::lock_guard lock(mutex_);
  modDate_ = date;
  if (!date) markercount_ = 0;
}

bool WarpMarkers::file2(const std::string& moviePath, const std::optional<std::string>& markers) {
  if (markers) {
    {
      std::lock_guard lock(mutex_);
      // Only a table that came from this very text is up to date.
      if (!fileflag_ && warpmarkerstring_ == markers) return false;
    }
    file(moviePath, markers);
    return true;
  }
  bool fromFile;
  std::string current;
  std::optional<std::filesystem::file_time_type> currentDate;
  {
    std::lock_guard lock(mutex_);
    fromFile = fileflag_;
    current = filename_;
    currentDate = modDate_;
  }
  if (fromFile) {
    std::string resolved;
    std::optional<std::filesystem::file_time_type> date;
    resolveAnalysisFile(moviePath, resolved, date);
    if (resolved == current && currentDate && date && *date == *currentDate) return false;
  }
  file(moviePath, std::nullopt);
  return true;
}

bool WarpMarkers::parseString(const std::optional<std::string>& text) {
  if (!text) return false;
  {
    std::lock_guard lock(mutex_);
    if (previousWarpmarkerstring_ == text) return true;
    previousWarpmarkerstring_ = text;
  }
  // Every single blank cuts: two blanks in a row give an empty word, which reads as 0.
  std::vector<std::string_view> words;
  std::string_view rest(*text);
  for (;;) {
    size_t blank = rest.find(' ');
    words.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  if (words.size() % 2 != 0) return false;

  int64_t count = std::min<int64_t>(static_cast<int64_t>(words.size() / 2), kCapacity);
  std::lock_guard lock(mutex_);
  for (int64_t i = 0; i < count; ++i) {
    table_->beat[static_cast<size_t>(i)] = readDouble(words[static_cast<size_t>(2 * i)]);
    table_->time[static_cast<size_t>(i)] = readDouble(words[static_cast<size_t>(2 * i + 1)]);
  }
  markercount_ = count;
  markerprocessLocked();
  return true;
}

bool WarpMarkers::parseFile() {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    if (!fileflag_) return false;
    path = filename_;
  }
  // Only a readable regular file is read, opened without waiting: an analysis file's name that
  // stands for a FIFO (which would wait for a writer) or a device reads as no file.
  MediaFileKind kind = MediaFileKind::kMissing;
  std::string why;
  const std::shared_ptr<const MediaFile> file = MediaFile::open(path, kind, why);
  if (!file) {
    if (kind == MediaFileKind::kNotRegular) LogFormat("warp markers: %s is %s, not read", path.c_str(), why.c_str());
    std::lock_guard lock(mutex_);
    markercount_ = 0;
    previousWarpmarkerstring_.reset();
    return false;
  }

  // Byte scan with a 10-byte window: every occurrence of the tag after the first one is
  // followed by a marker record. The window is compared before each byte is read (so also after
  // the last one); a stored record's bytes are read past the window.
  std::array<double, kCapacity> beats{};
  std::array<double, kCapacity> times{};
  std::array<uint8_t, kTagSize> window{};
  size_t oldest = 0;
  int64_t count = -1;  // the first occurrence is not a marker record
  int64_t invalid = 0;
  bool cutOff = false;
  ByteReader reader(*file);
  for (;;) {
    bool match = true;
    for (size_t k = 0; k < kTagSize && match; ++k) {
      match = window[(oldest + k) % kTagSize] == static_cast<uint8_t>(kTag[k]);
    }
    if (match && count < kCapacity) {
      int64_t before = count++;
      if (before >= 0) {
        uint8_t record[kRecordSkip + 16];
        if (!readBytes(reader, record, sizeof record)) cutOff = true;
        double time = littleEndianDouble(record + kRecordSkip);
        double beat = littleEndianDouble(record + kRecordSkip + 8);
        if (std::isfinite(time) && std::isfinite(beat)) {
          times[static_cast<size_t>(before)] = time;
          beats[static_cast<size_t>(before)] = beat;
        } else {
          // A marker that is not a pair of numbers is dropped: it cannot map a beat.
          --count;
          ++invalid;
        }
      }
    }
    int c = reader.next();
    if (c < 0) break;
    window[oldest] = static_cast<uint8_t>(c);
    oldest = (oldest + 1) % kTagSize;
  }
  count = std::max<int64_t>(count, 0);
  if (invalid > 0) LogFormat("warp markers: dropped %lld marker(s) that are not numbers in %s", static_cast<long long>(invalid), path.c_str());
  if (cutOff) LogFormat("warp markers: last marker cut off at the end of %s", path.c_str());

  std::lock_guard lock(mutex_);
  std::copy_n(beats.begin(), count, table_->beat.begin());
  std::copy_n(times.begin(), count, table_->time.begin());
  markercount_ = count;
  markerprocessLocked();
  // The table no longer holds the last parsed text.
  previousWarpmarkerstring_.reset();
  return true;
}

void WarpMarkers::markerprocessLocked() {
  int64_t count = markercount_.load();
  for (int64_t i = 0; i + 1 < count; ++i) {
    size_t s = static_cast<size_t>(i);
    double beats = table_->beat[s + 1] - table_->beat[s];
    double seconds = table_->time[s + 1] - table_->time[s];
    double tempo = seconds != 0.0 ? beats * 60.0 / seconds : 0.0;
    // A segment without beat span or without time span gets tempo 0: beat2time treats it as flat.
    table_->tempo[s] = std::isfinite(tempo) ? tempo : 0.0;
  }
}

double WarpMarkers::beat2time(double beat) const {
  std::unique_lock lock(mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    LogFormat("warpmarker locked!!");
    return 0.0;
  }
  int64_t count = markercount_.load();
  // One marker holds no segment and no tempo: like an empty table, the file's start.
  if (count < 2) return 0.0;
  const Table& t = *table_;
  int64_t segment = count - 2;
  for (int64_t i = 0; i < count; ++i) {
    if (t.beat[static_cast<size_t>(i)] > beat) {
      segment = std::clamp<int64_t>(i - 1, 0, count - 2);
      break;
    }
  }
  size_t s = static_cast<size_t>(segment);
  double tempo = t.tempo[s];
  if (tempo == 0.0) return t.time[s];  // a segment of equal beats or equal times
  double seconds = t.time[s] + (beat - t.beat[s]) * 60.0 / tempo;
  return std::isfinite(seconds) ? seconds : 0.0;
}

void WarpMarkers::clear() {
  std::lock_guard lock(mutex_);
  markercount_ = 0;
  previousWarpmarkerstring_.reset();
  warpmarkerstring_.reset();
  fileflag_ = false;
  modDate_.reset();
}

void WarpMarkers::setMarkercount(int64_t count) {
  std::lock_guard lock(mutex_);
  markercount_ = std::clamp<int64_t>(count, 0, kCapacity);
  markerprocessLocked();
}

double WarpMarkers::markerbeat(int64_t i) const {
  std::lock_guard lock(mutex_);
  return i >= 0 && i < markercount_.load() ? table_->beat[static_cast<size_t>(i)] : 0.0;
}

double WarpMarkers::markertime(int64_t i) const {
  std::lock_guard lock(mutex_);
  return i >= 0 && i < markercount_.load() ? table_->time[static_cast<size_t>(i)] : 0.0;
}

double WarpMarkers::markertempo(int64_t i) const {
  std::lock_guard lock(mutex_);
  return i >= 0 && i + 1 < markercount_.load() ? table_->tempo[static_cast<size_t>(i)] : 0.0;
}

std::string WarpMarkers::filename() const {
  std::lock_guard lock(mutex_);
  return filename_;
}

bool WarpMarkers::fileflag() const {
  std::lock_guard lock(mutex_);
  return fileflag_;
}

}  // namespace tolvane
