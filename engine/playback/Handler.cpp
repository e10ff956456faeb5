// The track handler's core: creation, set-up, reset, the slot model's accessors, replies and the
// typed settings the messages set. The other parts: see Handler.h.

#include "engine/playback/Handler.h"

#include <filesystem>
#include <utility>

#include "engine/platform/Log.h"
#include "engine/playback/HandlerText.h"
#include "engine/protocol/FieldValues.h"
#include "engine/protocol/Replies.h"

namespace tolvane {

// ---- creation ----

Handler::Handler()
    : trackTransform_(std::make_shared<TrackTransform>()),
      effects_(std::make_unique<Effects>()),
      preloadWarpMarkers_(std::make_unique<WarpMarkers>()) {
  // The constructor goes through reset, so a new handler starts with the same pool, clock and
  // settings as a reset one.
  reset();
}

Handler::~Handler() {
  // Videos are cleared explicitly, since frames may still hold them after the handler is gone.
  for (auto& video : pool()) video->clear();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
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
  // Each video of the current pool gets the same weak Scene reference.
  for (auto& video : pool()) video->setSceneRef(scene);
  // A track that got its number before the Scene existed is registered now (the Scene refuses a
  // second registration of the same track).
  auto s = scene.lock();
  // weak_from_this locks only when the handler is owned by a shared_ptr. registered_ is set by
  // setTrackNumber, so only an already numbered track registers here.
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
  // The old pool goes out whole: frames that still hold its videos keep them alive.
  Pool old;
  std::shared_ptr<ClipSource> oldCapture, oldSyphon;
  {
    std::lock_guard lock(slotsMutex_);
    old = videoSlotArray_;
    // The sources are taken out and the fields set to null under the lock, so their delegates and
    // Scene removal run unlocked.
    oldCapture = std::exchange(captureDevice_, nullptr);
    oldSyphon = std::exchange(syphonInput_, nullptr);
  }
  // The live sources are given back to the Scene as well: a camera or sharing input nobody holds
  // would otherwise stay open in the Scene for good.
  auto s = scene();
  if (oldCapture) {
    // The delegate is detached before the Scene drops the source.
    if (auto* control = oldCapture->captureControl()) control->setDelegate(nullptr);
    if (s) s->removeTextureSourceByRef(oldCapture);
  }
  if (oldSyphon) {
    if (auto* control = oldSyphon->syphonInputControl()) control->setDelegate(nullptr);
    if (s) s->removeTextureSourceByRef(oldSyphon);
  }
  // Cleared outside slotsMutex_, after the pool has already been swapped out of the field.
  for (auto& video : old) video->clear();

  std::weak_ptr<HandlerScene> sceneRef;
  {
    std::lock_guard lock(namesMutex_);
    sceneRef = sceneRef_;
  }
  Pool fresh;
  fresh.reserve(kVideoSlots);
  // A fresh pool of kVideoSlots videos, each with its index and this handler as parent.
  for (int32_t i = 0; i < kVideoSlots; ++i) {
    auto video = std::make_shared<Video>(i, this);
    video->setSceneRef(sceneRef);
    fresh.push_back(std::move(video));
  }
  {
    std::lock_guard lock(slotsMutex_);
    videoSlotArray_ = std::move(fresh);
    slotRefs_.fill(nullptr);
    // A new clip-slot clock replaces the old one; holders of the old pointer keep their own copy.
    clipSlotPlayback_ = std::make_shared<ClipSlotPlayback>(this);
    lastVideo_.reset();
  }
  drumClock_.reset();
  usedSlotRefs_ = 0;
  usedVideoSlots_ = 0;
  // The opacity, the live sources' switches and the song's tempo and beat stay as they were.
  updateSettings([](TrackSettings& t) {
    t.mode = HandlerMode::kClipSlots;
    t.playing = false;
    t.trackNumber = -2;
    t.trackType = TrackType::kNormal;
    t.parentTrackNumber = 0;
    t.crossfadeSide = CrossfadeSide::kA;
    t.blendMode = BlendMode::kNormal;
    t.sends.clear();
    t.freezeOnStop = false;
    // The ISF picture size returns to 640×360.
    t.isfWidth = 640;
    t.isfHeight = 360;
    t.song.looping = false;
    t.song.loopStart = 0.0;
    t.song.loopLength = 100.0;
    t.sharingOutput = false;
    t.sharingName.reset();
    t.sharingFlipped = false;
    t.arrangement.reset();
    t.activeSlot = -1;
    ++t.changes.activeSlot;
    ++t.changes.reset;  // the next frame drops what the render side learned
    ++t.changes.crossfadeSide;
    ++t.changes.trackNumber;
    ++t.changes.trackType;
  });
  arrangementTaken_ = settings()->changes.arrangement;  // a list not yet taken is gone
  preloadWarpMarkers_->clear();
  trackTransform_->resetParameters();
  effects_->reset();
  ArrClipsNew_.clear();
  arrTouched_.clear();
}

// ---- the slot model ----

std::shared_ptr<Video> Handler::slotRefEntry(int32_t index) const {
  // Out-of-range indices give null rather than touching the array.
  if (index < 0 || index >= kMaxSlotRefs) return nullptr;
  std::lock_guard lock(slotsMutex_);
  return slotRefs_[static_cast<size_t>(index)];
}

void Handler::setSlotRefEntry(int32_t index, std::shared_ptr<Video> video) {
  std::lock_guard lock(slotsMutex_);
  // Unlike slotRefEntry, there is no range check: index must lie in 0 … kMaxSlotRefs − 1.
  slotRefs_[static_cast<size_t>(index)] = std::move(video);
}

Handler::Pool Handler::pool() const {
  std::lock_guard lock(slotsMutex_);
  // A copy of the vector of shared pointers, so callers iterate without holding slotsMutex_.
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

std::shared_ptr<Video> Handler::videoForRef(int32_t slotRef) const {
  // Checked before the subtraction: the lowest reference a word can give has nothing below it.
  if (slotRef < 1) return nullptr;
  // References are 1-based: slotRef 1 is entry 0.
  return slotRefEntry(slotRef - 1);
}

std::shared_ptr<Video> Handler::videoSlot(int32_t index) const {
  std::lock_guard lock(slotsMutex_);
  if (index < 0 || static_cast<size_t>(index) >= videoSlotArray_.size()) return nullptr;
  return videoSlotArray_[static_cast<size_t>(index)];
}

std::vector<ArrClip> Handler::arrClips() const {
  auto list = settings()->arrangement;
  // Without an arrangement list, the result is an empty vector.
  return list ? list->clips : std::vector<ArrClip>{};
}

size_t Handler::arrPreloadEventCount() const {
  auto list = settings()->arrangement;
  return list && list->preloadEvents ? list->preloadEvents->size() : 0;
}

std::string Handler::trackName() const {
  std::lock_guard lock(namesMutex_);
  return trackName_;
}

std::optional<std::string> Handler::isfPicturePath() const {
  std::lock_guard lock(namesMutex_);
  return isfPicturePath_;
}

// No stream name gives an empty string.
std::string Handler::syphonStreamName() const { return settings()->sharingName.value_or(""); }

std::string Handler::description() const { return name(); }

// ---- replies ----

void Handler::sendMessageToPipe(const std::string& text) {
  if (auto connection = router()) connection->sendMessageToPipe(text);
}

void Handler::communicatedLoadRamResult(int32_t result, int64_t size, int32_t slotIndex) {
  // A source reports from its own thread, and can report before the message that asked for the
  // load has sent its "started" reply: the result goes out on the Handler Queue, after that
  // message, so the device never sees "started" after the result.
  const std::string text = reply::sourceLoadRamStatus(deviceNumber(), slotIndex + 1, result, size);
  auto connection = router();
  if (!connection) return;
  if (connection->runOnHandlerQueue([connection, text] { connection->sendMessageToPipe(text); })) return;
  // When the Handler Queue does not take the task, the reply goes out directly on the reporting
  // thread.
  connection->sendMessageToPipe(text);
}

// ---- typed settings ----

void Handler::setMode(HandlerMode mode) {
  updateSettings([mode](TrackSettings& t) {
    // The track-type counter moves only on a real mode change, but the ISF set-up below runs on
    // every kISFSource call.
    if (mode != t.mode) ++t.changes.trackType;
    t.mode = mode;
  });
  if (mode == HandlerMode::kISFSource) initISFSource();
}

void Handler::setTrackNumber(int32_t number) {
  const int32_t old = settings()->trackNumber;
  if (number == old) return;
  updateSettings([number](TrackSettings& t) {
    t.trackType = trackTypeForNumber(number);
    t.trackNumber = number;
    ++t.changes.trackNumber;
  });
  // Only a move from a negative number to a number other than −1 registers. Example: −2 → 3
  // registers; 3 → 5 changes only the settings.
  if (number == -1 || old >= 0) return;
  // Registered once until "free": a track number after −1 does not add a second record.
  if (registered_.exchange(true)) return;
  if (auto connection = router()) connection->registerHandler(deviceNumber());
  // shared_from_this is called only after weak_from_this shows a shared owner; otherwise it would
  // throw.
  if (auto s = scene(); s && !weak_from_this().expired()) s->registerHandler(shared_from_this());
}

void Handler::setParentTrackNumber(int32_t number) {
  updateSettings([number](TrackSettings& t) {
    if (number == t.parentTrackNumber) return;
    t.parentTrackNumber = number;
    ++t.changes.parent;
  });
}

void Handler::setCrossfadeSide(CrossfadeSide side) {
  updateSettings([side](TrackSettings& t) {
    if (side == t.crossfadeSide) return;
    t.crossfadeSide = side;
    ++t.changes.crossfadeSide;
  });
}

void Handler::setBlendMode(BlendMode mode) {
  updateSettings([mode](TrackSettings& t) { t.blendMode = mode; });
}

void Handler::setOpacity(double opacity) {
  auto value = settableValue(opacity, fieldrange::kLevel, "opacity");
  // An unsettable value changes nothing.
  if (!value) return;
  updateSettings([v = *value](TrackSettings& t) { t.opacity = v; });
}

void Handler::setSendCount(int32_t count) {
  if (count < 0 || count > kMaxSendCount) {
    LogFormat("%s: sendcount %d out of range (0 to %d), ignored", name().c_str(), count, kMaxSendCount);
    return;
  }
  updateSettings([count](TrackSettings& t) {
    if (static_cast<size_t>(count) == t.sends.size()) return;
    // A new count resets every level to 0; the same count keeps the current levels.
    t.sends.assign(static_cast<size_t>(count), 0.0);
  });
}

void Handler::setSend(int32_t number, double level) {
  auto value = settableValue(level, fieldrange::kLevel, "send");
  if (!value) return;
  updateSettings([number, v = *value](TrackSettings& t) {
    // Send numbers are 1-based; a number outside the current list is ignored.
    if (number < 1 || static_cast<size_t>(number) > t.sends.size()) return;
    t.sends[static_cast<size_t>(number - 1)] = v;
  });
}

void Handler::setFreezeOnStop(bool on) {
  updateSettings([on](TrackSettings& t) { t.freezeOnStop = on; });
  // Switching freeze-on-stop off drops the held last video.
  if (!on) setLastVideo(nullptr);
}

void Handler::setPictureSize(int64_t width, int64_t height) {
  auto now = settings();
  // An unchanged size returns early, so the ISF source is not rebuilt for nothing.
  if (width == now->isfWidth && height == now->isfHeight) return;
  updateSettings([width, height](TrackSettings& t) {
    t.isfWidth = width;
    t.isfHeight = height;
  });
  if (mode() == HandlerMode::kISFSource) initISFSource();
}

void Handler::setTempo(double bpm) {
  auto value = settableValue(bpm, fieldrange::kTempoBpm, "tempo");
  if (!value) return;
  const double tempo = *value;
  // The clip clock takes the tempo even when it is 0.
  clipSlotPlayback()->setTempo(tempo);
  // A tempo of 0 has no beat length: the song clock keeps the last one.
  if (tempo > 0.0) updateSettings([tempo](TrackSettings& t) { t.song.beatMs = 60000.0 / tempo; });
}

void Handler::setBeat(double songBeat, uint64_t timeNs) {
  auto value = settableValue(songBeat, fieldrange::kTimeline, "beat");
  if (!value) return;
  updateSettings([beat = *value, timeNs](TrackSettings& t) {
    const double d = beat - t.song.lastBeat;
    // Example: last beat 10, new 11 gives d = 1, no reset. A jump to 12.5 (d = 2.5) or any step
    // back does reset.
    if (d > 1.2 || d < 0) ++t.changes.arrangementReset;
    t.song.lastBeat = beat;
    t.song.lastBeatTimeNs = timeNs;
  });
}

void Handler::setSongLoop(bool on) {
  updateSettings([on](TrackSettings& t) {
    if (on == t.song.looping) return;
    t.song.looping = on;
    ++t.changes.arrangementReset;
  });
}

void Handler::setSongLoopStart(double loopStart) {
  auto value = settableValue(loopStart, fieldrange::kTimeline, "song loop start");
  if (!value) return;
  updateSettings([beat = *value](TrackSettings& t) {
    if (beat == t.song.loopStart) return;
    t.song.loopStart = beat;
    // Loop bounds reset the arrangement only while the song loop is on.
    if (t.song.looping) ++t.changes.arrangementReset;
  });
}

void Handler::setSongLoopLength(double loopLength) {
  auto value = settableValue(loopLength, fieldrange::kTimeline, "song loop length");
  if (!value) return;
  updateSettings([beats = *value](TrackSettings& t) {
    if (beats == t.song.loopLength) return;
    t.song.loopLength = beats;
    if (t.song.looping) ++t.changes.arrangementReset;
  });
}

void Handler::requestBothArrangementResets() {
  updateSettings([](TrackSettings& t) { ++t.changes.arrangementReset; });
}

void Handler::setPlaying(bool playing) {
  // A repeated state changes nothing, so no arrangement reset is requested twice.
  if (playing == settings()->playing) return;
  updateSettings([this, playing](TrackSettings& t) {
    t.playing = playing;
    if (playing) ++t.changes.arrangementReset;
    // The transport stopped: no clip slot or pad plays on.
    if (!playing && activeSlotIn(t) >= 0) {
      t.activeSlot = -1;
      ++t.changes.activeSlot;
    }
  });
}

void Handler::setActiveSlot(int32_t index) {
  updateSettings([index](TrackSettings& t) {
    // The counter moves even when the same index is set again.
    t.activeSlot = index;
    ++t.changes.activeSlot;
  });
}

void Handler::setSharingOutput(bool on) {
  if (on == settings()->sharingOutput) return;
  updateSettings([on](TrackSettings& t) { t.sharingOutput = on; });
  LogFormat("syphon turned %s for %s", on ? "on" : "off", name().c_str());
}

void Handler::setSharingFlipped(bool flipped) {
  updateSettings([flipped](TrackSettings& t) { t.sharingFlipped = flipped; });
}

void Handler::removeSharingOutput() {
  LogFormat("syphon deleted for %s", name().c_str());
  if (auto connection = router()) connection->clearSyphonName(deviceNumber() - 1);
  updateSettings([](TrackSettings& t) {
    t.sharingName.reset();
    ++t.changes.sharingDeleted;
  });
}

void Handler::setSyphonStreamName(const std::string& name) {
  bool changed = false;
  // The lambda records whether the name changed, so the log below is written only for a new name.
  updateSettings([&](TrackSettings& t) {
    if (t.sharingName && *t.sharingName == name) return;
    t.sharingName = name;
    ++t.changes.sharingName;
    changed = true;
  });
  if (changed) LogFormat("syphon stream name changed to %s for %s", name.c_str(), this->name().c_str());
}

void Handler::setCaptureEnabled(bool on) {
  updateSettings([on](TrackSettings& t) { t.captureEnabled = on; });
}

void Handler::setSharingInputEnabled(bool on) {
  updateSettings([on](TrackSettings& t) { t.sharingInputEnabled = on; });
}

void Handler::free() {
  // The capture device is cleaned up before anything else is freed.
  if (auto capture = captureSource(); capture && capture->captureControl()) capture->captureControl()->cleanup();
  if (settings()->trackNumber != -1) {
    updateSettings([](TrackSettings& t) {
      t.trackNumber = -1;
      ++t.changes.trackNumber;
    });
  }
  if (auto connection = router()) connection->freeHandler(deviceNumber());
  // exchange makes the unregistration happen once, even if free is called again.
  if (registered_.exchange(false)) {
    if (auto s = scene(); s && !weak_from_this().expired()) s->unregisterHandler(shared_from_this());
  }
  // reset runs after unregistering, so the Scene does not keep a record for a track whose number
  // is −1.
  reset();
  std::lock_guard lock(namesMutex_);
  // The capture and sharing-input info lists are cleared under namesMutex_.
  captureInfo_.clear();
  syphonInInfo_.clear();
}

}  // namespace tolvane
