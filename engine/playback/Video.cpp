#include "engine/playback/Video.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/protocol/FieldValues.h"

namespace tolvane {
namespace {

constexpr double kNsPerMs = 1e6;
constexpr uint64_t kJustStartedNs = 100000;  // 0.1 ms

uint64_t nowIfZero(uint64_t timeNs) { return timeNs != 0 ? timeNs : clock::nowNs(); }

// Signed difference a − b in nanoseconds, exact for any two clock times.
int64_t signedDiffNs(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }

// Load code for each `LoadStatus` 0…11; any other status is a failure (3).
// Status 1 (picture without sound) answers 0 for a recording whose sound is a separate file.
constexpr std::array<int32_t, 12> kLoadCodes = {
    0,  // 0 video with audio
    4,  // 1 video or image without audio
    1,  // 2 audio only
    2,  // 3
    3,  // 4
    3,  // 5
    3,  // 6
    2,  // 7
    2,  // 8 nothing playable
    3,  // 9
    5,  // 10 image larger than 16384
    6,  // 11 file unreachable
};

}  // namespace

Video::Video(int32_t slot, PlaybackParent* parentHandler) : slot_(slot), parentHandler_(parentHandler) {}

Video::~Video() {
  // The Scene owns the source and may outlive the slot: only stop observing it here. Giving the
  // source back is clear()'s job (the handler clears its slots before dropping them), and the
  // last reference to a slot may go on the render queue, where the Scene must not be called.
  std::shared_ptr<ClipSource> observed;
  int token = 0;
  {
    std::lock_guard lock(refsMutex_);
    observed = observedSource_.lock();
    token = loadramToken_;
  }
  if (observed && token != 0) observed->removeLoadramObserver(token);
}

// ---- loading ----

void Video::releaseSource() {
  std::shared_ptr<ClipSource> source;
  std::shared_ptr<SceneSources> scene;
  {
    std::lock_guard lock(refsMutex_);
    source = TextureSourceRef_.lock();
    scene = sceneRef_.lock();
    TextureSourceRef_.reset();
  }
  if (!source) return;
  removeLoadramNotificationObserver(source);
  if (scene) scene->removeTextureSourceByRef(source);
}

void Video::clear() {
  releaseSource();
  {
    std::lock_guard lock(refsMutex_);
    warpmarkers_.reset();
    filename_.clear();
    preloadPositionDescriptions_.clear();
  }
  memberCount_ = 0;
  preloadPosition_ = -1.0;
  preloadValue_ = -1.0;
  endTime_ = -1.0;
  lastOpacityValue_ = 0.0;
  setLoopEnable(false);
  internalLoopOffset_ = 0.0;
  slotref_ = -1;
  ArrUseCount_ = -1;
  separateAudioVideoFiles_ = false;
  if (loadFlag_.load() != 0) loadFlag_ = -1;
  {
    std::lock_guard lock(drumWarpInfoLock_);
    drumWarpInfo_.clear();
    drumWarpCount_ = 0;
  }
  drumWarpStartOffset_ = 0.0;
  {
    std::lock_guard lock(speedAutomationLock_);
    speedAutomation_.clear();
  }
  loadram_ = false;
}

std::string Video::fileNameProcessing(const std::string& path) {
  for (std::string_view suffix : {std::string_view("_capture.aif"), std::string_view("_split.aif")}) {
    if (path.ends_with(suffix)) {
      separateAudioVideoFiles_ = true;
      return path.substr(0, path.size() - 4) + ".mov";  // drops ".aif"
    }
  }
  separateAudioVideoFiles_ = false;
  return path;
}

int32_t Video::loadCodeForStatus(LoadStatus loadStatus, bool separateAudioVideoFiles) {
  const auto index = static_cast<int32_t>(loadStatus);
  if (index < 0 || index >= static_cast<int32_t>(kLoadCodes.size())) return 3;
  if (loadStatus == LoadStatus::kVideoOrImage && separateAudioVideoFiles) return 0;
  return kLoadCodes[static_cast<size_t>(index)];
}

Video::LoadRequest Video::beginAssign(const std::string& path) {
  std::string file = fileNameProcessing(path);
  setFilename(file);
  ArrUseCount_ = 1;
  loadFlag_ = -1;
  memberCount_ = 1;
  loadram_ = false;
  // A slot without a preload position (−1) starts at the file's beginning.
  return LoadRequest{std::move(file), MediaTime::fromMilliseconds(std::max(0.0, preloadPosition_.load()))};
}

int32_t Video::finishAssign(const std::shared_ptr<ClipSource>& source) {
  int32_t code = 3;
  if (source) {
    releaseSource();
    setTextureSourceRef(source);
    addLoadramNotificationObserver(source);
    code = loadCodeForStatus(source->loadStatus(), separateAudioVideoFiles_.load());
  }
  loadFlag_ = 1;
  return code;
}

int32_t Video::assign(const std::string& path) {
  LoadRequest request = beginAssign(path);
  std::shared_ptr<SceneSources> scene = sceneRef();
  return finishAssign(scene ? scene->addTextureSourceWithURL(request.file, request.seekTo) : nullptr);
}

bool Video::checkAlpha() const {
  auto source = TextureSourceRef();
  return source && source->codecSupportsAlpha();
}

bool Video::checkHap() const {
  auto source = TextureSourceRef();
  return source && source->subType() == TextureSourceSubType::kHap;
}

// ---- drum clock ----

Video::PlayState Video::playState() const {
  std::lock_guard lock(playStateMutex_);
  return playState_;
}

void Video::storePlayState(const PlayState& s) {
  std::lock_guard lock(playStateMutex_);
  playState_ = s;
}

void Video::settleSpeedAutomationLocked(PlayState& s) {
  if (speedAutomation_.empty()) return;
  s.speed = speedAutomation_.back().speed;
  speedAutomation_.clear();
}

bool Video::setStart(double positionMs, uint64_t timeNs) {
  timeNs = nowIfZero(timeNs);
  // A note stamped at most 0.1 ms ago (or ahead of now) shows its pinned start frame next.
  if (signedDiffNs(clock::nowNs(), timeNs) < static_cast<int64_t>(kJustStartedNs)) {
    startDueTime_ = 0;
    didJustStart_ = true;
  }

  // The message side is the only writer of the note and the anchor (the render queue moves the
  // anchor only under speedAutomationLock), so the copy taken here stays current until stored.
  std::lock_guard lock(speedAutomationLock_);
  PlayState s = playState();
  bool isNew = timeNs != s.time;
  if (isNew) {
    settleSpeedAutomationLocked(s);
    s.referenceTime = timeNs;
    s.referencePosition = positionMs;
  }
  s.time = timeNs;
  s.position = positionMs;
  storePlayState(s);
  internalLoopOffset_ = 0.0;
  return isNew;
}

double Video::getPositionForTime(uint64_t timeNs) {
  if (playState().time == 0) return -1.0;
  timeNs = nowIfZero(timeNs);

  std::unique_lock lock(speedAutomationLock_, std::try_to_lock);
  if (lock.owns_lock() && !speedAutomation_.empty()) {
    // Holding speedAutomationLock, this is the only writer of the anchor until it stores it.
    PlayState s = playState();
    size_t consumed = 0;
    for (size_t i = 0; i < speedAutomation_.size(); ++i) {
      const SpeedChange& change = speedAutomation_[i];
      if (change.timeNs >= timeNs) continue;
      // A change timed before the anchor is already in force at the anchor: it moves nothing.
      int64_t elapsed = std::max<int64_t>(0, signedDiffNs(change.timeNs, s.referenceTime));
      s.referencePosition += static_cast<double>(elapsed) / kNsPerMs * s.speed;
      s.referenceTime = std::max(s.referenceTime, change.timeNs);
      s.speed = change.speed;
      consumed = i + 1;
    }
    speedAutomation_.erase(speedAutomation_.begin(), speedAutomation_.begin() + static_cast<ptrdiff_t>(consumed));
    if (consumed > 0) {
      std::lock_guard stateLock(playStateMutex_);
      // Only the anchor moves here: a note or setting stored meanwhile stays.
      playState_.referenceTime = s.referenceTime;
      playState_.referencePosition = s.referencePosition;
      playState_.speed = s.speed;
    }
  }
  if (lock.owns_lock()) lock.unlock();

  // One copy: the note, the anchor time, position and speed belong together.
  const PlayState s = playState();
  if (s.time == 0) return -1.0;
  int64_t elapsed = std::max<int64_t>(0, signedDiffNs(timeNs, s.referenceTime));
  double p = static_cast<double>(elapsed) / kNsPerMs * s.speed + s.referencePosition;
  lastposition_ = p;
  return p;
}

double Video::getOpacity(uint64_t timeNs, uint64_t releaseStartNs, uint64_t releaseStopNs) {
  const PlayState s = playState();
  if (!s.env2Opacity) return 1.0;
  timeNs = nowIfZero(timeNs);

  if (releaseStopNs != 0) {
    if (timeNs > releaseStopNs) return 0.0;
    int64_t length = signedDiffNs(releaseStopNs, releaseStartNs);
    double done = 1.0;  // a release without length is over at its stop time
    if (length > 0) {
      done = static_cast<double>(signedDiffNs(timeNs, releaseStartNs)) / static_cast<double>(length);
      done = std::clamp(done, 0.0, 1.0);  // a frame before the release start holds the last value
    } else if (timeNs < releaseStopNs) {
      done = 0.0;
    }
    return (1.0 - done) * lastOpacityValue_.load();
  }

  // A frame before the note's time counts as the note's first instant.
  double e = static_cast<double>(std::max<int64_t>(0, signedDiffNs(timeNs, s.time))) / kNsPerMs;
  double attack = s.envAttack;
  double decay = s.envDecay;
  double sustain = s.envSustain;
  double v;
  if (e < attack) {
    v = e / attack;
  } else if (e < attack + decay) {
    v = 1.0 - (e - attack) / decay * (1.0 - sustain);
  } else {
    v = sustain;
  }
  lastOpacityValue_ = v;
  return v;
}

double Video::applyLoop(double positionMs) {
  const PlayState s = playState();
  double start = s.loopStart;
  double length = s.loopLength;
  if (positionMs <= start) return positionMs;
  if (!(length > 0.0) || !std::isfinite(length)) return positionMs;

  double offset = internalLoopOffset_.load();
  if (!std::isfinite(offset)) offset = 0.0;
  double x = positionMs - (start + offset);
  double r = std::fmod(x, length);
  double loops = std::trunc(x / length);
  if (r < 0.0) {
    // The clock went back behind the part already looped off: stay inside the loop.
    r += length;
    loops -= 1.0;
  }
  double newOffset = offset + loops * length;
  internalLoopOffset_ = std::isfinite(newOffset) ? newOffset : 0.0;
  return start + r;
}

void Video::stopPlaying() {
  std::lock_guard lock(speedAutomationLock_);
  PlayState s = playState();
  settleSpeedAutomationLocked(s);
  storePlayState(s);
}

void Video::queueSpeedChange(double speed, uint64_t timeNs) {
  std::lock_guard lock(speedAutomationLock_);
  speedAutomation_.push_back({speed, timeNs});
}

void Video::setReference(double positionMs, uint64_t timeNs) {
  timeNs = nowIfZero(timeNs);
  std::lock_guard lock(speedAutomationLock_);
  std::lock_guard stateLock(playStateMutex_);
  playState_.referenceTime = timeNs;
  playState_.referencePosition = positionMs;
}

// ---- drum warp points ----

bool Video::fillWarpInfo(const Words& words) {
  if (words.size() < 9 || words.size() % 2 == 0) {
    LogFormat("incorrect warpinfo message: %s", joinWords(words, 0, words.size()).c_str());
    return false;
  }
  int32_t mode = readInt(words[3]);
  double positionMs = readDoubleIn(words[4], fieldrange::kTimeline);
  uint64_t tag = getTimeFromTag(words[5], words[6]);
  std::vector<double> pairs;
  pairs.reserve(words.size() - 7);
  for (size_t i = 7; i < words.size(); ++i) pairs.push_back(readDoubleIn(words[i], fieldrange::kTimeline));

  std::lock_guard warpLock(drumWarpInfoLock_);
  double referencePosition = 0.0;
  {
    std::lock_guard speedLock(speedAutomationLock_);
    PlayState s = playState();
    if (tag != s.time && mode != 2) {
      // The message starts the clock anew.
      s.time = tag;
      s.referenceTime = tag;
      s.referencePosition = positionMs;
    } else if (mode != -2) {
      // The clock keeps running under the new points from where the old ones had it. Without
      // old points the clock position is the file position.
      // The clock's position is taken as getPositionForTime has it (at the clock's speed).
      uint64_t now = clock::nowNs();
      int64_t elapsed = std::max<int64_t>(0, signedDiffNs(now, s.referenceTime));
      double clockMs = s.referencePosition + static_cast<double>(elapsed) / kNsPerMs * s.speed;
      s.referencePosition = drumWarpInfo_.empty() ? clockMs : warpDrumPosition(clockMs);
      s.referenceTime = now;
    }
    storePlayState(s);
    referencePosition = s.referencePosition;
  }
  drumWarpInfo_ = std::move(pairs);
  drumWarpCount_ = drumWarpInfo_.size();
  // Computed with the new points, still under the lock so that no frame sees new points with
  // the old offset.
  drumWarpStartOffset_ = warpDrumStart(referencePosition);
  return true;
}

void Video::warpInfoClear() {
  std::lock_guard lock(drumWarpInfoLock_);
  if (drumWarpInfo_.empty()) return;
  drumWarpInfo_.clear();
  drumWarpCount_ = 0;
}

double Video::warpDrumPosition(double positionMs) const {
  double y = positionMs - drumWarpStartOffset_.load();
  const std::vector<double>& w = drumWarpInfo_;
  size_t pairs = w.size() / 2;
  bool haveA = false;
  double ua = 0.0, fa = 0.0;
  for (size_t i = 0; i < pairs; ++i) {
    double u = w[2 * i], f = w[2 * i + 1];
    if (u <= y) {
      haveA = true;
      ua = u;
      fa = f;
    } else if (u > y) {
      if (!haveA) return -1.0;
      return fa + (f - fa) * (y - ua) / (u - ua);  // u > y ≥ ua: no division by zero
    }
  }
  return -1.0;
}

double Video::warpDrumStart(double positionMs) const {
  const double x = positionMs;
  const std::vector<double>& w = drumWarpInfo_;
  size_t pairs = w.size() / 2;
  bool haveA = false;
  double ua = 0.0, fa = 0.0;
  for (size_t i = 0; i < pairs; ++i) {
    double u = w[2 * i], f = w[2 * i + 1];
    if (f <= x) {
      haveA = true;
      ua = u;
      fa = f;
      continue;
    }
    if (!(f > x)) continue;  // NaN entries never bound the position
    double unwarped;
    if (haveA) {
      unwarped = ua + (u - ua) * (x - fa) / (f - fa);  // f > x ≥ fa
    } else {
      // Before the first point: extrapolate from this pair and the next.
      if (i + 1 >= pairs) break;
      double u1 = w[2 * i + 2], f1 = w[2 * i + 3];
      if (!(f1 != f)) break;  // no slope to extrapolate with
      unwarped = u + (u1 - u) * (x - f) / (f1 - f);
    }
    double offset = x - unwarped;
    if (!std::isfinite(offset)) break;
    return offset;
  }
  LogFormat("warpdrumstart range issue");
  return 0.0;
}

double Video::warpDrumPositionLocked(double positionMs) const {
  std::lock_guard lock(drumWarpInfoLock_);
  if (drumWarpInfo_.empty()) return positionMs;
  return warpDrumPosition(positionMs);
}

void Video::updateDrumWarpStartOffset(double positionMs) {
  std::lock_guard lock(drumWarpInfoLock_);
  if (drumWarpInfo_.empty()) return;
  drumWarpStartOffset_ = warpDrumStart(positionMs);
}

// ---- pre-roll, frame pinning, load to memory ----

void Video::calculatePrerollTime() {
  preRollTime_ = std::max(preloadPosition_.load() - preRollValue_.load(), fileRegionStart_.load());
}

bool Video::cacheFrameType(CacheFrameType type, const MediaTime& time) {
  auto source = TextureSourceRef();
  return source && source->cacheFrameType(type, time);
}

bool Video::cacheTimeRangeStartingAt(const MediaTime& start, const MediaTime& end) {
  auto source = TextureSourceRef();
  return source && source->cacheTimeRangeStartingAt(start, end);
}

void Video::addLoadramNotificationObserver(const std::shared_ptr<ClipSource>& source) {
  if (!source) return;
  int token = source->addLoadramObserver([this](const LoadramResult& result) { handleLoadramNotification(result); });
  std::shared_ptr<ClipSource> previous;
  int previousToken = 0;
  {
    std::lock_guard lock(refsMutex_);
    previous = observedSource_.lock();
    previousToken = loadramToken_;
    observedSource_ = source;
    loadramToken_ = token;
  }
  if (previous && previousToken != 0) previous->removeLoadramObserver(previousToken);
}

void Video::removeLoadramNotificationObserver(const std::shared_ptr<ClipSource>& source) {
  if (!source) return;
  int token = 0;
  {
    std::lock_guard lock(refsMutex_);
    if (observedSource_.lock() != source) return;
    token = loadramToken_;
    observedSource_.reset();
    loadramToken_ = 0;
  }
  if (token != 0) source->removeLoadramObserver(token);
}

void Video::handleLoadramNotification(const LoadramResult& result) {
  if (!loadram_.load() || parentHandler_ == nullptr) return;
  parentHandler_->communicatedLoadRamResult(result.success ? 1 : 0, static_cast<int64_t>(result.sizeBytes),
                                            slotref_.load());
}

void Video::addPreloadDescription(std::vector<double> description) {
  if (description.size() < 2) return;
  std::lock_guard lock(refsMutex_);
  for (auto& entry : preloadPositionDescriptions_) {
    if (entry.size() >= 2 && entry[1] == description[1]) {
      entry = std::move(description);
      return;
    }
  }
  preloadPositionDescriptions_.push_back(std::move(description));
}

// ---- helpers ----


double Video::timestampDiffMS(uint64_t a, uint64_t b) {
  return static_cast<double>(signedDiffNs(a, b)) / kNsPerMs;
}

// ---- accessors ----

std::string Video::filename() const {
  std::lock_guard lock(refsMutex_);
  return filename_;
}

void Video::setFilename(std::string filename) {
  std::lock_guard lock(refsMutex_);
  filename_ = std::move(filename);
}

std::optional<std::string> Video::warpmarkers() const {
  std::lock_guard lock(refsMutex_);
  return warpmarkers_;
}

void Video::setWarpmarkers(std::optional<std::string> markers) {
  std::lock_guard lock(refsMutex_);
  warpmarkers_ = std::move(markers);
}

std::shared_ptr<ClipSource> Video::TextureSourceRef() const {
  std::lock_guard lock(refsMutex_);
  return TextureSourceRef_.lock();
}

void Video::setTextureSourceRef(const std::shared_ptr<ClipSource>& source) {
  std::lock_guard lock(refsMutex_);
  TextureSourceRef_ = source;
}

std::weak_ptr<TextureSource> Video::textureSource() const {
  auto source = TextureSourceRef();
  if (!source) return {};
  return source->textureSource();
}

std::shared_ptr<SceneSources> Video::sceneRef() const {
  std::lock_guard lock(refsMutex_);
  return sceneRef_.lock();
}

void Video::setSceneRef(std::weak_ptr<SceneSources> scene) {
  std::lock_guard lock(refsMutex_);
  sceneRef_ = std::move(scene);
}

std::vector<double> Video::drumWarpInfo() const {
  std::lock_guard lock(drumWarpInfoLock_);
  return drumWarpInfo_;
}

void Video::setDrumWarpInfo(std::vector<double> pairs) {
  std::lock_guard lock(drumWarpInfoLock_);
  drumWarpInfo_ = std::move(pairs);
  drumWarpCount_ = drumWarpInfo_.size();
}

std::vector<Video::SpeedChange> Video::speedAutomation() const {
  std::lock_guard lock(speedAutomationLock_);
  return speedAutomation_;
}

std::vector<std::vector<double>> Video::preloadPositionDescriptions() const {
  std::lock_guard lock(refsMutex_);
  return preloadPositionDescriptions_;
}

}  // namespace tolvane
