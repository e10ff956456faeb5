// The track handler's frame builder: once per rendered frame (render queue) the record the Scene
// draws the track from. The frame takes the track's settings once and works on that
// record alone; the mode decides the rest, one function each.

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/playback/Handler.h"
#include "engine/playback/HandlerText.h"
#include "engine/playback/StartTrace.h"
#include "engine/protocol/FieldValues.h"

namespace tolvane {

using namespace handlertext;

namespace {
// A clip start waits for its time tag at most this far ahead, and for its first picture at most
// this long after it was due; then it shows what the source has.
constexpr uint64_t kStartAheadLimitNs = 2'000'000'000;
constexpr uint64_t kStartPictureWaitNs = 10'000'000'000;
// The start position is repeated until the output has shown it, at most this long.
constexpr uint64_t kStartShownWaitNs = 1'000'000'000;
}  // namespace

// One frame's working set: its time, the settings it took, the record it fills, and the drum
// clock's state, locked for the frame.
struct Handler::Frame {
  // The record stays with the handler's frame reader until the next frame takes another.
  Frame(uint64_t time, const TrackSettings& taken, DrumClock& drum)
      : t(time), s(taken), d(std::make_shared<DeviceState>()), freeze(drum.lock()) {}
  const uint64_t t;
  const TrackSettings& s;
  const std::shared_ptr<DeviceState> d;
  DrumClock::Locked freeze;
};

void Handler::assignSceneRefToVideoSlots() {
  std::weak_ptr<HandlerScene> s;
  {
    std::lock_guard lock(namesMutex_);
    s = sceneRef_;
  }
  for (auto& video : pool()) video->setSceneRef(s);
}

std::shared_ptr<DeviceState> Handler::updateForTime(uint64_t frameTimeNs) {
  // Frame times are on the engine clock already, the clock of every time tag.
  Frame frame(frameTimeNs, *settings_.getForFrame(frameSettings_), drumClock_);
  holding_ = false;
  auto d = makeStateForTime(frame);
  // Positions come out of the clocks' arithmetic (speeds, tempo, warp markers from files): the
  // record carries one a media time can take, whatever they made of it (NaN: the file's start).
  d->currentposition = std::isnan(d->currentposition) ? 0.0 : fieldrange::kTimeline.limit(d->currentposition);
  if (holding_) return d;
  if (d->active && !d->texturesource.expired()) {
    lastShown_.source = d->texturesource;
    lastShown_.positionMs = d->currentposition;
    lastShown_.timeNs = frameTimeNs;
    lastShown_.advancing = frame.s.mode == HandlerMode::kClipSlots || frame.s.mode == HandlerMode::kArrangement;
  } else if (!d->active) {
    lastShown_ = ShownPicture{};
  }
  return d;
}

void Handler::takeChanges(Frame& frame) {
  const TrackSettings::Changes& now = frame.s.changes;
  DeviceState& d = *frame.d;
  if (!seenAny_ || now.reset != seen_.reset) {
    arrangementClock_.reset();
    lastShown_ = ShownPicture{};
    heldVideo_.reset();
    startFrameTimeNs_ = 0;
    wasActive_ = false;
  }
  if (now.arrangementReset != seen_.arrangementReset) arrangementClock_.requestResets();
  if (now.captureReplaced != seen_.captureReplaced) wasActive_ = !frame.s.captureEnabled;
  if (now.sharingInputReplaced != seen_.sharingInputReplaced) wasActive_ = !frame.s.sharingInputEnabled;
  d.crossfadeChanged = now.crossfadeSide != seen_.crossfadeSide;
  d.trackNRchanged = now.trackNumber != seen_.trackNumber || now.parent != seen_.parent;
  d.syphonDeleted = now.sharingDeleted != seen_.sharingDeleted;
  // Taken by the frames that report them: the sharing name's change (with a name), the track type's
  // change (return and group tracks) and a new arrangement list (playing arrangements).
  const TrackSettings::Changes kept = seen_;
  seen_ = now;
  seen_.sharingName = kept.sharingName;
  seen_.trackType = kept.trackType;
  seen_.arrangement = kept.arrangement;
  seenAny_ = true;
}

std::shared_ptr<DeviceState> Handler::makeStateForTime(Frame& frame) {
  const TrackSettings& s = frame.s;
  DeviceState& d = *frame.d;
  const uint64_t t = frame.t;
  d.trackNR = s.trackNumber;
  d.opacity = toFloat(s.opacity);
  d.crossfadeAssign = s.crossfadeSide;
  d.blendMode = s.blendMode;
  d.sends = s.sends;
  d.trackType = s.trackType;
  d.parentTrackNR = s.parentTrackNumber;
  takeChanges(frame);
  d.trackTransform = std::make_shared<DeviceParameters>(trackTransform_->parametersForTime(t));
  d.effectsStack = effects_->allFxParametersForTime(t);

  // The slot the messages made active, as of the record this frame took (see "The active slot"
  // in Handler.h): this frame only reads it, and ends its start by that start's count.
  int32_t active = activeSlotIn(s);
  FreezeState& f = *frame.freeze;
  // A release belongs to the start it released: a later start (a new note, a clip slot started
  // after a change of mode) never plays under it.
  if (f.releasedStart != s.changes.activeSlot && (f.releaseStopTime != 0 || f.freezeStopTime != 0)) f.clearRelease();
  if (f.freezeStopTime != 0 && t >= f.freezeStopTime) {
    if (auto v = slotRefEntry(active)) v->stopPlaying();
    endedStart_.store(s.changes.activeSlot, std::memory_order_release);
    active = -1;
    f.clearRelease();
  }

  if (s.sharingName) {
    d.syphonOutput = s.sharingOutput;
    d.syphonName = *s.sharingName;
    d.syphonNameChanged = std::exchange(seen_.sharingName, s.changes.sharingName) != s.changes.sharingName;
  }
  d.syphonFlipped = s.sharingFlipped;

  const ArrClip* clip = nullptr;
  double beat = 0.0;
  if (s.mode == HandlerMode::kArrangement) {
    // The arrangement shows the clip under the song position, not a slot: "active" only says
    // whether a clip is there (or the transport stands, which shows the frozen picture).
    active = s.playing ? -1 : 0;
    if (s.playing) {
      beat = arrangementClock_.songPosition(s.song, t);
      if (s.changes.arrangement != seen_.arrangement) {
        seen_.arrangement = s.changes.arrangement;
        arrangementTaken_ = s.changes.arrangement;
        arrangementClock_.takeList(s.arrangement);
      }
      arrangementClock_.runPreloadEvents(s.song, beat);
      bool found = false;
      clip = arrangementClock_.findClip(beat, t, s.song, &found);
      if (found) active = 0;
    }
  } else if (s.mode == HandlerMode::kISFSource) {
    active = 0;  // the ISF-source picture, slot reference 1
  }

  if (active < 0 || active >= kMaxSlotRefs || !(s.opacity > 0.0)) {
    frameWithoutClip(frame);
    return frame.d;
  }

  std::shared_ptr<Video> v;
  if (s.mode == HandlerMode::kArrangement) {
    if (clip) {
      if (!clip->video) return frame.d;
      v = clip->video;
      if (s.freezeOnStop) setLastVideo(v);
    }
  } else {
    v = slotRefEntry(active);
  }
  if (!v) {
    if (!showFrozen(frame)) {
      wasActive_ = false;
      d.activeChanged = true;
    }
    return frame.d;
  }
  frameForClip(frame, v, clip, beat);
  return frame.d;
}

void Handler::frameWithoutClip(Frame& frame) {
  switch (frame.s.mode) {
    case HandlerMode::kCaptureDevice:
    case HandlerMode::kSyphonInput:
      frameForLiveSource(frame);
      break;
    case HandlerMode::kReturnTrack:
    case HandlerMode::kGroupTrack:
      frameForReturnOrGroup(frame);
      break;
    default:
      if (!wasActive_) break;
      if (!showFrozen(frame)) {
        wasActive_ = false;
        frame.d->activeChanged = true;
      }
      break;
  }
}

void Handler::frameForLiveSource(Frame& frame) {
  const bool capture = frame.s.mode == HandlerMode::kCaptureDevice;
  auto source = capture ? captureSource() : syphonSource();
  // Shown only with a picture to show: without a source the track stays dark.
  const bool on = (capture ? frame.s.captureEnabled : frame.s.sharingInputEnabled) && source;
  frame.d->active = on;
  if (on != std::exchange(wasActive_, on)) frame.d->activeChanged = true;
  if (on) frame.d->texturesource = source->textureSource();
}

void Handler::frameForReturnOrGroup(Frame& frame) {
  const bool on = frame.s.opacity > 0.0;
  DeviceState& d = *frame.d;
  d.active = on;
  d.activeChanged = on != std::exchange(wasActive_, on);
  if (std::exchange(seen_.trackType, frame.s.changes.trackType) != frame.s.changes.trackType) d.trackTypeChanged = true;
  d.trackType = frame.s.mode == HandlerMode::kReturnTrack ? TrackType::kReturn : TrackType::kGroup;
}

// The frozen picture of lastVideo, when there is one; false otherwise.
bool Handler::showFrozen(Frame& frame) {
  auto frozen = lastVideo();
  if (!frozen) return false;
  frame.d->currentposition = frame.freeze->currentFreezePosition;
  frame.d->active = true;
  frame.d->texturesource = frozen->textureSource();
  return true;
}

void Handler::frameForClip(Frame& frame, const std::shared_ptr<Video>& v, const ArrClip* clip, double beat) {
  const TrackSettings& s = frame.s;
  DeviceState& d = *frame.d;
  FreezeState& f = *frame.freeze;
  const uint64_t t = frame.t;
  const bool justStarted = v->didJustStart();
  if (justStarted && holdForStart(v, frame)) return;
  if (justStarted) {
    v->setDidJustStart(false);
    f.earlyFreeze = false;
    f.currentFreezePosition = -1.0;
  }
  double p = 0.0;
  switch (s.mode) {
    case HandlerMode::kClipSlots:
      p = clipSlotPlayback()->updateforTime(t);
      if (s.freezeOnStop) setLastVideo(v);
      f.currentFreezePosition = p;
      break;
    case HandlerMode::kArrangement:
      p = arrangementClock_.clipPosition(*clip, beat, t, s.song);
      f.currentFreezePosition = p;
      break;
    case HandlerMode::kDrumRack:
      p = DrumClock::position(*v, t, f, &d.opacity);
      break;
    default:
      break;
  }

  if (p == -1.0) {
    // The clip ran out: its start ends (the arrangement's clips end by the song position alone).
    if (s.mode != HandlerMode::kArrangement) endedStart_.store(s.changes.activeSlot, std::memory_order_release);
    f.earlyFreeze = false;
    f.clearRelease();
    if (std::exchange(wasActive_, false)) d.activeChanged = true;
    return;
  }
  d.currentposition = p;
  d.active = true;
  if (!std::exchange(wasActive_, true)) d.activeChanged = true;
  if (justStarted) {
    d.currentposition = s.mode == HandlerMode::kDrumRack ? v->position() : v->preloadPosition();
    startFrameTimeNs_ = t;
    startPositionMs_ = d.currentposition;
    startVideo_ = v;
  } else if (startFrameTimeNs_ != 0) {
    if (startVideo_.lock() == v && !startFrameShown(t))
      d.currentposition = startPositionMs_;
    else
      startFrameTimeNs_ = 0;
  }
  d.texturesource = v->textureSource();
}

bool Handler::holdForStart(const std::shared_ptr<Video>& video, const Frame& frame) {
  Video& v = *video;
  DeviceState& d = *frame.d;
  const uint64_t t = frame.t;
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
  const double startMs = frame.s.mode == HandlerMode::kDrumRack ? v.position() : v.preloadPosition();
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
    if (std::exchange(wasActive_, false)) d.activeChanged = true;
    return true;
  }
  d.active = true;
  d.texturesource = lastShown_.source;
  d.currentposition = lastShown_.positionMs;
  if (lastShown_.advancing) d.currentposition += static_cast<double>(signedDiffNs(t, lastShown_.timeNs)) / kNsPerMs;
  return true;
}

bool Handler::startFrameShown(uint64_t t) const {
  // Bounded: an output that shows nothing (no display running) does not hold the clip.
  if (signedDiffNs(t, startFrameTimeNs_) > static_cast<int64_t>(kStartShownWaitNs)) return true;
  auto s = scene();
  const uint64_t shown = s ? s->shownFrameTime() : UINT64_MAX;
  return shown == UINT64_MAX || signedDiffNs(shown, startFrameTimeNs_) >= 0;
}

}  // namespace tolvane
