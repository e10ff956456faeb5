/*
 * Builds the per-file sample index, answers time lookups on it, and keeps every record's memory
 * state under one recursive mutex that the cache and all its records share. fromSamples builds in
 * a fixed order: the linked sample list, the even-duration check (which also takes the time
 * scale), the duration histogram (which takes the grid step), the grid or its runs, then the first
 * sample's offset. getSampleForTime turns a time into a grid entry, and gridEntry turns that entry
 * into a record. A record whose client count drops below 1 goes on the shared release list, which
 * releaseUnreferencedCPUData drains. Pictures and data taken out of records are moved into locals
 * or arguments, so they are dropped after the lock is released.
 */
#include "engine/sources/FrameCache.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <unordered_map>

#include "engine/platform/Log.h"

namespace tolvane {

// Both the cache and every record it makes hold this state, so a record that outlives its cache
// can still take the lock and reach the release list.
struct CachedFrameDescription::Shared {
  // Recursive because adjustClientCount calls setCpuDataClientCount while it already holds the
  // lock, and because a thread holding lock() can still call record methods.
  mutable std::recursive_mutex mutex;
  // The release list. Each record stands in it at most once (onReleaseList_), so it never holds
  // more entries than the cache has records.
  std::vector<CachedFrame> releaseList;
};

namespace {

// The grid is stored while it has at most this many entries per sample; beyond that (durations
// without a usable common step) lookups search the samples instead.
constexpr int64_t kMaxGridEntriesPerSample = 4;
// Sets a floor on the storage limit, which is max(4096, 4 × samples). For example, 10,000 samples
// allow 40,000 stored entries, and a short clip may still store up to 4096.
constexpr int64_t kMinStoredGrid = 4096;

// value * newScale / oldScale, rounded half away from zero; false when out of range.
bool convertValue(int64_t value, int32_t oldScale, int32_t newScale, int64_t* out) {
  // A zero or negative scale cannot be divided by, so the conversion is refused.
  if (oldScale <= 0 || newScale <= 0) return false;
  // The product is taken in 128 bits so it cannot overflow. For example, 1001 at scale 30000
  // converted to scale 600 gives 600600 / 30000 = 20, remainder 600, which stays 20.
  __int128 num = static_cast<__int128>(value) * newScale;
  __int128 q = num / oldScale;
  __int128 r = num % oldScale;
  // Division truncates, so r takes num's sign, hence the absolute value. For example, 3 at scale 2
  // converted to scale 1 gives q 1, r 1, and 2 ≥ 2 lifts q to 2; for −3, q drops to −2.
  if (2 * (r < 0 ? -r : r) >= oldScale) q += num < 0 ? -1 : 1;
  // Out of range gives false, and getSampleForTime then clamps to an end of the grid.
  if (q > INT64_MAX || q < INT64_MIN) return false;
  *out = static_cast<int64_t>(q);
  return true;
}

}  // namespace

// ---- CachedFrameDescription ----------------------------------------------------------------

CachedFrameDescription::CachedFrameDescription(std::shared_ptr<Shared> shared, uint32_t sampleIndex)
    : shared_(std::move(shared)), sampleIndex_(sampleIndex) {}

std::unique_lock<std::recursive_mutex> CachedFrameDescription::lock() const {
  return std::unique_lock<std::recursive_mutex>(shared_->mutex);
}

bool CachedFrameDescription::inRAM() const {
  auto l = lock();
  return inRAM_;
}

void CachedFrameDescription::setInRAM(bool inRAM) {
  auto l = lock();
  inRAM_ = inRAM;
}

bool CachedFrameDescription::isLoadram() const {
  auto l = lock();
  return isLoadram_;
}

void CachedFrameDescription::setIsLoadram(bool isLoadram) {
  auto l = lock();
  isLoadram_ = isLoadram;
}

int32_t CachedFrameDescription::cpuDataClientCount() const {
  auto l = lock();
  return clientCount_;
}

// The caller holds the lock. onReleaseList_ keeps a record from being listed twice.
// shared_from_this needs the record to be owned by a shared_ptr, and this cache makes every record
// with make_shared.
void CachedFrameDescription::queueForReleaseLocked() {
  if (onReleaseList_) return;
  onReleaseList_ = true;
  shared_->releaseList.push_back(shared_from_this());
}

void CachedFrameDescription::setCpuDataClientCount(int32_t count) {
  auto l = lock();
  // Any result below 1, including a negative one from adjustClientCount, is stored as 0 and queues
  // the record. A record that is already listed stays listed only once.
  if (count < 1) {
    clientCount_ = 0;
    queueForReleaseLocked();
  } else {
    clientCount_ = count;
  }
}

int32_t CachedFrameDescription::adjustClientCount(int32_t delta) {
  auto l = lock();
  // Relocks the recursive mutex inside setCpuDataClientCount. The read, add and store happen under
  // one hold, so concurrent adjustments cannot lose a step. For example, count 1 with delta −1
  // becomes 0 and is queued.
  setCpuDataClientCount(clientCount_ + delta);
  return clientCount_;
}

// The release pass skips records with a count of 1 or more, so a record pinned here keeps its
// picture even while it is still on the list.
bool CachedFrameDescription::pinIfInRAM() {
  auto l = lock();
  if (!inRAM_) return false;
  ++clientCount_;
  return true;
}

std::shared_ptr<const Picture> CachedFrameDescription::cvpb() const {
  auto l = lock();
  return picture_;
}

bool CachedFrameDescription::setCVPB(std::shared_ptr<const Picture> picture) {
  std::shared_ptr<const Picture> old;
  {
    auto l = lock();
    // The old picture is moved into a local declared outside the block, so its last reference can
    // go only after the lock is released.
    old = std::move(picture_);
    picture_ = std::move(picture);
  }
  return true;  // the old picture is let go outside the lock
}

void CachedFrameDescription::cvpbRelease() {
  // Declared before the lock, so it is destroyed after the lock on return.
  std::shared_ptr<const Picture> old;
  auto l = lock();
  old = std::move(picture_);
}

bool CachedFrameDescription::hasPixelBuffer() const {
  auto l = lock();
  return picture_ != nullptr;
}

void CachedFrameDescription::storeDecoded(std::shared_ptr<const Picture> picture,
                                          std::shared_ptr<const CpuFrameData> data) {
  auto l = lock();
  // The record already holds a picture, so it keeps its own, the caller's picture and data are
  // dropped with the arguments, and the caller receives one count on the existing picture.
  if (inRAM_) {
    ++clientCount_;
    return;  // the arguments are let go after the lock (declared before it)
  }
  // The swap leaves any earlier picture and data in the arguments, and they are dropped with them.
  picture_.swap(picture);
  cpuData_.swap(data);
  // Set to 1, not incremented, whatever count was kept by releaseAllCPUData.
  clientCount_ = 1;
  inRAM_ = true;
}

std::shared_ptr<const CpuFrameData> CachedFrameDescription::cpuData() const {
  auto l = lock();
  return cpuData_;
}

void CachedFrameDescription::setCpuData(std::shared_ptr<const CpuFrameData> data) {
  auto l = lock();
  cpuData_.swap(data);
}

uint64_t CachedFrameDescription::getWidth() const {
  // The picture is copied under the lock, and its size is read without it.
  auto p = cvpb();
  return p ? static_cast<uint64_t>(p->width()) : 0;
}

uint64_t CachedFrameDescription::getHeight() const {
  auto p = cvpb();
  return p ? static_cast<uint64_t>(p->height()) : 0;
}

uint64_t CachedFrameDescription::pixelBufferSize() const {
  auto p = cvpb();
  return p ? p->dataSize() : 0;
}

uint64_t CachedFrameDescription::getWidthCPU() const {
  auto p = cvpb();
  if (!p) return 0;
  if (p->planar()) return static_cast<uint64_t>(p->width());  // uploaded at the picture's width
  // For example, a 4-byte format with 7680 bytes per row gives 1920. Padding at row ends can make
  // this larger than the picture's width.
  const int bpp = Picture::bytesPerPixel(p->pixelFormat());
  if (bpp == 0) {
    const uint32_t f = p->pixelFormat();
    // Logs the format code as four characters, most significant byte first.
    LogFormat("unsupported cvpixelbuffer format:%c%c%c%c", static_cast<char>(f >> 24), static_cast<char>(f >> 16),
              static_cast<char>(f >> 8), static_cast<char>(f));
    return 0;
  }
  return p->bytesPerRow() / static_cast<uint64_t>(bpp);
}

// ---- FrameCache ------------------------------------------------------------------------------

FrameCache::FrameCache() : shared_(std::make_shared<CachedFrameDescription::Shared>()) {}

// Records hold the Shared, and the Shared's list holds records, so neither would be freed while
// any record is listed. The swap empties the list under the lock, and the records are dropped when
// the local goes, after the lock is released.
FrameCache::~FrameCache() {
  // The release list holds records that hold the shared state: break the cycle.
  std::vector<CachedFrame> list;
  {
    auto l = lock();
    list.swap(shared_->releaseList);
  }
}

std::unique_lock<std::recursive_mutex> FrameCache::lock() const {
  return std::unique_lock<std::recursive_mutex>(shared_->mutex);
}

CachedFrame FrameCache::newEmptyRecord() const {
  // A placeholder with no place in samples_: it is not valid, not linked, and never found by a
  // lookup.
  return std::make_shared<CachedFrameDescription>(shared_, UINT32_MAX);
}

std::shared_ptr<FrameCache> FrameCache::fromSamples(const std::vector<SampleTiming>& samples,
                                                    const std::string& fileName) {
  // Made with plain new because the constructor is private.
  std::shared_ptr<FrameCache> cache(new FrameCache);
  // loopStart_ and both collections start as placeholder records, while loopEnd_ and playhead_
  // stay null.
  cache->loopStart_ = cache->newEmptyRecord();
  for (auto& r : cache->startCollection_) r = cache->newEmptyRecord();
  for (auto& r : cache->prerollCollection_) r = cache->newEmptyRecord();
  std::string name = std::filesystem::path(fileName).filename().string();
  // The label keeps the file name up to its first space, so "clip take 2.mov" becomes "clip",
  // prefixed with the cache's address.
  name = name.substr(0, name.find(' '));
  cache->debugLabel_ = stringFormat("(%p)%s", static_cast<const void*>(cache.get()), name.c_str());
  cache->makeSampleList(samples);
  // Besides the answer, this sets timescale_, which every lookup needs.
  cache->homogeneous_ = cache->hasEvenDurations();
  cache->durationHistogram();
  // Reads homogeneous_ and gridsize_, so it must run after the two calls above.
  cache->makeFrameMap();
  cache->setFirstSamplePTSOffset();
  return cache;
}

std::shared_ptr<FrameCache> FrameCache::fromMovieIndex(std::shared_ptr<const MovieIndex> index) {
  std::vector<SampleTiming> timings;
  if (index) {
    timings.reserve(index->samples.size());
    for (const IndexedSample& s : index->samples) {
      // The decode time comes from the sample's packet, and a packet without one gives an invalid
      // time.
      const IndexedPacket& p = index->packets[s.packet];
      timings.push_back(SampleTiming{index->timeFromTicks(s.pts),
                                     p.dts == IndexedPacket::kNoTime ? MediaTime::invalid() : index->timeFromTicks(p.dts),
                                     index->timeFromTicks(s.duration)});
    }
  }
  // A null index gives an empty cache with an empty label name, and every lookup then answers
  // nullptr.
  auto cache = fromSamples(timings, index ? index->path : std::string());
  cache->movieIndex_ = std::move(index);
  return cache;
}

std::shared_ptr<FrameCache> FrameCache::initWithURL(const std::string& path, int32_t /*videoTrackIndex*/) {
  // The track number is dropped; the index decides which track is read.
  return fromMovieIndex(openMovieIndex(path));
}

void FrameCache::makeSampleList(const std::vector<SampleTiming>& timings) {
  samples_.clear();
  // Samples past kMaxRecords are left out of the cache.
  const size_t count = std::min(timings.size(), kMaxRecords);
  samples_.reserve(count);
  // A first sample longer than a minute has nothing before it and becomes zero-length.
  MediaTime previousDuration = MediaTime::zero();
  for (size_t i = 0; i < count; ++i) {
    auto record = std::make_shared<CachedFrameDescription>(shared_, static_cast<uint32_t>(i));
    record->valid_ = true;
    record->pts_ = timings[i].pts;
    record->dts_ = timings[i].dts;
    MediaTime duration = timings[i].duration;
    // A sample that lasts over a minute is a gap (a still at the end, a broken table): it takes
    // the duration of the sample before.
    if (duration.isNumeric() && duration.seconds() > kMaxSampleDurationSeconds) duration = previousDuration;
    // For example, a 90-second sample after one of 1001/30000 takes 1001/30000.
    record->duration_ = duration;
    previousDuration = duration;
    // The neighbour links are weak, so samples_ is the only owner and the links form no cycles.
    if (!samples_.empty()) {
      record->previous_ = samples_.back();
      samples_.back()->next_ = record;
    }
    samples_.push_back(std::move(record));
  }
}

bool FrameCache::hasEvenDurations() {
  if (samples_.empty()) {
    // Time scale 0 makes getSampleForTime answer nullptr for an empty cache.
    timescale_ = 0;
    return true;
  }
  const MediaTime& first = samples_.front()->duration_;
  // The time scale comes from the first sample even when the durations differ.
  timescale_ = first.timescale;
  for (const auto& s : samples_)
    if (s->duration_.value != first.value || s->duration_.timescale != first.timescale) return false;
  return true;
}

uint64_t FrameCache::durationHistogram() {
  // Distinct durations (value and time scale both equal) with their counts.
  struct Key {
    int64_t value;
    int32_t timescale;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<int64_t>()(k.value) ^ (std::hash<int32_t>()(k.timescale) * 0x9e3779b97f4a7c15ull);
    }
  };
  std::unordered_map<Key, uint64_t, KeyHash> histogram;
  int64_t step = 0;
  for (const auto& s : samples_) {
    const MediaTime& d = s->duration_;
    // gcd runs once per distinct duration, starting from gcd(0, x) = x. INT64_MIN, whose absolute
    // value does not fit, counts as INT64_MAX. For example, 1001, 2002, 1001 give a step of 1001,
    // and all-zero durations give 0.
    if (histogram[Key{d.value, d.timescale}]++ == 0)
      step = std::gcd(step, d.value == INT64_MIN ? INT64_MAX : std::llabs(d.value));
  }
  gridsize_ = samples_.empty() ? 0 : step;
  distinctDurations_ = histogram.size();
  return histogram.size();
}

