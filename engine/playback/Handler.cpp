#include "engine/playback/Handler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/platform/PrivateFiles.h"
#include "engine/playback/SolidPng.h"
#include "engine/playback/StartTrace.h"

namespace tolvane {
namespace {

constexpr double kNsPerMs = 1e6;
// A clip start waits for its time tag at most this far ahead, and for its first picture at most
// this long after it was due; then it shows what the source has.
constexpr uint64_t kStartAheadLimitNs = 2'000'000'000;
constexpr uint64_t kStartPictureWaitNs = 10'000'000'000;
// The start position is repeated until the output has shown it, at most this long.
constexpr uint64_t kStartShownWaitNs = 1'000'000'000;
// The ISF-source picture: opaque mid-grey (0.5 of 255, rounded).
constexpr std::array<uint8_t, 4> kISFGrey = {128, 128, 128, 255};

uint64_t nowIfZero(uint64_t timeNs) { return timeNs != 0 ? timeNs : clock::nowNs(); }
int64_t signedDiffNs(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }

std::string printWords(const Words& w) { return joinWords(w, 0, w.size()); }

// A path names a local file unless it starts with a URL scheme ("file:", "http:", "CAMERA:",
// "SYPHON:", ...): letters, then letters, digits, "+", "-" or ".", then ":".
bool hasUrlScheme(std::string_view path) {
  if (path.empty() || !std::isalpha(static_cast<unsigned char>(path[0]))) return false;
  for (size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Keeps letters, digits and white space. Characters outside ASCII are kept (names in other
// scripts); ASCII punctuation and control characters go.
std::string keepNameCharacters(const std::string& text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || std::isalnum(b) || std::isspace(b)) out.push_back(c);
  }
  return out;
}

// Replaces every occurrence of from by to.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

using WC = Handler::WordCount;
constexpr WC exactly(int32_t n, int32_t alternative = -1) { return {WC::Kind::kExactly, n, alternative}; }
constexpr WC atLeast(int32_t n) { return {WC::Kind::kAtLeast, n, -1}; }
constexpr WC any() { return {WC::Kind::kAny, 0, -1}; }

}  // namespace

bool Handler::WordCount::fits(size_t count) const {
  auto c = static_cast<int64_t>(count);
  switch (kind) {
    case Kind::kExactly: return c == n || (alternative >= 0 && c == alternative);
    case Kind::kAtLeast: return c >= n;
    case Kind::kAny: return true;
  }
  return false;
}

// The track messages: word 1 against each key in this order; a key takes the message when its
// word count fits, otherwise the next keys are tried, and a message no key takes falls through
// to the slot-reference form.
const std::vector<Handler::Key>& Handler::keyTable() {
  static const std::vector<Key> kKeys = {
      {"track_transform", any(), &Handler::onTrackTransform},
      {"fx", any(), &Handler::onFx},
      {"textureResolution", exactly(3), &Handler::onTextureResolution},
      {"playing_position", exactly(3, 5), &Handler::onPlayingPosition},
      {"live_set", any(), &Handler::onLiveSet},
      {"freezeOnStop", exactly(3), &Handler::onFreezeOnStop},
      {"freezeOnStopRelease", exactly(2), &Handler::onFreezeOnStopRelease},
      {"arr", atLeast(3), &Handler::onArr},
      {"note", exactly(4, 6), &Handler::onNote},
      {"playing_slot_info", exactly(12), &Handler::onPlayingSlotInfo},
      {"playing_slot_index", exactly(5), &Handler::onPlayingSlotIndex},
      {"info", exactly(2), &Handler::onInfo},
      {"looping", exactly(3), &Handler::onLooping},
      {"warping", exactly(3), &Handler::onWarping},
      {"loop_start", exactly(3), &Handler::onLoopStart},
      {"start_marker", exactly(3), &Handler::onAccepted},
      {"loop_end", exactly(3), &Handler::onLoopEnd},
      {"mode", exactly(3), &Handler::onMode},
      {"file", atLeast(6), &Handler::onFile},
      {"preloadtime", exactly(5, 6), &Handler::onPreloadtime},
      {"trackvolume", exactly(3), &Handler::onTrackvolume},
      {"opacity", exactly(3), &Handler::onOpacity},
      {"sendcount", exactly(3), &Handler::onSendcount},
      {"send", exactly(4), &Handler::onSend},
      {"tracknr", exactly(3), &Handler::onTracknr},
      {"parent", exactly(3), &Handler::onParent},
      {"crossfadeassign", exactly(3), &Handler::onCrossfadeassign},
      {"freezetime", exactly(3), &Handler::onAccepted},
      {"syphon", atLeast(3), &Handler::onSyphon},
      {"free", any(), &Handler::onFree},
      {"blendmode", exactly(3), &Handler::onBlendmode},
      {"captureInfo", exactly(3), &Handler::onCaptureInfo},
      {"captureDims", exactly(4), &Handler::onCaptureDims},
      {"coreMLmode", exactly(3), &Handler::onCoreMLmode},
      {"captureDevice", atLeast(5), &Handler::onCaptureDevice},
      {"captureEnable", exactly(3), &Handler::onCaptureEnable},
      {"captureFloating", exactly(3), &Handler::onCaptureFloating},
      {"capturePreview", exactly(3), &Handler::onCapturePreview},
      {"captureRecord", atLeast(3), &Handler::onCaptureRecord},
      {"captureCodec", exactly(3), &Handler::onCaptureCodec},
      {"captureAudioRecorded", exactly(2), &Handler::onCaptureAudioRecorded},
      {"trackname", exactly(3), &Handler::onTrackname},
      {"syphonEnable", exactly(3), &Handler::onSyphonEnable},
      {"syphonInfo", exactly(3), &Handler::onSyphonInfo},
  };
  return kKeys;
}

// The slot-reference form: word 1 the reference, word 2 one of these sub-keys.
const std::vector<Handler::SubKey>& Handler::slotRefTable() {
  static const std::vector<SubKey> kSubKeys = {
      {"file", atLeast(5), &Handler::onRefFile},
      {"play", exactly(4, 6), &Handler::onRefPlay},
      {"positionoffset", exactly(4, 6), &Handler::onRefPositionoffset},
      {"preloadposition", exactly(4), &Handler::onRefPreloadposition},
      {"preroll", exactly(5), &Handler::onRefPreroll},
      {"preload", exactly(3), &Handler::onRefPreload},
      {"attack", exactly(4), &Handler::onRefEnvelope},
      {"decay", exactly(4), &Handler::onRefEnvelope},
      {"sustain", exactly(4), &Handler::onRefEnvelope},
      {"release", exactly(4), &Handler::onRefEnvelope},
      {"freezetime", exactly(4), &Handler::onRefFreezetime},
      {"endtime", exactly(4), &Handler::onRefEndtime},
      {"env2opacity", exactly(4), &Handler::onRefEnv2opacity},
      {"loadram", exactly(6), &Handler::onRefLoadram},
      {"warpinfo", atLeast(4), &Handler::onRefWarpinfo},
      {"speed", exactly(7), &Handler::onRefSpeed},
      {"loopinfo", exactly(6), &Handler::onRefLoopinfo},
  };
  return kSubKeys;
}

// ---- creation ----

Handler::Handler()
    : trackTransform_(std::make_shared<TrackTransform>()),
      effects_(std::make_unique<Effects>()),
      preloadWarpMarkers_(std::make_unique<WarpMarkers>()) {
  reset();
}

Handler::~Handler() {
  for (auto& video : pool()) video->clear();
  std::error_code ec;
  if (auto picture = isfPicturePath()) std::filesystem::remove(*picture, ec);
}

void Handler::setName(std::string name) {
  std::lock_guard lock(namesMutex_);
  name_ = std::move(name);
}

std::string Handler::name() const {
  std::lock_guard lock(namesMutex_);
  return name_;
}

void Handler::setThisDataConnection(std::weak_ptr<TrackRouter> connection) {
  std::lock_guard lock(namesMutex_);
  connection_ = std::move(connection);
}

void Handler::setSceneRef(std::weak_ptr<HandlerScene> scene) {
  {
    std::lock_guard lock(namesMutex_);
    sceneRef_ = scene;
  }
  for (auto& video : pool()) video->setSceneRef(scene);
  // A track that got its number before the Scene existed is registered now (the Scene refuses a
  // second registration of the same track).
  auto s = scene.lock();
  if (auto self = weak_from_this().lock(); s && self && registered_.load()) s->registerHandler(self);
}

void Handler::setSyphonDirectory(std::shared_ptr<SyphonDirectory> directory) {
  std::lock_guard lock(namesMutex_);
  syphonDirectory_ = std::move(directory);
}

void Handler::setPictureFolder(std::string folder) {
  std::lock_guard lock(namesMutex_);
  pictureFolder_ = std::move(folder);
}

std::shared_ptr<HandlerScene> Handler::scene() const {
  std::lock_guard lock(namesMutex_);
  return sceneRef_.lock();
}

std::shared_ptr<TrackRouter> Handler::router() const {
  std::lock_guard lock(namesMutex_);
  return connection_.lock();
}

void Handler::reset() {
  {
    std::lock_guard lock(ArrClipsLock_);
    ArrClips_.clear();
    ArrClipsUpdated_ = false;
    ArrPreloadEvents_.reset();
  }
  ArrPreloadEventsReset_ = true;
  startTimeArrangementClipReset_ = true;
  renderResetRequested_ = true;  // the next frame drops lastActiveClip and its own copies
  songLooping_ = false;
  songLoopStart_ = 0.0;
  songLoopLength_ = 100.0;

  // The old pool goes out whole: frames that still hold its videos keep them alive.
  Pool old;
  std::shared_ptr<ClipSource> oldCapture, oldSyphon;
  {
    std::lock_guard lock(slotsMutex_);
    old = videoSlotArray_;
    oldCapture = std::exchange(captureDevice_, nullptr);
    oldSyphon = std::exchange(syphonInput_, nullptr);
  }
  // The live sources are given back to the Scene as well: a camera or sharing input nobody holds
  // would otherwise stay open in the Scene for good.
  auto s = scene();
  if (oldCapture) {
    if (auto* control = oldCapture->captureControl()) control->setDelegate(nullptr);
    if (s) s->removeTextureSourceByRef(oldCapture);
  }
  if (oldSyphon) {
    if (auto* control = oldSyphon->syphonInputControl()) control->setDelegate(nullptr);
    if (s) s->removeTextureSourceByRef(oldSyphon);
  }
  for (auto& video : old) video->clear();

  std::weak_ptr<HandlerScene> sceneRef;
  {
    std::lock_guard lock(namesMutex_);
    sceneRef = sceneRef_;
  }
  Pool fresh;
  fresh.reserve(kVideoSlots);
  for (int32_t i = 0; i < kVideoSlots; ++i) {
    auto video = std::make_shared<Video>(i, this);
    video->setSceneRef(sceneRef);
    fresh.push_back(std::move(video));
  }
  {
    std::lock_guard lock(slotsMutex_);
    videoSlotArray_ = std::move(fresh);
    slotRefs_.fill(nullptr);
    clipSlotPlayback_ = std::make_shared<ClipSlotPlayback>(this);
    lastVideo_.reset();
  }
  {
    std::lock_guard lock(freezeMutex_);
    freeze_.earlyFreeze = false;
    freeze_.releaseStopTime = 0;
    freeze_.freezeStopTime = 0;
    freeze_.currentFreezePosition = -1.0;
  }
  usedSlotRefs_ = 0;
  usedVideoSlots_ = 0;
  activeSlotRef_ = -1;
  mode_ = static_cast<int32_t>(HandlerMode::kClipSlots);
  playing_ = false;
  tracknr_ = -2;
  crossfadeassign_ = 0;
  crossfadechanged_ = true;
  trackNRchanged_ = true;
  trackTypeChanged_ = true;
  parentTrackNRChanged_ = false;
  trackType_ = 1;
  {
    std::lock_guard lock(sendsLock_);
    sends_.clear();
    sendCount_ = 0;
  }
  parentTrackNR_ = 0;
  ds_active_ = false;
  syphonchanged_ = true;
  syphonnamechanged_ = false;
  syphonflipped_ = false;
  syphondeleted_ = false;
  syphon_ = false;
  {
    std::lock_guard lock(namesMutex_);
    syphonstreamname_.reset();
  }
  preloadWarpMarkers_->clear();
  trackTransform_->resetParameters();
  effects_->reset();
  blendmode_ = 0;
  ISFTextureWidth_ = 640;
  ISFTextureHeight_ = 360;
  freezeOnStop_ = false;
  ArrClipsNew_.clear();
  arrTouched_.clear();
}

// ---- the slot model ----

std::shared_ptr<Video> Handler::slotRefEntry(int32_t index) const {
  if (index < 0 || index >= kMaxSlotRefs) return nullptr;
  std::lock_guard lock(slotsMutex_);
  return slotRefs_[static_cast<size_t>(index)];
}

void Handler::setSlotRefEntry(int32_t index, std::shared_ptr<Video> video) {
  std::lock_guard lock(slotsMutex_);
  slotRefs_[static_cast<size_t>(index)] = std::move(video);
}

Handler::Pool Handler::pool() const {
  std::lock_guard lock(slotsMutex_);
  return videoSlotArray_;
}

std::shared_ptr<Video> Handler::lastVideo() const {
  std::lock_guard lock(slotsMutex_);
  return lastVideo_;
}

void Handler::setLastVideo(std::shared_ptr<Video> video) {
  std::shared_ptr<Video> old;
  {
    std::lock_guard lock(slotsMutex_);
    old = std::exchange(lastVideo_, std::move(video));
  }
  // old is released here, outside the lock.
}

std::shared_ptr<ClipSource> Handler::captureSource() const {
  std::lock_guard lock(slotsMutex_);
  return captureDevice_;
}

std::shared_ptr<ClipSource> Handler::syphonSource() const {
  std::lock_guard lock(slotsMutex_);
  return syphonInput_;
}

std::shared_ptr<ClipSlotPlayback> Handler::clipSlotPlayback() const {
  std::lock_guard lock(slotsMutex_);
  return clipSlotPlayback_;
}

std::shared_ptr<Video> Handler::videoForRef(int32_t slotRef) const { return slotRefEntry(slotRef - 1); }

std::shared_ptr<Video> Handler::videoSlot(int32_t index) const {
  std::lock_guard lock(slotsMutex_);
  if (index < 0 || static_cast<size_t>(index) >= videoSlotArray_.size()) return nullptr;
  return videoSlotArray_[static_cast<size_t>(index)];
}

std::vector<double> Handler::sends() const {
  std::lock_guard lock(sendsLock_);
  return sends_;
}

std::vector<ArrClip> Handler::arrClips() const {
  std::lock_guard lock(ArrClipsLock_);
  return ArrClips_;
}

size_t Handler::arrPreloadEventCount() const {
  std::lock_guard lock(ArrClipsLock_);
  return ArrPreloadEvents_ ? ArrPreloadEvents_->size() : 0;
}

std::string Handler::trackName() const {
  std::lock_guard lock(namesMutex_);
  return trackName_;
}

std::optional<std::string> Handler::isfPicturePath() const {
  std::lock_guard lock(namesMutex_);
  return isfPicturePath_;
}

std::string Handler::syphonStreamName() const {
  std::lock_guard lock(namesMutex_);
  return syphonstreamname_.value_or("");
}

std::string Handler::description() const { return name(); }

// ---- replies ----

void Handler::sendMessageToPipe(const std::string& text) {
  if (auto connection = router()) connection->sendMessageToPipe(text);
}

void Handler::communicatedLoadRamResult(int32_t result, int64_t size, int32_t slotIndex) {
  sendMessageToPipe(stringFormat("/source %d loadramstatus %d %d %ld", deviceNumber(), slotIndex + 1, result,
                                 static_cast<long>(size)));
}

void Handler::setSyphonStreamName(const std::string& name) {
  std::string handlerName;
  {
    std::lock_guard lock(namesMutex_);
    if (syphonstreamname_ && *syphonstreamname_ == name) return;
    syphonstreamname_ = name;
    handlerName = name_;
  }
  syphonnamechanged_ = true;
  LogFormat("syphon stream name changed to %s for %s", name.c_str(), handlerName.c_str());
}

// ---- messages ----

void Handler::handleMessageFromPipe(const Words& words) {
  if (loadsWaiting_ > 0 || !heldMessages_.empty()) {
    if (heldMessages_.size() >= kMaxHeldMessages) {
      if (!heldOverflowLogged_)
        LogFormat("%s: %zu messages wait for a load already; dropped: %s", name().c_str(), heldMessages_.size(),
                  printWords(words).c_str());
      heldOverflowLogged_ = true;
      return;
    }
    heldMessages_.push_back(words);
    return;
  }
  dispatchMessage(words);
}

void Handler::releaseHeldMessages() {
  // Once only: a message run from here may start a load that is answered at once and comes back here.
  if (releasingHeldMessages_) return;
  releasingHeldMessages_ = true;
  while (loadsWaiting_ == 0 && !heldMessages_.empty()) {
    Words words = std::move(heldMessages_.front());
    heldMessages_.pop_front();
    dispatchMessage(words);
  }
  if (heldMessages_.empty()) heldOverflowLogged_ = false;
  releasingHeldMessages_ = false;
}

void Handler::dispatchMessage(const Words& words) {
  if (words.size() < 2) return;
  for (const Key& key : keyTable()) {
    if (words[1] == key.key && key.count.fits(words.size())) {
      (this->*key.handle)(words);
      return;
    }
  }
  handleSlotRefMessage(words);
}

void Handler::handleSlotRefMessage(const Words& w) {
  if (w.size() < 3) {
    LogFormat("handler: method %s not implemented or incorrect call(2), full message: %s ", w[1].c_str(),
              printWords(w).c_str());
    return;
  }
  for (const SubKey& sub : slotRefTable()) {
    if (w[2] == sub.key && sub.count.fits(w.size())) {
      (this->*sub.handle)(w);
      return;
    }
  }
  LogFormat("handler: method %s not implemented or incorrect call, full message: %s", w[2].c_str(),
            printWords(w).c_str());
}

void Handler::onTrackTransform(const Words& w) {
  FxError error = FxError::kNone;
  trackTransform_->updateParameter(w, error);
}

void Handler::onFx(const Words& w) {
  FxError error = FxError::kNone;
  effects_->handleMessage(w, error);
}

void Handler::onTextureResolution(const Words& w) {
  const std::string& size = w[2];
  size_t x = size.find('x');
  if (x == std::string::npos) return;  // fewer than two parts
  size_t second = size.find('x', x + 1);
  int64_t width = readInt(std::string_view(size).substr(0, x));
  int64_t height = readInt(std::string_view(size).substr(x + 1, second == std::string::npos ? std::string::npos : second - x - 1));
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide) {
    LogFormat("%s: textureResolution %s out of range (1 to %ld per side), ignored", name().c_str(), size.c_str(),
              static_cast<long>(kMaxPictureSide));
    return;
  }
  if (width == ISFTextureWidth_.load() && height == ISFTextureHeight_.load()) return;
  ISFTextureWidth_ = width;
  ISFTextureHeight_ = height;
  if (mode() == HandlerMode::kISFSource) initISFSource();
}

void Handler::onPlayingPosition(const Words& w) {
  uint64_t t = w.size() == 5 ? getTimeFromTag(w[3], w[4]) : 0;
  clipSlotPlayback()->setPosition(readDouble(w[2]), t, false);
}

void Handler::requestBothArrangementResets() {
  ArrPreloadEventsReset_ = true;
  startTimeArrangementClipReset_ = true;
}

void Handler::onLiveSet(const Words& w) {
  if (w.size() < 3) return;
  const std::string& sub = w[2];
  if (sub == "playing" && w.size() == 4) {
    setPlaying(readFlag(w[3]));
  } else if (sub == "tempo" && w.size() == 4) {
    double tempo = readDouble(w[3]);
    clipSlotPlayback()->setTempo(tempo);
    // A tempo of 0 or below has no beat length: the song clock keeps the last one.
    if (tempo > 0.0) beatInMs_ = 60000.0 / tempo;
  } else if (sub == "beat" && w.size() == 6) {
    double beat = readDouble(w[3]);
    double d = beat - lastBeatValue_.load();
    if (d > 1.2 || d < 0) requestBothArrangementResets();
    lastBeatValue_ = beat;
    lastBeatTime_ = getTimeFromTag(w[4], w[5]);
  } else if (sub == "loop" && w.size() == 4) {
    bool on = readFlag(w[3]);
    if (on != songLooping_.load()) {
      songLooping_ = on;
      requestBothArrangementResets();
    }
  } else if (sub == "loop_start" && w.size() == 4) {
    double v = readDouble(w[3]);
    if (v != songLoopStart_.load()) {
      songLoopStart_ = v;
      if (songLooping_.load()) requestBothArrangementResets();
    }
  } else if (sub == "loop_length" && w.size() == 4) {
    double v = readDouble(w[3]);
    if (v != songLoopLength_.load()) {
      songLoopLength_ = v;
      if (songLooping_.load()) requestBothArrangementResets();
    }
  }
}

void Handler::onFreezeOnStop(const Words& w) {
  bool on = readFlag(w[2]);
  freezeOnStop_ = on;
  if (!on) setLastVideo(nullptr);
}

void Handler::onFreezeOnStopRelease(const Words&) { setLastVideo(nullptr); }

void Handler::onArr(const Words& w) {
  if (w[2] == "start") {
    arrStart();
  } else if (w[2] == "done") {
    arrDone();
  } else if (w.size() >= 13) {
    arrClip(w);
  }
}

void Handler::onNote(const Words& w) {
  uint64_t t = w.size() == 6 ? getTimeFromTag(w[4], w[5]) : 0;
  play(readInt(w[2]), readDouble(w[3]), t);
}

void Handler::onPlayingSlotInfo(const Words& w) {
  int32_t n = readInt(w[2]);
  uint64_t t = getTimeFromTag(w[10], w[11]);
  ClipInfo info;
  info.warping = readFlag(w[3]);
  info.loop_start = static_cast<double>(static_cast<float>(readDouble(w[4])));
  info.loop_end = static_cast<double>(static_cast<float>(readDouble(w[5])));
  info.looping = readFlag(w[6]);
  info.start_marker = readDouble(w[7]);
  bool resetClock = true;
  if (n >= 0 && n - 1 == activeSlotRef_.load()) resetClock = clipSlotPlayback()->setPositionOffset(info.start_marker, t);
  if (mode() == HandlerMode::kClipSlots) playClipSlot(n, n >= 0 ? 1 : 0, t, info, resetClock);
}

void Handler::onPlayingSlotIndex(const Words& w) {
  int32_t ref = readInt(w[2]);
  play(ref, ref >= 0 ? 1.0 : 0.0, getTimeFromTag(w[3], w[4]));
}

void Handler::onInfo(const Words&) { info(); }

void Handler::onLooping(const Words& w) { clipSlotPlayback()->setLooping(readInt(w[2]) != 0); }

void Handler::onWarping(const Words& w) {
  auto clock = clipSlotPlayback();
  clock->setWarping(readFlag(w[2]));
  int32_t active = activeSlotRef_.load();
  if (active < 0) return;
  auto video = clock->video();
  if (!video) return;
  setPreloadTime(video->preloadValue(), active + 1, clock->warping(), video->warpmarkers());
}

void Handler::onLoopStart(const Words& w) {
  auto clock = clipSlotPlayback();
  clock->setLoop_start(static_cast<double>(static_cast<float>(readDouble(w[2]))));
  auto video = clock->video();
  if (!clock->warping() || !clock->looping() || !video) return;
  double t = 1000.0 * clock->warpMarkers().beat2time(clock->loop_start());
  if (t == video->loopStart()) return;
  video->setLoopStart(t);
  addPreloadTime(t, 3, *video);
}

void Handler::onAccepted(const Words&) {}

void Handler::onLoopEnd(const Words& w) {
  clipSlotPlayback()->setLoop_end(static_cast<double>(static_cast<float>(readDouble(w[2]))));
}

void Handler::onMode(const Words& w) {
  int32_t m = readInt(w[2]);
  if (m != mode_.load()) trackTypeChanged_ = true;
  mode_ = m;
  if (m == static_cast<int32_t>(HandlerMode::kISFSource)) initISFSource();
}

void Handler::onFile(const Words& w) {
  std::optional<std::string> path = percentDecodeStrict(w[2]);
  if (!path) {
    LogFormat("%s: file path is not valid percent-encoding, message dropped: %s", name().c_str(), printWords(w).c_str());
    return;
  }
  std::optional<std::string> markers;
  if (w.size() >= 7) markers = percentDecode(w[6]);
  addVideo(*path, readInt(w[5]), readDouble(w[3]), readFlag(w[4]), markers);
}

void Handler::onPreloadtime(const Words& w) {
  std::optional<std::string> markers;
  if (w.size() == 6) markers = percentDecode(w[5]);
  int32_t index = readInt(w[3]);
  // A reference beyond the 32-bit range cannot come from index + 1.
  int32_t ref = index == std::numeric_limits<int32_t>::max() ? index : index + 1;
  setPreloadTime(readDouble(w[2]), ref, readFlag(w[4]), markers);
}

void Handler::onTrackvolume(const Words& w) {
  double volume = readDouble(w[2]);
  opacity_ = volume > 0.5 ? 1.0 : 2.0 * volume;
}

void Handler::onOpacity(const Words& w) { opacity_ = readDouble(w[2]); }

void Handler::onSendcount(const Words& w) {
  int32_t count = readInt(w[2]);
  if (count < 0 || count > kMaxSendCount) {
    LogFormat("%s: sendcount %d out of range (0 to %d), ignored", name().c_str(), count, kMaxSendCount);
    return;
  }
  std::lock_guard lock(sendsLock_);
  if (count == sendCount_) return;
  sendCount_ = count;
  sends_.assign(static_cast<size_t>(count), 0.0);
}

void Handler::onSend(const Words& w) {
  int32_t number = readInt(w[2]);
  double level = readDouble(w[3]);
  std::lock_guard lock(sendsLock_);
  if (number < 1 || static_cast<size_t>(number) > sends_.size()) return;
  sends_[static_cast<size_t>(number - 1)] = level;
}

void Handler::onTracknr(const Words& w) {
  int32_t number = readInt(w[2]);
  int32_t old = tracknr_.load();
  if (number == old) return;
  trackType_ = number >= 100000 ? 2 : 1;
  tracknr_ = number;
  trackNRchanged_ = true;
  if (number == -1 || old >= 0) return;
  // Registered once until "free": a track number after −1 does not add a second record.
  if (registered_.exchange(true)) return;
  if (auto connection = router()) connection->registerHandler(deviceNumber());
  if (auto s = scene(); s && !weak_from_this().expired()) s->registerHandler(shared_from_this());
}

void Handler::onParent(const Words& w) {
  int32_t v = readInt(w[2]);
  if (v == parentTrackNR_.load()) return;
  parentTrackNR_ = v;
  parentTrackNRChanged_ = true;
}

void Handler::onCrossfadeassign(const Words& w) {
  int32_t v = readInt(w[2]);
  if (v == crossfadeassign_.load()) return;
  crossfadeassign_ = v;
  crossfadechanged_ = true;
}

void Handler::onSyphon(const Words& w) {
  const std::string& sub = w[2];
  if (sub == "removed") {
    syphondeleted_ = true;
    LogFormat("syphon deleted for %s", name().c_str());
    if (auto connection = router()) connection->clearSyphonName(deviceNumber() - 1);
    std::lock_guard lock(namesMutex_);
    syphonstreamname_.reset();
  } else if (sub == "state" && w.size() == 4) {
    bool on = readFlag(w[3]);
    if (on == syphon_.load()) return;
    syphonchanged_ = true;
    syphon_ = on;
    LogFormat("syphon turned %s for %s", on ? "on" : "off", name().c_str());
  } else if (sub == "flipped" && w.size() == 4) {
    syphonflipped_ = readFlag(w[3]);
  }
}

void Handler::onFree(const Words&) {
  if (auto capture = captureSource(); capture && capture->captureControl()) capture->captureControl()->cleanup();
  if (tracknr_.load() != -1) {
    tracknr_ = -1;
    trackNRchanged_ = true;
  }
  if (auto connection = router()) connection->freeHandler(deviceNumber());
  if (registered_.exchange(false)) {
    if (auto s = scene(); s && !weak_from_this().expired()) s->unregisterHandler(shared_from_this());
  }
  reset();
  syphon_ = false;
  syphonchanged_ = true;
  std::lock_guard lock(namesMutex_);
  syphonstreamname_.reset();
  captureInfo_.clear();
  syphonInInfo_.clear();
}

void Handler::onBlendmode(const Words& w) { blendmode_ = readInt(w[2]); }

// ---- slot-reference sub-keys ----

void Handler::onRefFile(const Words& w) {
  std::string path;
  if (w.size() == 5) {
    path = w[3];
  } else {
    path = replaceAll(joinWords(w, 3, w.size() - 1), "\"", "");
  }
  addVideo(path, readInt(w[1]), readDouble(w.back()), false, std::nullopt);
}

void Handler::onRefPlay(const Words& w) {
  uint64_t t = w.size() == 6 ? getTimeFromTag(w[4], w[5]) : 0;
  play(readInt(w[1]), static_cast<double>(static_cast<float>(readDouble(w[3]))), t);
}

void Handler::onRefPositionoffset(const Words& w) {
  uint64_t t = w.size() == 6 ? getTimeFromTag(w[4], w[5]) : 0;
  positionOffsetDrumRack(readInt(w[1]), static_cast<double>(static_cast<float>(readDouble(w[3]))), t);
}

void Handler::onRefPreloadposition(const Words& w) {
  setPreloadTime(readDouble(w[3]), readInt(w[1]), false, std::nullopt);
}

void Handler::onRefPreroll(const Words& w) {
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  v->setPreRollValue(readDouble(w[3]));
  v->setFileRegionStart(readDouble(w[4]));
  v->calculatePrerollTime();
  addPreloadTime(v->preRollTime(), 5, *v);
}

void Handler::onRefPreload(const Words& w) {
  int32_t ref = readInt(w[1]);
  auto v = videoForRef(ref);
  if (v && ref - 1 != activeSlotRef_.load()) v->stopPlaying();
}

void Handler::onRefEnvelope(const Words& w) {
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  double value = readDouble(w[3]);
  if (w[2] == "attack") v->setEnvAttack(value);
  else if (w[2] == "decay") v->setEnvDecay(value);
  else if (w[2] == "sustain") v->setEnvSustain(value);
  else v->setEnvRelease(value);
}

void Handler::onRefFreezetime(const Words& w) {
  if (auto v = videoForRef(readInt(w[1]))) v->setFreezetime(readDouble(w[3]));
}

void Handler::onRefEndtime(const Words& w) {
  if (auto v = videoForRef(readInt(w[1]))) v->setEndTime(readDouble(w[3]));
}

void Handler::onRefEnv2opacity(const Words& w) {
  if (auto v = videoForRef(readInt(w[1]))) v->setEnv2Opacity(readFlag(w[3]));
}

void Handler::onRefLoadram(const Words& w) {
  int32_t ref = readInt(w[1]);
  auto v = videoForRef(ref);
  if (!v) return;
  bool on = readFlag(w[3]);
  if (on == v->loadram()) return;
  v->setLoadram(on);
  if (on) {
    MediaTime start = MediaTime::fromSeconds(readDouble(w[4]) / 1000.0, 600);
    MediaTime end = MediaTime::fromSeconds(readDouble(w[5]) / 1000.0, 600);
    if (v->cacheTimeRangeStartingAt(start, end)) communicatedLoadRamResult(-1, 0, ref - 1);
  } else {
    v->cacheTimeRangeStartingAt(MediaTime::invalid(), MediaTime::invalid());
  }
}

void Handler::onRefWarpinfo(const Words& w) {
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  if (w.size() == 4) {
    if (w[3] == "clear") v->warpInfoClear();
    return;
  }
  v->fillWarpInfo(w);  // logs "incorrect warpinfo message: …" for a count it cannot read
}

void Handler::onRefSpeed(const Words& w) {
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  double speed = readDouble(w[3]);
  if (readInt(w[6]) > 0) {
    v->queueSpeedChange(speed, getTimeFromTag(w[4], w[5]));
  } else {
    v->setSpeed(speed);
  }
}

void Handler::onRefLoopinfo(const Words& w) {
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  v->setLoopStart(readDouble(w[3]));
  v->setLoopLength(readDouble(w[4]));
  v->setLoopEnable(readFlag(w[5]));
  if (v->loopEnable()) addPreloadTime(v->loopStart(), 3, *v);
}

// ---- loading ----

bool Handler::addVideo(const std::string& path, int32_t slotRef, double preloadValue, bool warping,
                       const std::optional<std::string>& markers) {
  if (slotRef < 1) return false;
  if (slotRef > kMaxSlotRefs) {
    LogFormat("ERROR slotref (%d) >= maxslotrefs (%d)", slotRef, kMaxSlotRefs);
    return false;
  }
  const int32_t i = slotRef - 1;
  std::shared_ptr<Video> entry = slotRefEntry(i);
  std::shared_ptr<Video> toClear;

  if (path == "clear" || path == "none") {
    if (!entry) return true;
    if (entry->memberCount() - 1 <= 0) {
      entry->setMemberCount(0);
      toClear = entry;
    } else {
      entry->setMemberCount(entry->memberCount() - 1);
    }
    setSlotRefEntry(i, nullptr);
    usedSlotRefs_.fetch_sub(1);
    if (i == activeSlotRef_.load()) {
      auto clock = clipSlotPlayback();
      clock->setVideo(nullptr);
      clock->setPlaying(false);
      activeSlotRef_ = -1;
    }
  } else {
    if (entry && entry->filename() == path) {
      std::optional<std::string> current = entry->warpmarkers();
      if (current && markers && *current == *markers) return true;
      entry->setWarpmarkers(markers);
      auto clock = clipSlotPlayback();
      if (clock->video() == entry) clock->refreshWarpMarkers(false);
      return true;
    }
    if (hasUrlScheme(path)) {
      // Only plain local files are loaded; an address of another kind (a URL, a camera or
      // sharing address) is answered as unreachable and leaves the reference as it was.
      LogFormat("%s: file path %s is not a local file, not loaded", name().c_str(), path.c_str());
      sendMessageToPipe(stringFormat("/source %d loadstatus %d %d %d %d", deviceNumber(), slotRef,
                                     Video::loadCodeForStatus(LoadStatus::kUnreachable, false), 0, 0));
      return false;
    }
    if (entry) {
      int32_t count = entry->memberCount() - 1;
      entry->setMemberCount(std::max(count, 0));
      if (count <= 0) toClear = entry;
    }
    std::shared_ptr<Video> v;
    for (auto& candidate : pool()) {
      if (candidate->memberCount() == 0) {
        v = candidate;
        break;
      }
    }
    if (!v) {
      if (entry) entry->setMemberCount(entry->memberCount() + 1);  // the reference stays as it was
      LogFormat("requested video will not be loaded, all slots are full (used video slots: %d, used slot refs %d",
                usedVideoSlots_.load(), usedSlotRefs_.load());
      return false;
    }
    v->setPreloadValue(preloadValue);
    v->setWarpmarkers(markers);
    v->setPreloadPosition(getPreloadTime(preloadValue, path, warping, markers));
    v->setSlotref(i);
    // The rest follows the load's answer; the track's messages wait for it.
    loadIntoVideo(v, path, [this, v, entry, toClear, i, slotRef](int32_t status) mutable {
      sendMessageToPipe(stringFormat("/source %d loadstatus %d %d %d %d", deviceNumber(), slotRef, status,
                                     v->checkHap() ? 1 : 0, v->checkAlpha() ? 1 : 0));
      setSlotRefEntry(i, v);
      if (!entry) usedSlotRefs_.fetch_add(1);
      if (v == toClear) {
        toClear.reset();  // the slot is reused
      } else {
        usedVideoSlots_.fetch_add(1);
      }
      adoptSyphonSource(v->TextureSourceRef());
      if (toClear) {
        toClear->clear();
        usedVideoSlots_.fetch_sub(1);
      }
    });
    return true;
  }
  if (toClear) {
    toClear->clear();
    usedVideoSlots_.fetch_sub(1);
  }
  return true;
}

void Handler::loadIntoVideo(const std::shared_ptr<Video>& video, const std::string& path,
                            std::function<void(int32_t code)> loaded) {
  const Video::LoadRequest request = video->beginAssign(path);
  std::shared_ptr<SceneSources> sceneSources = video->sceneRef();
  if (!sceneSources) {
    const int32_t code = video->finishAssign(nullptr);
    if (loaded) loaded(code);
    return;
  }
  // The Scene answers either inside the call below or later from its loader's thread.
  struct Answer {
    std::mutex mutex;
    bool callReturned = false;
    bool answered = false;
    std::shared_ptr<ClipSource> source;
  };
  auto answer = std::make_shared<Answer>();
  ++loadsWaiting_;
  std::weak_ptr<Handler> weakSelf = weak_from_this();
  std::weak_ptr<SceneSources> weakScene = sceneSources;
  sceneSources->loadTextureSourceWithURL(
      request.file, request.seekTo,
      [answer, weakSelf, weakScene, video, loaded, file = request.file](std::shared_ptr<ClipSource> source) {
        {
          std::lock_guard lock(answer->mutex);
          if (!answer->callReturned) {
            answer->answered = true;
            answer->source = std::move(source);
            return;
          }
        }
        std::shared_ptr<Handler> self = weakSelf.lock();
        std::shared_ptr<TrackRouter> router = self ? self->router() : nullptr;
        if (router && router->runOnHandlerQueue([self, video, source, loaded] { self->finishLoad(video, source, loaded); }))
          return;
        // The track or its queue is gone: nobody takes the source.
        LogFormat("Load of %s answered after its track went; the source is given back", file.c_str());
        if (auto scene = weakScene.lock(); scene && source) scene->removeTextureSourceByRef(source);
      });
  std::shared_ptr<ClipSource> source;
  {
    std::lock_guard lock(answer->mutex);
    answer->callReturned = true;
    if (!answer->answered) return;
    source = std::move(answer->source);
  }
  finishLoad(video, source, loaded);
}

void Handler::finishLoad(const std::shared_ptr<Video>& video, const std::shared_ptr<ClipSource>& source,
                         const std::function<void(int32_t code)>& loaded) {
  const int32_t code = video->finishAssign(source);
  if (loaded) loaded(code);
  --loadsWaiting_;
  releaseHeldMessages();
}

void Handler::adoptSyphonSource(const std::shared_ptr<ClipSource>& source) {
  if (!source || source->subType() != TextureSourceSubType::kSyphonInput) return;
  if (auto* control = source->syphonInputControl()) control->setDelegate(this);
}

int32_t Handler::getVideoSlotForRef(int32_t slotRef) const {
  if (slotRef > kMaxSlotRefs) {
    LogFormat("ERROR getVideoSlotForRef slotref (%d) >= maxslotrefs (%d)", slotRef - 1, kMaxSlotRefs);
    return -1;
  }
  if (slotRef < 1) return -1;
  auto v = slotRefEntry(slotRef - 1);
  return v ? v->slot() : -1;
}

// ---- clip slots, drum rack, preload ----

void Handler::playClipSlot(int32_t n, int32_t value, uint64_t timeNs, const ClipInfo& info, bool resetClock) {
  uint64_t t = nowIfZero(timeNs);
  if (n > kMaxSlotRefs) {
    LogFormat("ERROR playClipSlot slotref (%d) >= maxslotrefs (%d)", n - 1, kMaxSlotRefs);
    return;
  }
  if (mode() != HandlerMode::kClipSlots) return;
  auto clock = clipSlotPlayback();
  if (value < 1) {
    clock->setPlaying(false);
    activeSlotRef_ = -1;
    return;
  }
  if (n < 1) return;
  auto v = slotRefEntry(n - 1);
  if (!v) {
    clock->setPlaying(false);
    activeSlotRef_ = -1;
    return;
  }
  v->setStartDueTime(t);
  v->setDidJustStart(true);
  starttrace::noteHandled(deviceNumber(), n, t);
  clock->setWarping(info.warping);
  clock->setLoop_start(info.loop_start);
  clock->setLoop_end(info.loop_end);
  clock->setLooping(info.looping);
  clock->setStart_marker(info.start_marker);
  clock->setPlaying(true, t, v, resetClock);
  activeSlotRef_ = n - 1;
}

void Handler::play(int32_t slotRef, double value, uint64_t timeNs) {
  if (mode() == HandlerMode::kDrumRack) playDrumRack(slotRef, value, timeNs);
}

void Handler::playDrumRack(int32_t r, double value, uint64_t timeNs) {
  uint64_t t = nowIfZero(timeNs);
  if (r < 1 || r > kMaxSlotRefs) {
    LogFormat("ERROR: playDrumRack call received incorrect message with slotref %d", r - 1);
    return;
  }
  if (mode() != HandlerMode::kDrumRack) return;
  auto v = slotRefEntry(r - 1);
  if (!v) return;
  if (value >= 0) {
    bool started = v->setStart(value, t);
    if (started && v->hasDrumWarpInfo()) v->updateDrumWarpStartOffset(value);
    // The pad and its cleared release change together for a frame.
    std::lock_guard lock(freezeMutex_);
    freeze_.releaseStopTime = 0;
    freeze_.freezeStopTime = 0;
    freeze_.currentFreezePosition = -1.0;
    activeSlotRef_ = r - 1;
    return;
  }
  if (r - 1 != activeSlotRef_.load()) return;
  uint64_t start = clock::nowNs();
  double releaseMs = std::max(0.0, v->envRelease());
  double freezeMs = std::fabs(v->freezetime());
  std::lock_guard lock(freezeMutex_);
  freeze_.releaseStartTime = start;
  freeze_.releaseStopTime = start + static_cast<uint64_t>(releaseMs * kNsPerMs);
  freeze_.earlyFreeze = false;
  freeze_.freezeStopTime = freezeMs == 1000.0 ? kHoldUntilNextNote
                                              : freeze_.releaseStopTime + static_cast<uint64_t>(freezeMs * kNsPerMs);
}

void Handler::positionOffsetDrumRack(int32_t r, double positionMs, uint64_t timeNs) {
  uint64_t t = nowIfZero(timeNs);
  if (r < 1 || r > kMaxSlotRefs) {
    LogFormat("ERROR: playDrumRack call received incorrect message with slotref %d", r - 1);
    return;
  }
  if (mode() != HandlerMode::kDrumRack || r - 1 != activeSlotRef_.load()) return;
  if (auto v = slotRefEntry(r - 1)) v->setReference(positionMs, t);
}

void Handler::setPreloadTime(double value, int32_t r, bool warping, const std::optional<std::string>& markers) {
  if (r < 1 || r > kMaxSlotRefs) {
    LogFormat("ERROR setPreloadTime slotref has invald value: %d", r);
    return;
  }
  auto v = slotRefEntry(r - 1);
  if (!v) return;
  bool changed = v->preloadValue() != value;
  if (changed) v->setPreloadValue(value);
  auto clock = clipSlotPlayback();
  if (clock->video() == v && clock->warping() && warping) {
    if (clock->refreshWarpMarkers(changed)) {
      addPreloadTime(v->preloadPosition(), 1, *v);
      v->calculatePrerollTime();
      addPreloadTime(v->preRollTime(), 5, *v);
      addPreloadTime(v->loopStart(), 3, *v);
    }
    return;
  }
  double p = getPreloadTime(value, v->filename(), warping, markers);
  if (p == v->preloadPosition()) return;
  v->setPreloadPosition(p);
  addPreloadTime(p, 1, *v);
  v->calculatePrerollTime();
  addPreloadTime(v->preRollTime(), 5, *v);
}

double Handler::getPreloadTime(double value, const std::string& file, bool warping,
                               const std::optional<std::string>& markers) {
  double p = value;
  if (mode() == HandlerMode::kClipSlots && warping) {
    preloadWarpMarkers_->file2(file, markers);
    p = 1000.0 * preloadWarpMarkers_->beat2time(value);
  }
  return p < 0 ? 0.0 : p;
}

void Handler::setPlaying(bool playing) {
  if (playing == playing_.load()) return;
  playing_ = playing;
  if (playing) {
    requestBothArrangementResets();
  } else if (activeSlotRef_.load() >= 0) {
    activeSlotRef_ = -1;
  }
}

void Handler::addPreloadTime(double timeMs, int32_t type, Video& video) {
  video.cacheFrameType(type, MediaTime::fromSeconds(timeMs / 1000.0, 600));
}

void Handler::info() {
  LogFormat(">>>>>>>>>>>>slotRefs (used: %d)", usedSlotRefs_.load());
  for (int32_t i = 0; i < kMaxSlotRefs; ++i) {
    if (auto v = slotRefEntry(i)) LogFormat("slot ref %d: %s (%d) ", i + 1, v->filename().c_str(), v->slot() + 1);
  }
  LogFormat(">>>>>>>>>>>>videoSlots (used: %d)", usedVideoSlots_.load());
  Pool videos = pool();
  for (size_t i = 0; i < videos.size(); ++i) {
    std::string file = videos[i]->filename();
    if (!file.empty()) LogFormat("videoslot %zu: %s (%d) ", i + 1, file.c_str(), videos[i]->slot() + 1);
  }
}

// ---- arrangement list ----

void Handler::arrStart() {
  mode_ = static_cast<int32_t>(HandlerMode::kArrangement);
  for (const ArrClip& clip : arrClips()) {
    if (!clip.video) continue;
    clip.video->setArrUseCount(clip.video->ArrUseCount() - 1);
    clip.video->setArrMultipleStarts(false);
  }
  ArrClipsNew_.clear();
}

void Handler::arrClip(const Words& w) {
  if (ArrClipsNew_.size() >= kMaxArrClips) {
    LogFormat("%s: arrangement list full (%zu clips), clip dropped", name().c_str(), kMaxArrClips);
    return;
  }
  ArrClip clip(w);
  double startMarker = clip.start_marker;
  if (clip.warping) {
    preloadWarpMarkers_->file2("", clip.warp_markers);
    startMarker = preloadWarpMarkers_->beat2time(startMarker);
  }
  clip.preloadPosition = 1000.0 * startMarker;

  for (auto& v : pool()) {
    if (v->filename().empty() || v->filename() != clip.file_path) continue;
    clip.video = v;
    v->setArrUseCount(v->ArrUseCount() + 1);
    if (v->preloadPosition() != clip.preloadPosition) v->setArrMultipleStarts(true);
  }
  if (!clip.video && !clip.file_path.empty()) {
    if (hasUrlScheme(clip.file_path)) {
      LogFormat("%s: arrangement file %s is not a local file, not loaded", name().c_str(), clip.file_path.c_str());
    } else {
      for (auto& v : pool()) {
        if (!v->filename().empty()) continue;
        v->setPreloadPosition(clip.preloadPosition);
        loadIntoVideo(v, clip.file_path, nullptr);
        v->setArrUseCount(1);
        v->setArrMultipleStarts(false);
        clip.video = v;
        break;
      }
    }
  }
  if (clip.video) arrTouched_.push_back(clip.video);
  ArrClipsNew_.push_back(std::move(clip));
}

void Handler::arrDone() {
  // The use counts are counted again from the new list: a list that was started but never
  // finished (two "start"s in a row) leaves no count behind, and every video the new list binds
  // counts its clips exactly once.
  std::vector<ArrClip> inForce = arrClips();
  std::vector<std::shared_ptr<Video>> affected = arrTouched_;
  for (const ArrClip& clip : inForce)
    if (clip.video) affected.push_back(clip.video);
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  for (auto& v : affected) {
    int32_t uses = 0;
    bool multiple = false;
    for (const ArrClip& clip : ArrClipsNew_) {
      if (clip.video != v) continue;
      ++uses;
      if (clip.preloadPosition != v->preloadPosition()) multiple = true;
    }
    v->setArrUseCount(uses);
    v->setArrMultipleStarts(multiple);
  }
  arrTouched_.clear();
  for (auto& v : pool()) {
    if (v->ArrUseCount() == 0) v->clear();
  }

  bool same = inForce.size() == ArrClipsNew_.size();
  for (size_t i = 0; same && i < inForce.size(); ++i) same = inForce[i].data_message == ArrClipsNew_[i].data_message;
  if (same) return;

  std::vector<ArrPreloadEvent> events;
  for (const ArrClip& clip : ArrClipsNew_) {
    if (clip.video && clip.video->ArrMultipleStarts())
      events.emplace_back(clip.start_time, clip.preloadPosition, clip.video);
  }
  std::vector<ArrClip> copies(ArrClipsNew_.begin(), ArrClipsNew_.end());
  std::lock_guard lock(ArrClipsLock_);
  if (events.empty()) {
    ArrPreloadEvents_.reset();
  } else {
    ArrPreloadEvents_ = std::move(events);
  }
  ArrClips_ = std::move(copies);
  ArrClipsUpdated_ = true;
}


// ---- capture device (mode 2) ----

std::shared_ptr<ClipSource> Handler::replaceLiveSource(std::shared_ptr<ClipSource>& held, const std::string& address,
                                                       TextureSourceSubType kind, bool shown,
                                                       const std::function<void(ClipSource&)>& letGo) {
  auto s = scene();
  std::shared_ptr<ClipSource> old;
  {
    std::lock_guard lock(slotsMutex_);
    old = std::exchange(held, nullptr);
  }
  if (old) {
    letGo(*old);
    if (s) s->removeTextureSourceByRef(old);
    ds_active_ = !shown;  // the next frame reports the change of activity
  }
  std::shared_ptr<ClipSource> source = s ? s->addTextureSourceWithURL(address, MediaTime::zero()) : nullptr;
  if (source && source->subType() == kind &&
      (kind == TextureSourceSubType::kCaptureDevice ? source->captureControl() != nullptr
                                                    : source->syphonInputControl() != nullptr)) {
    std::lock_guard lock(slotsMutex_);
    held = source;
    return source;
  }
  // No source of the kind for the address (none exists yet, or the device is missing): what the
  // Scene made instead is given back.
  if (source && s) s->removeTextureSourceByRef(source);
  return nullptr;
}

void Handler::onCaptureInfo(const Words& w) {
  std::string address = replaceAll(w[2], "&", ";");
  if (!address.starts_with("CAMERA:///")) {
    LogFormat("%s: captureInfo %s is not a camera address, ignored", name().c_str(), address.c_str());
    return;
  }
  {
    std::lock_guard lock(namesMutex_);
    if (address == captureInfo_) return;
    captureInfo_ = address;
  }
  auto source = replaceLiveSource(captureDevice_, address, TextureSourceSubType::kCaptureDevice, captureEnable_.load(),
                                  [](ClipSource& old) {
                                    if (auto* control = old.captureControl()) {
                                      control->setDelegate(nullptr);
                                      control->cleanup();
                                    }
                                  });
  if (!source) {
    statusMessage("Could not find selected device", 0);
    return;
  }
  CaptureSourceControl* control = source->captureControl();
  control->setDelegate(this);
  control->updateDelegate();
  control->setTrackName(trackName());
  control->setWindowFloating(capturePreviewFloat_.load());
  control->showPreviewWindow(capturePreviewEnable_.load());
}

void Handler::onCaptureDims(const Words& w) {
  int32_t width = readInt(w[2]);
  int32_t height = readInt(w[3]);
  if (width < 0 || height < 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
    LogFormat("%s: captureDims %d x %d out of range (0 to %ld per side), ignored", name().c_str(), width, height,
              static_cast<long>(kMaxPictureSide));
    return;
  }
  captureReqWidth_ = width;
  captureReqHeight_ = height;
  if (auto c = captureSource()) c->captureControl()->requestResolution(width, height);
}

void Handler::onCoreMLmode(const Words& w) {
  if (auto c = captureSource()) c->captureControl()->useCoreML(readInt(w[2]));
}

void Handler::onCaptureDevice(const Words& w) {
  auto c = captureSource();
  if (!c) return;
  if (w.size() == 5) {
    c->captureControl()->setCaptureDevice(w[2], w[4], w[3]);
  } else {
    c->captureControl()->setCaptureDevice(w[2], w[5], replaceAll(w[3] + w[4], "\"", ""));
  }
}

void Handler::onCaptureEnable(const Words& w) { captureEnable_ = readFlag(w[2]); }

void Handler::onCaptureFloating(const Words& w) {
  bool on = readFlag(w[2]);
  capturePreviewFloat_ = on;
  if (auto c = captureSource()) c->captureControl()->setWindowFloating(on);
}

void Handler::onCapturePreview(const Words& w) {
  bool on = readFlag(w[2]);
  capturePreviewEnable_ = on;
  if (auto c = captureSource()) c->captureControl()->showPreviewWindow(on);
}

void Handler::onCaptureRecord(const Words& w) {
  auto c = captureSource();
  if (!c) return;
  if (readInt(w[2]) <= 0) {
    c->captureControl()->stopRecording();
    return;
  }
  std::string path = w.size() == 4 ? w[3] : std::string();
  if (hasUrlScheme(path)) {
    LogFormat("%s: recording path %s is not a local path, ignored", name().c_str(), path.c_str());
    return;
  }
  c->captureControl()->startRecording(path);
}

void Handler::onCaptureCodec(const Words& w) {
  if (auto c = captureSource()) c->captureControl()->setCodec(readInt(w[2]));
}

void Handler::onCaptureAudioRecorded(const Words&) {
  if (auto c = captureSource()) c->captureControl()->finishedRecordingAudio();
}

void Handler::onTrackname(const Words& w) {
  std::optional<std::string> decoded = percentDecodeStrict(w[2]);
  std::string name = decoded ? keepNameCharacters(*decoded) : std::string();
  {
    std::lock_guard lock(namesMutex_);
    trackName_ = name;
  }
  if (auto c = captureSource()) c->captureControl()->setTrackName(name);
}

void Handler::statusMessage(const std::string& text, int32_t status) {
  sendMessageToPipe(stringFormat("/source %d capturestatus %d %s", deviceNumber(), status,
                                 percentEncodeFragment(text).c_str()));
}

void Handler::actualDims(int32_t width, int32_t height) {
  sendMessageToPipe(stringFormat("/source %d capturedims %d %d", deviceNumber(), width, height));
}

void Handler::deviceList(const std::vector<std::string>& devices) {
  for (const auto& entry : devices)
    sendMessageToPipe(stringFormat("/source %d capturedevices %s ", deviceNumber(), entry.c_str()));
}

void Handler::recordStatus(int32_t status, const std::string& message) {
  sendMessageToPipe(stringFormat("/source %d capturerecordstatus %d %s ", deviceNumber(), status, message.c_str()));
}

// ---- frame-sharing input (mode 3) ----

void Handler::onSyphonEnable(const Words& w) { syphonInEnable_ = readFlag(w[2]); }

void Handler::onSyphonInfo(const Words& w) {
  std::string address = replaceAll(replaceAll(w[2], "&", ";"), "%20(not%20available)", "");
  if (!address.starts_with("SYPHON:///")) {
    LogFormat("%s: syphonInfo %s is not a sharing address, ignored", name().c_str(), address.c_str());
    return;
  }
  {
    std::lock_guard lock(namesMutex_);
    if (address == syphonInInfo_) return;
    syphonInInfo_ = address;
  }
  auto source = replaceLiveSource(syphonInput_, address, TextureSourceSubType::kSyphonInput, syphonInEnable_.load(),
                                  [](ClipSource& old) {
                                    if (auto* control = old.syphonInputControl()) control->setDelegate(nullptr);
                                  });
  if (!source) {
    // The device still gets the server list, which then names no server in use.
    communicateSyphonServers();
    return;
  }
  source->syphonInputControl()->setDelegate(this);
  source->syphonInputControl()->updateDelegate();
}

void Handler::communicateSyphonServers() {
  std::shared_ptr<SyphonDirectory> directory;
  bool connected;
  std::optional<std::string> chosenId, chosenApp, chosenName;
  {
    std::lock_guard lock(namesMutex_);
    directory = syphonDirectory_;
    connected = syphonInConnected_;
    chosenId = syphonInId_;
    chosenApp = syphonInAppName_;
    chosenName = syphonInName_;
  }
  // The directory is read outside the lock: it may take a while to answer.
  std::vector<SyphonServerDescription> servers;
  if (directory) servers = directory->servers();
  std::vector<std::string> entries;
  std::vector<std::string> ids;
  if (!connected && chosenName && chosenApp.value_or("") != "none") {
    entries.push_back(stringFormat("%s %s %s 0", percentEncodeFragment(chosenApp.value_or("")).c_str(),
                                   percentEncodeFragment(*chosenName + " (not available)").c_str(),
                                   percentEncodeFragment(chosenId.value_or("")).c_str()));
    ids.emplace_back();
  }
  for (const auto& server : servers) {
    entries.push_back(stringFormat("%s %s %s 1", percentEncodeFragment(server.appName).c_str(),
                                   percentEncodeFragment(server.name).c_str(),
                                   percentEncodeFragment(server.uuid).c_str()));
    ids.push_back(server.uuid);
  }
  if (entries.empty()) entries.push_back(percentEncodeFragment("No Syphon Server Available") + " noid 0");
  size_t selected = 0;
  if (connected && chosenId) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!ids[i].empty() && ids[i] == *chosenId) {
        selected = i;
        break;
      }
    }
  }
  const int32_t device = deviceNumber();
  auto send = [&](const std::string& line) {
    sendMessageToPipe(stringFormat("/source %d syphonservers %s ", device, line.c_str()));
  };
  send("start");
  for (const auto& entry : entries) send(entry);
  send("end");
  send(stringFormat("select %zu", selected));
}

