/*
 * Implements the frame pinning, load-to-memory and playhead decoding that every movie player
 * shares, over one FrameCache that setCache() hands in and cache() hands out under a mutex.
 * Requests from any thread are queued. Collections, loop markers and fills run on the preload
 * queue, and playhead requests on the playhead queue. Each pin adds one client to a record, and
 * the new pin is always taken before the former one is dropped. The start-collection version links
 * the preload queue's pinning to the render queue's start-frame preparation. Notices about fills
 * go out synchronously through NotificationCenter.
 */
#include "engine/sources/TextureSourcePlayers.h"

#include <algorithm>

#include "engine/platform/Log.h"
#include "engine/platform/NotificationCenter.h"
#include "engine/platform/Settings.h"

namespace tolvane {
namespace {

// pts + duration of a record, in the pts's time scale.
MediaTime endOf(const CachedFrameDescription& frame) {
  // The end is computed in the pts's scale. For example, pts 1000/600 and duration 20/600 give
  // 1020/600. A non-numeric pts gives invalid, and a missing or unconvertible duration gives the
  // pts itself.
  const MediaTime& pts = frame.PTS();
  MediaTime duration = frame.duration();
  if (!pts.isNumeric()) return MediaTime::invalid();
  if (!duration.isNumeric()) return pts;
  if (duration.timescale != pts.timescale) duration = duration.convertScale(pts.timescale);
  return duration.isNumeric() ? MediaTime::make(pts.value + duration.value, pts.timescale) : pts;
}

// a < b for numeric times.
bool before(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }

// The open end of a fill range. When it is not numeric, inRange skips the end check, so every
// later pts passes.
const MediaTime kPositiveInfinity{0, 1, MediaTime::kValid | MediaTime::kPositiveInfinity, 0};

// Drops a marker's or former collection member's client; when nothing holds it any more it
// leaves memory at once (the picture itself goes at the next release pass).
void unpinFormer(const CachedFrame& frame) {
  // A null or invalid record holds no client to drop.
  if (!frame || !frame->valid()) return;
  auto lock = frame->lock();
  // The picture's memory is cleared only when the last client is gone. A record that another pin
  // still holds keeps its data.
  if (frame->adjustClientCount(-1) < 1) {
    frame->setCpuData(nullptr);
    frame->setInRAM(false);
  }
}

}  // namespace

TextureSourcePlayers::TextureSourcePlayers() = default;

// The base destructor stops the queue as well, but by this point any subclass part is already
// destroyed.
TextureSourcePlayers::~TextureSourcePlayers() { stopQueues(); }

void TextureSourcePlayers::stopQueues() { preloadQueue_.reset(); }

std::shared_ptr<FrameCache> TextureSourcePlayers::cache() const {
  // The shared_ptr is handed out under the mutex, so a caller keeps a usable cache even if
  // setCache() replaces it meanwhile.
  std::lock_guard lock(cacheMutex_);
  return cache_;
}

void TextureSourcePlayers::setCache(std::shared_ptr<FrameCache> cache) {
  std::lock_guard lock(cacheMutex_);
  cache_ = std::move(cache);
}

MediaTime TextureSourcePlayers::shownTime() const { return MediaTime::invalid(); }

bool TextureSourcePlayers::bindTextureForTimeOverrideBuffer(const MediaTime&, int32_t) { return false; }

CachedFrame TextureSourcePlayers::sampleForTime(const FrameCache& cache, const MediaTime& time) const {
  return cache.getSampleForTime(time);
}

std::optional<TextureSource::StartFrame> TextureSourcePlayers::startFrameToPrepare() const {
  // The acquire load pairs with the release increment in cacheFrameCollection(), so a new version
  // is seen together with its new start collection.
  const uint64_t version = startVersion_.load(std::memory_order_acquire);
  // There is nothing to do when this version was prepared and its second slot is done too.
  if (version == preparedStartVersion_ && !otherSlotPending_) return std::nullopt;
  auto cache = this->cache();
  const CachedFrame first = cache ? cache->startCollection()[0] : nullptr;
  // The render queue only uploads pictures already in memory; the preload queue's pinning decodes
  // them.
  if (!first || !first->valid() || !first->inRAM()) return std::nullopt;
  return StartFrame{first->PTS(), version};
}

bool TextureSourcePlayers::prepareStartFrame(const StartFrame& frame) {
  // A new start position begins with the front slot; the same one goes on with the other slot.
  const bool otherSlot = frame.version == preparedStartVersion_ && otherSlotPending_;
  // The version counts as prepared before the upload. If the upload fails, startFrameToPrepare()
  // offers nothing more until the next start collection.
  preparedStartVersion_ = frame.version;
  otherSlotPending_ = false;
  auto cache = this->cache();
  const CachedFrame sample = cache ? sampleForTime(*cache, frame.time) : nullptr;
  if (!sample || !sample->inRAM() || !uploadStartFrame(sample, otherSlot)) return false;
  otherSlotPending_ = !otherSlot;
  return true;
}

bool TextureSourcePlayers::uploadStartFrame(const CachedFrame&, bool) { return false; }

bool TextureSourcePlayers::frameInMemoryForTime(const MediaTime& time) const {
  auto cache = this->cache();
  // Without a cache, the answer depends only on whether the source is ready to draw.
  if (!cache) return isReadyToDraw();
  CachedFrame sample = sampleForTime(*cache, time);
  // A time with no sample answers true, so callers never wait for a frame that cannot come.
  return !sample || sample->inRAM();
}

bool TextureSourcePlayers::cacheFrameType(CacheFrameType type, const MediaTime& time) {
  if (!preloadQueue_) return false;
  const int32_t player = type == CacheFrameType::kPlayhead ? kPlayheadPlayer : kPreloadPlayer;
  // The lambda captures this. stopQueues() in the destructor keeps queued work from outliving the
  // object.
  bool queued = preloadQueue_->async([this, type, time, player] { cacheFrameTypeSync(type, time, player); });
  if (!queued) LogFormat("%s: caching request dropped, the preload queue is full", description().c_str());
  return queued;
}

bool TextureSourcePlayers::assingNewDataToCachedFrame(const CachedFrame&, int32_t) { return false; }

bool TextureSourcePlayers::cacheFrameCollection(FrameCollectionKind which, const CachedFrame& first, int32_t player) {
  auto cache = this->cache();
  if (!cache || !first) return false;
  // The collection is copied, so the former members are still known after the cache takes the
  // renewed one.
  const FrameCollection former =
      which == FrameCollectionKind::kStart ? cache->startCollection() : cache->prerollCollection();
  FrameCollection renewed = former;
  bool answer = true;
  CachedFrame record = first;
  // The new members are pinned before the former ones are let go, so a frame that stays in the
  // collection never drops to zero clients in between (a release pass could free it there).
  for (size_t place = 0; place < renewed.size(); ++place) {
    // The decode call stands before `&& answer`, so a failed decode does not stop later members
    // from being decoded.
    if (!record->pinIfInRAM()) answer = assingNewDataToCachedFrame(record, player) && answer;
    renewed[place] = record;
    if (place + 1 < renewed.size()) {
      CachedFrame next = record->nextSample();
      // When the file ends early, the remaining places keep their former members. Those members
      // were never pinned again, so they will have lost a client in unpinFormer.
      if (!next) break;  // end of the file: the later places keep their former members
      record = std::move(next);
    }
  }
  if (which == FrameCollectionKind::kStart) {
    cache->setStartCollection(renewed);
    // The version is bumped only after the cache holds the new collection, so the render queue
    // never prepares a stale first frame for a new version.
    startVersion_.fetch_add(1, std::memory_order_release);
  } else {
    cache->setPrerollCollection(renewed);
  }
  // A member that stays gains a pin above and loses one here, so its client count is unchanged.
  for (const CachedFrame& member : former) unpinFormer(member);
  return answer;
}

bool TextureSourcePlayers::pinSingle(CacheFrameType type, const CachedFrame& sample, int32_t player) {
  auto cache = this->cache();
  // The cache is not checked here: the only caller has already found a sample through it.
  const CachedFrame former = type == CacheFrameType::kLoopStart ? cache->loopStart() : cache->loopEnd();
  // The new frame is pinned before the former one is let go. When both are the same record, it
  // never drops to zero clients.
  const bool answer = sample->pinIfInRAM() || assingNewDataToCachedFrame(sample, player);
  unpinFormer(former);
  if (type == CacheFrameType::kLoopStart)
    cache->setLoopStart(sample);
  else
    cache->setLoopEnd(sample);
  return answer;
}

bool TextureSourcePlayers::pinPlayhead(const CachedFrame& found, int32_t player) {
  auto cache = this->cache();
  CachedFrame sample = found;
  // A bind that mostly had to fall back on the previous frame means the playhead decodes lag:
  // decode one frame ahead.
  if (getBindStats() == static_cast<int32_t>(BindStatus::kPreviousUsed)) {
    CachedFrame ahead = sample->nextSample();
    // At the last sample, the decode ahead goes to the start collection's first frame instead.
    if (!ahead) ahead = cache->startCollection()[0];
    if (ahead && ahead->valid()) sample = std::move(ahead);
  }
  const CachedFrame former = cache->playhead();
  const bool answer = sample->pinIfInRAM() || assingNewDataToCachedFrame(sample, player);
  // The former playhead only loses its client; the release pass frees it when nothing holds it.
  if (former && former->valid()) former->adjustClientCount(-1);
  cache->setPlayhead(sample);
  return answer;
}

bool TextureSourcePlayers::cacheFrameTypeSync(CacheFrameType type, const MediaTime& time, int32_t player) {
  auto cache = this->cache();
  CachedFrame sample = cache ? sampleForTime(*cache, time) : nullptr;
  if (!sample) {
    logLine("invalid cache");
    return false;
  }
  switch (type) {
    case CacheFrameType::kStartCollection: {
      const bool answer = cacheFrameCollection(FrameCollectionKind::kStart, sample, player);
      // Warm-up is queued whether or not every decode succeeded.
      queueStartWarmUp(sample);
      return answer;
    }
    case CacheFrameType::kPrerollCollection:
      return cacheFrameCollection(FrameCollectionKind::kPreroll, sample, player);
    case CacheFrameType::kStartMarker:
      logLine("Startmarker cache is not currently used");
      // Reports success without pinning anything.
      return true;
    case CacheFrameType::kLoopStart:
    case CacheFrameType::kLoopEnd:
      return pinSingle(type, sample, player);
    case CacheFrameType::kPlayhead:
      return pinPlayhead(sample, player);
  }
  return false;
}

int32_t TextureSourcePlayers::getBindStats() const {
  int32_t best = 0;
  uint64_t bestCount = 0;
  for (size_t i = 0; i < kBindStatusCount; ++i) {
    const uint64_t count = bindStatus_[i].load(std::memory_order_relaxed);
    // Strict > keeps the smaller index on a tie. For example, counts {0,5,0,0,5} give 1. The
    // relaxed loads do not form one snapshot.
    if (count > bestCount) {
      bestCount = count;
      best = static_cast<int32_t>(i);
    }
  }
  return best;
}

uint64_t TextureSourcePlayers::bindStatusCount(BindStatus status) const {
  return bindStatus_[static_cast<size_t>(status)].load(std::memory_order_relaxed);
}

void TextureSourcePlayers::countBind(BindStatus status) {
  bindStatus_[static_cast<size_t>(status)].fetch_add(1, std::memory_order_relaxed);
}

bool TextureSourcePlayers::cacheTimeRangeStartingAt(const MediaTime& start, const MediaTime& end) {
  // Only one fill may run at a time. A second request is answered with the still-loading notice
  // instead of being queued.
  if (loadramInProgress()) {
    postNotificationLoadramInProgress();
    return false;
  }
  if (!preloadQueue_) return false;
  bool queued = preloadQueue_->async([this, start, end] { cacheTimeRangeSyncStartingAt(start, end); });
  if (!queued) LogFormat("%s: load-to-memory request dropped, the preload queue is full", description().c_str());
  return queued;
}

uint64_t TextureSourcePlayers::loadramLimitBytes() const {
  // Zero means unset. A setting of 512 MB becomes 512 << 20 = 536870912 bytes, and a missing or
  // non-positive setting falls back to the default.
  if (uint64_t bytes = loadramLimitBytes_.load()) return bytes;
  if (auto mb = Settings::shared().getInt(kLoadramLimitSettingKey); mb && *mb > 0)
    return static_cast<uint64_t>(*mb) << 20;
  return kDefaultLoadramLimitBytes;
}

void TextureSourcePlayers::setLoadramLimitBytes(uint64_t bytes) { loadramLimitBytes_.store(bytes); }

bool TextureSourcePlayers::cacheTimeRangeSyncStartingAt(const MediaTime& start, const MediaTime& end) {
  if (loadramInProgress()) {
    postNotificationLoadramInProgress();
    return false;
  }
  // Two invalid times ask for an unload, not a fill.
  if (!start.isValid() && !end.isValid()) {
    unloadRam();
    return true;
  }
  // The flag is set before any decoding, so concurrent requests are refused until every return
  // path below clears it.
  setLoadramInProgress(true);
  auto cache = this->cache();
  CachedFrame startSample = cache ? sampleForTime(*cache, start) : nullptr;
  CachedFrame endSample = cache ? sampleForTime(*cache, end) : nullptr;
  CachedFrame first = cache ? cache->firstSample() : nullptr;
  // A start time with no sample falls back to the first sample's pts, and to zero when there is
  // none.
  const MediaTime rangeStart = startSample ? startSample->PTS() : first ? first->PTS() : MediaTime::zero();
  const MediaTime rangeEnd = endSample ? endSample->PTS() : kPositiveInfinity;
  // Both ends are inclusive. A record with a non-numeric pts is never in range.
  auto inRange = [&](const CachedFrameDescription& r) {
    const MediaTime& pts = r.PTS();
    if (!pts.isNumeric()) return false;
    if (rangeStart.isNumeric() && before(pts, rangeStart)) return false;
    return !(rangeEnd.isNumeric() && before(rangeEnd, pts));
  };
  const uint64_t limit = loadramLimitBytes();

  // Refuse a range that cannot fit before anything is decoded.
  if (const uint64_t estimate = estimatedFrameBytes(); estimate > 0 && cache) {
    uint64_t projected = 0;
    for (CachedFrame r = first; r; r = r->nextSample()) {
      if (!inRange(*r)) continue;
      auto lock = r->lock();
      projected += r->isLoadram() && r->inRAM() ? getCPUDataSizeForBuffer(r) : estimate;
    }
    if (projected > limit) {
      LogFormat("%s: load to memory refused: the range needs %llu bytes, the limit is %llu", description().c_str(),
                static_cast<unsigned long long>(projected), static_cast<unsigned long long>(limit));
      setLoadramInProgress(false);
      postNotificationLoadramFileError();
      return false;
    }
  }

  MediaTime loadedStart = MediaTime::invalid();
  MediaTime loadedEnd = MediaTime::invalid();
  uint64_t size = 0;
  bool decodeFailed = false;
  bool overLimit = false;
  for (CachedFrame r = first; r; r = r->nextSample()) {
    if (shouldCancelLoadram()) {
      setShouldCancelLoadram(false);
      setLoadramInProgress(false);
      return false;  // the pins made so far go with the release that cancelLoadram queued
    }
    // A record held by an earlier fill but outside this range is given up, so the new range
    // replaces the old one.
    if (!inRange(*r)) {
      auto lock = r->lock();
      if (r->isLoadram()) {
        r->setIsLoadram(false);
        r->adjustClientCount(-1);
      }
      continue;
    }
    bool flagged = false;
    {
      // The check and the pin happen under the record's lock, so a release pass cannot free the
      // picture between them.
      auto lock = r->lock();
      if (r->isLoadram() && r->inRAM()) {
        flagged = true;
      } else if (!r->isLoadram() && r->pinIfInRAM()) {
        r->setIsLoadram(true);
        flagged = true;
      }
    }
    // Decoding runs outside the record lock. The flag is set only after a successful decode.
    if (!flagged) {
      if (!assingNewDataToCachedFrame(r, kPreloadPlayer)) {
        decodeFailed = true;
        break;
      }
      r->setIsLoadram(true);
      // loadedStart and loadedEnd cover only the frames decoded by this fill; when nothing was
      // decoded, both stay invalid.
      loadedEnd = endOf(*r);
      if (!loadedStart.isValid()) loadedStart = r->PTS();
    }
    // Size counts every in-range frame the fill holds, including ones that were already in memory.
    size += getCPUDataSizeForBuffer(r);
    if (size > limit) {
      overLimit = true;
      break;
    }
  }
  setLoadramInProgress(false);
  if (overLimit) {
    // Bigger than the estimate said: give everything back rather than hold memory over the limit.
    LogFormat("%s: load to memory stopped: over the limit of %llu bytes", description().c_str(),
              static_cast<unsigned long long>(limit));
    releaseLoadramBuffers();
    postNotificationLoadramFileError();
    return false;
  }
  // A failed decode still posts the loaded notice for what was held up to that point, but the call
  // answers false.
  postNotificationLoadramSuccessStart(loadedStart, loadedEnd, size);
  return !decodeFailed;
}

void TextureSourcePlayers::unloadRam() {
  // The in-progress flag makes concurrent fill requests refuse while buffers are released.
  setLoadramInProgress(true);
  releaseLoadramBuffers();
  setLoadramInProgress(false);
  postNotificationLoadramUnloaded();
}

void TextureSourcePlayers::releaseLoadramBuffers() {}

void TextureSourcePlayers::releaseLoadramPins() {
  auto cache = this->cache();
  if (!cache) return;
  // This walks every sample, not just a range, since pins from any earlier fill may remain.
  for (CachedFrame r = cache->firstSample(); r; r = r->nextSample()) {
    auto lock = r->lock();
    if (r->isLoadram()) {
      r->setIsLoadram(false);
      r->adjustClientCount(-1);
    }
  }
}

void TextureSourcePlayers::cancelLoadram() {
  // A running fill sees the flag before its next sample. Because the queue is serial, the release
  // below runs after that fill has returned.
  setShouldCancelLoadram(true);
  if (!preloadQueue_) return;
  preloadQueue_->async([this] {
    releaseLoadramBuffers();
    // A cancel that found no fill running must not stop the next one.
    setShouldCancelLoadram(false);
  });
}

uint64_t TextureSourcePlayers::getCPUDataSizeForBuffer(const CachedFrame&) const { return 0; }

bool TextureSourcePlayers::deallocCachedFrameData(const CachedFrame&) { return false; }

std::string TextureSourcePlayers::loadramID() const { return stringFormat("%p", static_cast<const void*>(this)); }

void TextureSourcePlayers::postNotificationLoadramInProgress() {
  LoadramNotice notice;
  notice.object = this;
  notice.kind = LoadramNotice::Kind::kStillLoading;
  // Still-loading and file-error notices carry only the object and kind, not times, size or id.
  NotificationCenter::shared().post(notice);
}

void TextureSourcePlayers::postNotificationLoadramSuccessStart(const MediaTime& start, const MediaTime& end,
                                                               uint64_t bufferSize) {
  LoadramNotice notice;
  notice.object = this;
  notice.kind = LoadramNotice::Kind::kLoaded;
  notice.start = start;
  notice.end = end;
  notice.sizeBytes = bufferSize;
  notice.id = loadramID();
  notice.subType = subType();
  NotificationCenter::shared().post(notice);
}

void TextureSourcePlayers::postNotificationLoadramUnloaded() {
  LoadramNotice notice;
  notice.object = this;
  notice.kind = LoadramNotice::Kind::kUnloaded;
  notice.id = loadramID();
  notice.subType = subType();
  NotificationCenter::shared().post(notice);
}

void TextureSourcePlayers::postNotificationLoadramFileError() {
  LoadramNotice notice;
  notice.object = this;
  notice.kind = LoadramNotice::Kind::kFileError;
  NotificationCenter::shared().post(notice);
}

bool TextureSourcePlayers::freeCPUResources() {
  // Always true, with or without a cache.
  if (auto cache = this->cache()) cache->releaseAllCPUData();
  return true;
}

bool TextureSourcePlayers::freeUnusedData() {
  if (auto cache = this->cache()) cache->releaseUnreferencedCPUData();
  return true;
}

bool TextureSourcePlayers::requestPlayhead(SerialQueue* queue, const MediaTime& time) {
  if (!queue) return false;
  {
    std::lock_guard lock(playheadMutex_);
    // The newest time always overwrites the pending one. For example, requests at t1, t2 and t3
    // while the first waits leave one item running at t3, and the merged count goes up by 2.
    pendingPlayhead_ = time;
    if (playheadWaiting_) {
      playheadMerged_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    playheadWaiting_ = true;
  }
  bool queued = queue->async([this] {
    MediaTime newest;
    {
      std::lock_guard lock(playheadMutex_);
      // The waiting flag is cleared before the work runs, so a request that arrives during
      // decoding queues a fresh item.
      newest = pendingPlayhead_;
      playheadWaiting_ = false;
    }
    runPlayheadRequest(newest);
  });
  if (!queued) {
    std::lock_guard lock(playheadMutex_);
    // If the item could not be queued, the waiting flag is reset so the next request tries again.
    playheadWaiting_ = false;
    return false;
  }
  playheadQueued_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool TextureSourcePlayers::playheadRequestWaiting() {
  std::lock_guard lock(playheadMutex_);
  return playheadWaiting_;
}

void TextureSourcePlayers::runPlayheadRequest(const MediaTime& time) {
  // Before the first load has made the index (or when the file had none) there is nothing to
  // pin; the first load already said so.
  if (!cache()) return;
  // The result of the pinning is not used here.
  pinPlayheadAndDecodeAhead(time);
}

bool TextureSourcePlayers::pinPlayheadAndDecodeAhead(const MediaTime& time) {
  const bool answer = cacheFrameTypeSync(CacheFrameType::kPlayhead, time, kPlayheadPlayer);
  auto cache = this->cache();
  CachedFrame playhead = cache ? cache->playhead() : nullptr;
  // The look-ahead follows the frame actually pinned, which may be one ahead of the time when
  // pinPlayhead() moved forward.
  if (playhead && playhead->valid()) decodeAhead(*cache, playhead->sampleIndex());
  return answer;
}

void TextureSourcePlayers::setPlayheadQueue(SerialQueue* queue) {
  std::lock_guard lock(playheadMutex_);
  playheadQueue_ = queue;
}

std::vector<CachedFrame> TextureSourcePlayers::lookAheadFrames() const {
  std::lock_guard lock(lookAheadMutex_);
  return lookAhead_;
}

void TextureSourcePlayers::decodeAhead(const FrameCache& cache, int64_t index) {
  // The first call counts as a one-frame step. For example, last index 10 and index 12 give a step
  // of 2, so the window keeps frames 13 to 16.
  const int64_t step = lastPlayheadIndex_ < 0 ? 1 : index - lastPlayheadIndex_;
  lastPlayheadIndex_ = index;
  // The same frame again (a slow clip) keeps the window and tops it up.
  const bool forward = step >= 0 && step <= kMaxLookAheadStep;
  // Let go of the frames the playhead has reached or passed (or all, when it went elsewhere).
  std::vector<CachedFrame> released;
  std::vector<CachedFrame> kept;
  {
    std::lock_guard lock(lookAheadMutex_);
    for (CachedFrame& f : lookAhead_) {
      const int64_t i = f->sampleIndex();
      (forward && i > index && i <= index + kLookAheadFrames ? kept : released).push_back(std::move(f));
    }
    lookAhead_ = kept;
  }
  // Clients are dropped outside the mutex, so lookAheadFrames() never waits on record locks.
  for (const CachedFrame& f : released) f->adjustClientCount(-1);
  if (!forward) return;
  // Always the very next frames: a continuous decoder passes them on the way to any later one,
  // and a guess further ahead would turn the next request into a step back (a restart).
  const int64_t count = static_cast<int64_t>(cache.sampleCount());
  // The window is clipped at the last sample.
  for (int64_t i = index + 1; i <= index + kLookAheadFrames && i < count; ++i) {
    const CachedFrame& next = cache.samples()[static_cast<size_t>(i)];
    if (std::find(kept.begin(), kept.end(), next) != kept.end()) continue;
    if (playheadRequestWaiting()) return;  // a newer request waits: serve it first
    // If a decode fails, the window stays short. The next playhead request tops it up again.
    if (!next->pinIfInRAM() && !assingNewDataToCachedFrame(next, kPlayheadPlayer)) return;
    kept.push_back(next);
    std::lock_guard lock(lookAheadMutex_);
    // The window is published after each frame, so readers see it grow one frame at a time.
    lookAhead_ = kept;
  }
}

void TextureSourcePlayers::queueStartWarmUp(const CachedFrame& first) {
  // The mutex keeps playheadQueue_ from being cleared while the item is being queued.
  std::lock_guard lock(playheadMutex_);
  if (!playheadQueue_ || !first || !first->valid()) return;
  playheadQueue_->async([this, first] {
    // A waiting playhead request means the clip plays already; it decodes ahead itself.
    if (playheadRequestWaiting()) return;
    auto cache = this->cache();
    if (!cache) return;
    // As if the playhead stood on the first frame: the window becomes the frames after it.
    lastPlayheadIndex_ = first->sampleIndex();
    decodeAhead(*cache, first->sampleIndex());
  });
}

}  // namespace tolvane