void FrameCache::makeFrameMap() {
  grid_.clear();
  runs_.clear();
  gridCount_ = 0;
  // A step of 0 leaves gridCount_ at 0, so every lookup answers nullptr.
  if (samples_.empty() || gridsize_ <= 0) return;
  if (homogeneous_) {
    // Every sample lasts one step, so grid entry i is sample i and no table is built.
    gridCount_ = static_cast<int64_t>(samples_.size());
    return;
  }
  __int128 total = 0;
  // Each sample takes duration / step entries, with negative ones counted as 0. For example, 1001,
  // 2002, 1001 with a step of 1001 give 1 + 2 + 1 = 4 entries. The total is summed in 128 bits and
  // clamped.
  for (const auto& s : samples_) total += std::max<int64_t>(0, s->duration_.value / gridsize_);
  if (total <= 0) return;
  if (total > INT64_MAX) total = INT64_MAX;
  gridCount_ = static_cast<int64_t>(total);
  const int64_t storeLimit =
      std::max<int64_t>(kMinStoredGrid, kMaxGridEntriesPerSample * static_cast<int64_t>(samples_.size()));
  if (gridCount_ <= storeLimit) {
    grid_.reserve(static_cast<size_t>(gridCount_));
    for (uint32_t i = 0; i < samples_.size(); ++i) {
      int64_t n = std::max<int64_t>(0, samples_[i]->duration_.value / gridsize_);
      // For the example above, the grid becomes [0, 1, 1, 2].
      grid_.insert(grid_.end(), static_cast<size_t>(n), i);
    }
    return;
  }
  // Too large to store: keep where each sample's entries start and search that instead.
  int64_t start = 0;
  // For the same durations, the runs are {0,0}, {1,1}, {3,2}. A sample with no entries gets no run
  // and is never found, and start saturates at INT64_MAX.
  for (uint32_t i = 0; i < samples_.size(); ++i) {
    int64_t n = std::max<int64_t>(0, samples_[i]->duration_.value / gridsize_);
    if (n == 0) continue;
    runs_.push_back(Run{start, i});
    start = n > INT64_MAX - start ? INT64_MAX : start + n;
  }
}