void Handler::serverUpdated(const SyphonServerDescription& server, bool thisClient) {
  if (thisClient) {
    std::lock_guard lock(namesMutex_);
    syphonInConnected_ = true;
    syphonInName_ = server.name;
    syphonInAppName_ = server.appName;
    syphonInId_ = server.uuid;
  }
  communicateSyphonServers();
}

void Handler::connectionStatus(bool) {}

void Handler::serverRetired(const SyphonServerDescription&, bool thisClient) {
  if (thisClient) {
    std::lock_guard lock(namesMutex_);
    syphonInConnected_ = false;
  }
  communicateSyphonServers();
}

void Handler::serverAnnounced(const SyphonServerDescription& server, bool thisClient) {
  serverUpdated(server, thisClient);
}

void Handler::syphonInfo(const std::string& name, const std::string& app, const std::string& uuid, bool connected) {
  {
    std::lock_guard lock(namesMutex_);
    syphonInConnected_ = connected;
    syphonInName_ = name;
    syphonInAppName_ = app;
    syphonInId_ = uuid;
  }
  communicateSyphonServers();
}

// ---- ISF source (mode 4) ----

std::optional<std::string> Handler::makeBlackPNG(int64_t height, int64_t width) {
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide) {
    LogFormat("%s: no ISF-source picture of %ld x %ld", name().c_str(), static_cast<long>(width),
              static_cast<long>(height));
    return std::nullopt;
  }
  std::optional<std::string> png = encodeSolidPng(width, height, kISFGrey);
  std::string folder;
  {
    std::lock_guard lock(namesMutex_);
    folder = pictureFolder_;
  }
  std::string why;
  if (folder.empty()) {
    if (auto privateFolder = userPrivateFolder("", why)) folder = *privateFolder;
  }
  std::optional<std::string> path;
  if (png && !folder.empty()) path = writeUniqueFile(folder, "blacktexture-", ".png", *png, why);
  if (!path) {
    LogFormat("Failed to write image to file. %s", why.c_str());
    return std::nullopt;
  }
  return path;
}

void Handler::initISFSource() {
  std::optional<std::string> path = makeBlackPNG(ISFTextureHeight_.load(), ISFTextureWidth_.load());
  addVideo("clear", 1, 0.0, false, std::nullopt);
  // The picture this handler wrote before is no longer loaded: its file goes.
  std::optional<std::string> previous;
  {
    std::lock_guard lock(namesMutex_);
    previous = std::exchange(isfPicturePath_, path);
  }
  if (previous) {
    std::error_code ec;
    std::filesystem::remove(*previous, ec);
  }
  if (path) addVideo(*path, 1, 0.0, false, std::nullopt);
  activeSlotRef_ = 0;
}

// ---- per frame (render queue) ----

void Handler::assignSceneRefToVideoSlots() {
  std::weak_ptr<HandlerScene> s;
  {
    std::lock_guard lock(namesMutex_);
    s = sceneRef_;
  }
  for (auto& video : pool()) video->setSceneRef(s);
}

bool Handler::insideSongLoop(double beat) const {
  double start = songLoopStart_.load();
  return beat >= start && beat < start + songLoopLength_.load();
}

bool Handler::IsTimeValidWithLoop(double event, double current) const {
  if (!songLooping_.load()) return true;
  double loopEnd = songLoopStart_.load() + songLoopLength_.load();
  return current > loopEnd || event <= loopEnd;
}