void FrameCache::setFirstSamplePTSOffset() {
  // This is the raw value at the first sample's own time scale. getSampleForTime subtracts it
  // after converting the time to timescale_.
  firstSampleOffset_ = samples_.empty() ? 0 : samples_.front()->pts_.value;
}

CachedFrame FrameCache::gridEntry(int64_t i) const {
  // Callers keep i within [0, gridCount_).
  if (homogeneous_) return samples_[static_cast<size_t>(i)];
  if (!grid_.empty()) return samples_[grid_[static_cast<size_t>(i)]];
  // The first run starting after i is found, and the run before it covers i. For example, with
  // runs {0,0}, {1,1}, {3,2} and i = 2, the run is {1,1}, which is sample 1.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), i, [](int64_t v, const Run& r) { return v < r.start; });
  if (it == runs_.begin()) return nullptr;
  return samples_[std::prev(it)->sample];
}

CachedFrame FrameCache::getSampleForTime(const MediaTime& time) const {
  if (gridCount_ <= 0 || gridsize_ <= 0 || timescale_ <= 0) return nullptr;
  if (!time.isValid()) return nullptr;
  // Positive infinity is handled before the numeric check, so it reaches the last entry, while the
  // other non-numeric times answer nullptr below.
  if (time.flags & MediaTime::kPositiveInfinity) return gridEntry(gridCount_ - 1);
  if (!time.isNumeric()) return nullptr;
  int64_t v = time.value;
  // For example, 1/30 s at time scale 30 converted to 30000 becomes 1000.
  if (time.timescale != timescale_ && !convertValue(time.value, time.timescale, timescale_, &v)) {
    // Out of range at this time scale: past either end.
    return time.value > 0 ? gridEntry(gridCount_ - 1) : gridEntry(0);
  }
  // The offset is taken in 128 bits because v minus the offset can leave the int64 range.
  __int128 offset = static_cast<__int128>(v) - firstSampleOffset_;
  int64_t i = 0;
  // Times at or before the first sample stay at entry 0, and times past the end clamp to
  // gridCount_ − 1. For example, step 1001, offset 0 and v 2500 give entry 2, which is sample 1 in
  // the 1001/2002/1001 grid.
  if (offset > 0) {
    __int128 q = offset / gridsize_;
    i = q >= gridCount_ ? gridCount_ - 1 : static_cast<int64_t>(q);
  }
  return gridEntry(i);
}