bool Handler::IsTimeCloseEnough(double event, double current, double range) const {
  if (!IsTimeValidWithLoop(event, current)) return false;
  double ahead = event - current;
  if (ahead > 0 && ahead <= range) return true;
  double start = songLoopStart_.load();
  double length = songLoopLength_.load();
  if (songLooping_.load() && current >= start && event >= start && current < start + length) {
    double wrapped = ahead + length;
    return wrapped > 0 && wrapped <= range;
  }
  return false;
}

double Handler::getArrClipPosition(double beat, const ArrClip& clip, uint64_t timeNs) {
  if (clip.warping) {
    double x = beat - clip.start_time + clip.start_marker;
    double length = clip.loop_end - clip.loop_start;
    // A loop without a positive length does not wrap; one fmod however far past the loop.
    if (clip.looping && x > clip.loop_start && length > 0 && x >= clip.loop_end)
      x = clip.loop_start + std::fmod(x - clip.loop_start, length);
    return arrClipWarpMarkers_.beat2time(x) * 1000.0;
  }
  uint64_t started = clip.video ? clip.video->startTimeArrangementClip() : timeNs;
  // A frame before the clip's start shows the start marker.
  double elapsedMs = timeNs > started ? static_cast<double>(timeNs - started) / kNsPerMs : 0.0;
  return clip.start_marker * 1000.0 + elapsedMs;
}

void Handler::executeArrPreloadEvent(const ArrPreloadEvent& event) {
  if (!event.video || event.video->preloadPosition() == event.preloadPosition) return;
  event.video->setPreloadPosition(event.preloadPosition);
  addPreloadTime(event.preloadPosition, 1, *event.video);
}

void Handler::takeArrangementHandOver() {
  if (!ArrClipsUpdated_.load()) return;
  std::unique_lock lock(ArrClipsLock_, std::try_to_lock);
  if (!lock.owns_lock() || !ArrClipsUpdated_.load()) return;
  ArrClipsLive_ = ArrClips_;
  ArrPreloadEventsLive_ = ArrPreloadEvents_;
  ArrClipsUpdated_ = false;
  ArrPreloadEventsReset_ = true;
  startTimeArrangementClipReset_ = true;
}

void Handler::runPreloadEvents(double b) {
  if (!ArrPreloadEventsLive_) return;
  const std::vector<ArrPreloadEvent>& events = *ArrPreloadEventsLive_;
  const bool loopingHere = songLooping_.load() && insideSongLoop(b);
  auto firstInLoop = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < events.size(); ++i)
      if (insideSongLoop(events[i].start_marker)) return i;
    return std::nullopt;
  };

  if (ArrPreloadEventsReset_.exchange(false)) {
    ArrPreloadEventIndex_ = 0;
    nextArrPreloadEvent_.reset();
    std::optional<size_t> inLoop;
    for (size_t i = 0; i < events.size(); ++i) {
      const ArrPreloadEvent& ev = events[i];
      if (loopingHere && !inLoop && insideSongLoop(ev.start_marker)) inLoop = i;
      if (ev.start_marker > b) {
        if (IsTimeCloseEnough(ev.start_marker, b, kPreloadWindowBeats)) {
          LogFormat("ArrPreloadEventsReset: found event that needs to be executed");
          executeArrPreloadEvent(ev);
        } else if (IsTimeValidWithLoop(ev.start_marker, b)) {
          nextArrPreloadEvent_ = i;
          break;
        }
      }
      ++ArrPreloadEventIndex_;
    }
    if (!nextArrPreloadEvent_ && inLoop) {
      LogFormat("ArrPreloadEventsReset: assigning nextArrPreloadEvent=firstArrPreloadEventInLoop");
      nextArrPreloadEvent_ = inLoop;
      ArrPreloadEventIndex_ = static_cast<int32_t>(*inLoop);
    }
    return;
  }
  if (!nextArrPreloadEvent_ || !IsTimeCloseEnough(events[*nextArrPreloadEvent_].start_marker, b, kPreloadWindowBeats))
    return;
  LogFormat("nextArrPreloadEvent: do it");
  executeArrPreloadEvent(events[*nextArrPreloadEvent_]);
  nextArrPreloadEvent_.reset();
  ++ArrPreloadEventIndex_;
  auto index = static_cast<size_t>(ArrPreloadEventIndex_);
  if (index < events.size() && IsTimeValidWithLoop(events[index].start_marker, b)) nextArrPreloadEvent_ = index;
  if (!nextArrPreloadEvent_ && loopingHere) {
    if (auto first = firstInLoop()) {
      LogFormat("assigning nextArrPreloadEvent=firstArrPreloadEventInLoop");
      nextArrPreloadEvent_ = first;
      ArrPreloadEventIndex_ = static_cast<int32_t>(*first);
    }
  }
}