CachedFrame FrameCache::getSampleForTimeAVF(const MediaTime& time) const {
  // A time of value 0, at any time scale, goes straight to the first sample without the grid.
  if (time.isNumeric() && time.value == 0) return firstSample();
  return getSampleForTime(time);
}

void FrameCache::releaseAllCPUData() {
  // Declared before the lock, so the pictures moved into them are dropped only after the unlock
  // below.
  std::vector<std::shared_ptr<const Picture>> pictures;
  std::vector<std::shared_ptr<const CpuFrameData>> data;
  auto l = lock();
  // Only records in samples_ are cleared, so the marker and collection placeholders keep theirs.
  // Counts and release-list entries are left unchanged.
  for (const auto& s : samples_) {
    s->inRAM_ = false;
    if (s->picture_) pictures.push_back(std::move(s->picture_));
    if (s->cpuData_) data.push_back(std::move(s->cpuData_));
  }
  l.unlock();  // the pictures are freed after the lock, in the vectors' destructors
}

size_t FrameCache::releaseUnreferencedCPUData() {
  std::vector<CachedFrame> list;
  std::vector<std::shared_ptr<const Picture>> pictures;
  std::vector<std::shared_ptr<const CpuFrameData>> data;
  size_t freed = 0;
  {
    auto l = lock();
    // The swap empties the shared list in the same hold that walks it.
    list.swap(shared_->releaseList);
    for (const auto& r : list) {
      // Cleared for every listed record, so a later drop below 1 can list it again. A record
      // skipped as held leaves the list until that happens.
      r->onReleaseList_ = false;
      if (r->clientCount_ >= 1) continue;  // held again since it was listed
      // Only records that still held something are counted as freed.
      if (r->inRAM_ || r->picture_ || r->cpuData_) ++freed;
      r->inRAM_ = false;
      if (r->picture_) pictures.push_back(std::move(r->picture_));
      if (r->cpuData_) data.push_back(std::move(r->cpuData_));
    }
  }
  // list, pictures and data were declared before the block, so the records and pictures are
  // dropped after the lock is released.
  return freed;
}