void Handler::anchorArrClip(const ArrClip& clip, double beat, uint64_t timeNs) {
  // The engine time at which the clip began: beats since its start at the song's tempo, back from now.
  double sinceStartNs = (beat - clip.start_time) * beatInMs_.load() * kNsPerMs;
  auto offset = static_cast<uint64_t>(std::max(0.0, std::round(sinceStartNs)));
  clip.video->setStartTimeArrangementClip(timeNs > offset ? timeNs - offset : 0);
}

const ArrClip* Handler::findArrClip(double b, uint64_t t) {
  const ArrClip* c = nullptr;
  if (ArrClipsLive_) {
    for (const ArrClip& clip : *ArrClipsLive_) {
      if (clip.start_time <= b && b <= clip.end_time) {
        c = &clip;
        break;
      }
    }
  }
  if (!c) {
    lastActiveClip_.reset();
    return nullptr;
  }
  activeSlotRef_ = 0;
  if (c->muted) {
    lastActiveClip_.reset();
    return nullptr;
  }
  if (lastActiveClip_ && *lastActiveClip_ == c->randomID) return c;
  if (c->warp_markers) {
    arrClipWarpMarkers_.parseString(c->warp_markers);
  } else {
    arrClipWarpMarkers_.clear();
  }
  if (c->video) {
    c->video->setStartDueTime(0);
    c->video->setDidJustStart(true);
    anchorArrClip(*c, b, t);
    startTimeArrangementClipReset_ = false;
  }
  lastActiveClip_ = c->randomID;
  return c;
}

double Handler::drumPosition(Video& v, uint64_t t, FreezeState& f, DeviceState& d) {
  const uint64_t RS = f.releaseStartTime;
  const uint64_t R = f.releaseStopTime;
  const uint64_t F = f.freezeStopTime;
  double p;
  if (F > R && R <= t && t < F) {
    f.earlyFreeze = false;
    f.normalFreeze = true;
    p = f.currentFreezePosition;
    if (p == -1.0) {
      p = v.freezetime() > 0 ? v.lastposition() : v.position();
      f.currentFreezePosition = p;
    }
  } else {
    f.normalFreeze = false;
    p = f.earlyFreeze ? f.currentFreezePosition : v.getPositionForTime(t);
  }
  if (v.loopEnable()) p = v.applyLoop(p);
  if (v.hasDrumWarpInfo()) p = v.warpDrumPositionLocked(p);

  double opacity = static_cast<double>(d.opacity) * v.getOpacity(t, RS, R);
  d.opacity = !(opacity > 0.0) ? 0.0f : opacity >= 1.0 ? 1.0f : static_cast<float>(opacity);

  double end = v.endTime();
  if (end != -1.0 && p >= end && !f.earlyFreeze && !f.normalFreeze) {
    if (p > 2 * end) {
      p = v.position();
    } else if (v.freezetime() == 0) {
      p = -1.0;
    } else {
      f.earlyFreeze = true;
      double frozen = v.freezetime() > 0 ? v.lastposition() : v.position();
      f.currentFreezePosition = v.hasDrumWarpInfo() ? v.warpDrumPositionLocked(frozen) : frozen;
    }
  }
  if (f.earlyFreeze) p = f.currentFreezePosition;
  return p;
}

std::shared_ptr<DeviceState> Handler::updateForTime(uint64_t frameTimeNs) {
  holding_ = false;
  auto d = makeStateForTime(frameTimeNs);
  if (holding_) return d;
  const auto mode = static_cast<HandlerMode>(mode_.load());
  if (d->active && !d->texturesource.expired()) {
    lastShown_.source = d->texturesource;
    lastShown_.positionMs = d->currentposition;
    lastShown_.timeNs = frameTimeNs;
    lastShown_.advancing = mode == HandlerMode::kClipSlots || mode == HandlerMode::kArrangement;
  } else if (!d->active) {
    lastShown_ = ShownPicture{};
  }
  return d;
}