size_t FrameCache::releaseListSize() const {
  auto l = lock();
  return shared_->releaseList.size();
}

CachedFrame FrameCache::loopStart() const {
  auto l = lock();
  return loopStart_;
}
void FrameCache::setLoopStart(CachedFrame frame) {
  auto l = lock();
  // The swap leaves the old record in the argument, which is dropped after the local lock is
  // released; the other setters below work the same way.
  loopStart_.swap(frame);
}
CachedFrame FrameCache::loopEnd() const {
  auto l = lock();
  return loopEnd_;
}
void FrameCache::setLoopEnd(CachedFrame frame) {
  auto l = lock();
  loopEnd_.swap(frame);
}
CachedFrame FrameCache::playhead() const {
  auto l = lock();
  return playhead_;
}
void FrameCache::setPlayhead(CachedFrame frame) {
  auto l = lock();
  playhead_.swap(frame);
}
// Returns a copy of the three places taken under the lock.
FrameCollection FrameCache::startCollection() const {
  auto l = lock();
  return startCollection_;
}
void FrameCache::setStartCollection(const FrameCollection& collection) {
  auto l = lock();
  startCollection_ = collection;
}
FrameCollection FrameCache::prerollCollection() const {
  auto l = lock();
  return prerollCollection_;
}
void FrameCache::setPrerollCollection(const FrameCollection& collection) {
  auto l = lock();
  prerollCollection_ = collection;
}

}  // namespace tolvane