bool Handler::holdForStart(const std::shared_ptr<Video>& video, uint64_t t, DeviceState& d) {
  Video& v = *video;
  const uint64_t due = v.startDueTime();
  if (heldVideo_.lock() != video) {
    heldVideo_ = video;
    heldSinceNs_ = t;
  }
  const int64_t untilDue = signedDiffNs(due, t);
  // A time tag further ahead than this is not a launch the devices make: it is due at once.
  const bool dueNow = due == 0 || untilDue <= 0 || untilDue > static_cast<int64_t>(kStartAheadLimitNs);
  // The first frame shows the start position, so it waits for that picture, asked for from the
  // first frame on so that a clip started ahead of its time has it when due (a bounded wait: a
  // decoder that never delivers does not hold the track for good).
  const double startMs =
      static_cast<HandlerMode>(mode_.load()) == HandlerMode::kDrumRack ? v.position() : v.preloadPosition();
  auto source = v.TextureSourceRef();
  const bool gaveUp = signedDiffNs(t, dueNow && due != 0 ? std::max(due, heldSinceNs_) : heldSinceNs_) >
                      static_cast<int64_t>(kStartPictureWaitNs);
  const bool ready =
      !source || gaveUp || source->prepareFrameForTime(MediaTime::fromSeconds(startMs / 1000.0, 600));
  starttrace::noteFrame(deviceNumber(), t, dueNow, ready);
  if (dueNow && ready) {
    heldVideo_.reset();
    return false;
  }
  holding_ = true;
  auto shown = lastShown_.source.lock();
  if (!shown) {
    if (ds_active_.exchange(false)) d.activeChanged = true;
    return true;
  }
  d.active = true;
  d.texturesource = lastShown_.source;
  d.currentposition = lastShown_.positionMs;
  if (lastShown_.advancing) d.currentposition += static_cast<double>(signedDiffNs(t, lastShown_.timeNs)) / kNsPerMs;
  return true;
}

std::shared_ptr<DeviceState> Handler::makeStateForTime(uint64_t frameTimeNs) {
  auto d = std::make_shared<DeviceState>();
  d->trackNR = tracknr_.load();
  d->opacity = static_cast<float>(opacity_.load());
  d->crossfadeAssign = crossfadeassign_.load();
  d->crossfadeChanged = crossfadechanged_.exchange(false);
  const bool trackChanged = trackNRchanged_.exchange(false);
  const bool parentChanged = parentTrackNRChanged_.exchange(false);
  d->trackNRchanged = trackChanged || parentChanged;
  d->blendMode = blendmode_.load();
  {
    std::unique_lock lock(sendsLock_, std::try_to_lock);
    if (lock.owns_lock()) sendsActive_ = sends_;
  }
  d->sends = sendsActive_;
  d->trackType = trackType_.load();
  d->parentTrackNR = parentTrackNR_.load();

  // Frame times are on the engine clock already, the clock of every time tag.
  const uint64_t t = frameTimeNs;
  d->trackTransform = std::make_shared<DeviceParameters>(trackTransform_->parametersForTime(t));
  d->effectsStack = effects_->allFxParametersForTime(t);

  if (renderResetRequested_.exchange(false)) {
    ArrClipsLive_.reset();
    ArrPreloadEventsLive_.reset();
    nextArrPreloadEvent_.reset();
    ArrPreloadEventIndex_ = 0;
    lastActiveClip_.reset();
    arrClipWarpMarkers_.clear();
    lastShown_ = ShownPicture{};
    heldVideo_.reset();
    startFrameTimeNs_ = 0;
  }

  std::lock_guard freezeLock(freezeMutex_);
  FreezeState& f = freeze_;
  if (f.freezeStopTime != 0 && t >= f.freezeStopTime) {
    if (auto v = slotRefEntry(activeSlotRef_.load())) v->stopPlaying();
    activeSlotRef_ = -1;
    f.releaseStopTime = 0;
    f.freezeStopTime = 0;
    f.currentFreezePosition = -1.0;
  }

  {
    std::lock_guard lock(namesMutex_);
    if (syphonstreamname_) {
      d->syphonOutput = syphon_.load();
      d->syphonName = *syphonstreamname_;
      d->syphonNameChanged = syphonnamechanged_.exchange(false);
    } else {
      d->syphonOutput = false;
    }
    d->syphonFlipped = syphonflipped_.load();
    if (syphondeleted_.exchange(false)) {
      syphonstreamname_.reset();
      d->syphonDeleted = true;
    }
  }

  const auto mode = static_cast<HandlerMode>(mode_.load());
  const ArrClip* clip = nullptr;
  double b = 0.0;
  if (mode == HandlerMode::kArrangement) {
    if (!playing_.load()) {
      activeSlotRef_ = 0;
    } else {
      double beatInMs = beatInMs_.load();
      uint64_t lastBeatTime = lastBeatTime_.load();
      double lastBeat = lastBeatValue_.load();
      double elapsedMs = t > lastBeatTime ? static_cast<double>(t - lastBeatTime) / kNsPerMs : 0.0;
      b = lastBeat + elapsedMs / beatInMs;
      double loopStart = songLoopStart_.load();
      double loopLength = songLoopLength_.load();
      double loopEnd = loopStart + loopLength;
      if (songLooping_.load() && loopStart <= lastBeat && lastBeat < loopEnd && b >= loopEnd) {
        startTimeArrangementClipReset_ = true;
        // loopLength > 0 here (the last beat lies inside the loop). As many whole loops as it
        // takes, in one step: a tiny loop must not cost a step per loop.
        b -= (std::floor((b - loopEnd) / loopLength) + 1.0) * loopLength;
        while (b >= loopEnd) b -= loopLength;
      }
      takeArrangementHandOver();
      runPreloadEvents(b);
      clip = findArrClip(b, t);
    }
  } else if (mode == HandlerMode::kISFSource) {
    activeSlotRef_ = 0;
  }

  // The frozen picture of lastVideo, when there is one; false otherwise.
  auto showFrozen = [&]() {
    auto frozen = lastVideo();
    if (!frozen) return false;
    d->currentposition = f.currentFreezePosition;
    d->active = true;
    d->texturesource = frozen->textureSource();
    return true;
  };

  const int32_t active = activeSlotRef_.load();
  if (active < 0 || active >= kMaxSlotRefs || !(opacity_.load() > 0.0)) {
    switch (mode) {
      case HandlerMode::kCaptureDevice:
      case HandlerMode::kSyphonInput: {
        const bool capture = mode == HandlerMode::kCaptureDevice;
        auto source = capture ? captureSource() : syphonSource();
        // Shown only with a picture to show: without a source the track stays dark.
        const bool on = (capture ? captureEnable_.load() : syphonInEnable_.load()) && source;
        d->active = on;
        if (on != ds_active_.exchange(on)) d->activeChanged = true;
        if (on) d->texturesource = source->textureSource();
        break;
      }
      case HandlerMode::kReturnTrack:
      case HandlerMode::kGroupTrack: {
        const bool on = opacity_.load() > 0.0;
        d->active = on;
        d->activeChanged = on != ds_active_.exchange(on);
        if (trackTypeChanged_.exchange(false)) d->trackTypeChanged = true;
        d->trackType = mode == HandlerMode::kReturnTrack ? 2 : 3;
        break;
      }
      default:
        if (!ds_active_.load()) break;
        if (!showFrozen()) {
          ds_active_ = false;
          d->activeChanged = true;
        }
        break;
    }
    return d;
  }

  std::shared_ptr<Video> v;
  if (mode == HandlerMode::kArrangement) {
    if (clip) {
      if (!clip->video) return d;
      v = clip->video;
      if (freezeOnStop_.load()) setLastVideo(v);
    }
  } else {
    v = slotRefEntry(active);
  }
  if (!v) {
    if (!showFrozen()) {
      ds_active_ = false;
      d->activeChanged = true;
    }
    return d;
  }

  const bool justStarted = v->didJustStart();
  if (justStarted && holdForStart(v, t, *d)) return d;
  if (justStarted) {
    v->setDidJustStart(false);
    f.earlyFreeze = false;
    f.currentFreezePosition = -1.0;
  }
  double p = 0.0;
  switch (mode) {
    case HandlerMode::kClipSlots:
      p = clipSlotPlayback()->updateforTime(t);
      if (freezeOnStop_.load()) setLastVideo(v);
      f.currentFreezePosition = p;
      break;
    case HandlerMode::kArrangement:
      if (startTimeArrangementClipReset_.exchange(false)) anchorArrClip(*clip, b, t);
      p = getArrClipPosition(b, *clip, t);
      f.currentFreezePosition = p;
      break;
    case HandlerMode::kDrumRack:
      p = drumPosition(*v, t, f, *d);
      break;
    default:
      p = 0.0;
      break;
  }

  if (p == -1.0) {
    activeSlotRef_ = -1;
    f.earlyFreeze = false;
    f.releaseStopTime = 0;
    f.freezeStopTime = 0;
    f.currentFreezePosition = -1.0;
    if (ds_active_.exchange(false)) d->activeChanged = true;
    return d;
  }
  d->currentposition = p;
  d->active = true;
  if (!ds_active_.exchange(true)) d->activeChanged = true;
  if (justStarted) {
    d->currentposition = mode == HandlerMode::kDrumRack ? v->position() : v->preloadPosition();
    startFrameTimeNs_ = t;
    startPositionMs_ = d->currentposition;
    startVideo_ = v;
  } else if (startFrameTimeNs_ != 0) {
    if (startVideo_.lock() == v && !startFrameShown(t))
      d->currentposition = startPositionMs_;
    else
      startFrameTimeNs_ = 0;
  }
  d->texturesource = v->textureSource();
  return d;
}

bool Handler::startFrameShown(uint64_t t) const {
  // Bounded: an output that shows nothing (no display running) does not hold the clip.
  if (signedDiffNs(t, startFrameTimeNs_) > static_cast<int64_t>(kStartShownWaitNs)) return true;
  auto s = scene();
  const uint64_t shown = s ? s->shownFrameTime() : UINT64_MAX;
  return shown == UINT64_MAX || signedDiffNs(shown, startFrameTimeNs_) >= 0;
}

}  // namespace tolvane
