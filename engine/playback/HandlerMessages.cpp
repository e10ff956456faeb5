// The track handler's message side: the key tables, the held messages, and one decoder per key
// that reads its words once (each word into its type) and calls a typed operation. A number word
// is read into its field's range here (FieldValues.h): places and lengths on the timeline, levels
// 0..1, envelope times from 0, speeds within the speed range.

#include <limits>
#include <optional>
#include <string>

#include "engine/platform/Log.h"
#include "engine/playback/Handler.h"
#include "engine/playback/HandlerText.h"
#include "engine/protocol/FieldValues.h"
#include "engine/protocol/Replies.h"

namespace tolvane {

using namespace handlertext;

namespace {

using fieldrange::kTimeline;

// A place or length on the timeline that travels at single precision (the loop points, a pad's
// start and offset): in range first, so the narrowing cannot overflow.
double readTimelineFloat(std::string_view word) {
  // Example: a position of 1000.1 comes back as the nearest float, about 1000.0999755859375,
  // widened again to double.
  return static_cast<double>(static_cast<float>(readDoubleIn(word, kTimeline)));
}

// These helpers keep the tables below short. exactly(n, alternative) also fits the alternative
// count, which is how keys like "note" take 4 or 6 words and then check w.size() for the optional
// time tag.
constexpr WordCount exactly(int32_t n, int32_t alternative = -1) { return WordCount::exactly(n, alternative); }
constexpr WordCount atLeast(int32_t n) { return WordCount::atLeast(n); }
constexpr WordCount any() { return WordCount::any(); }

}  // namespace

// The track messages: word 1 against each key in this order; a key takes the message when its
// word count fits, otherwise the next keys are tried, and a message no key takes falls through
// to the slot-reference form.
const std::vector<Handler::Key>& Handler::keyTable() {
  // Order matters only when two keys share a name. A message with the right key but a wrong count
  // is not rejected here: it falls through to the slot-reference form, where it is logged as not
  // implemented.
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
const std::vector<Handler::Key>& Handler::slotRefTable() {
  // Here word 2 is matched against the sub-keys, and word 1 is read as the slot reference by each
  // handler.
  static const std::vector<Key> kSubKeys = {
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

// ---- held messages and dispatch ----

void Handler::handleMessageFromPipe(const Words& words) {
  // While a load is pending, and also while older messages still wait, a new message is queued
  // behind them so it cannot overtake them.
  if (loadsWaiting_ > 0 || !heldMessages_.empty()) {
    if (heldMessages_.size() >= kMaxHeldMessages) {
      // The overflow is logged once; the flag stays set until the queue has drained in
      // releaseHeldMessages, and later overflowing messages are dropped silently.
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
  // The loop stops as soon as a released message starts a new load. The rest stay queued for the
  // next release, in their original order.
  while (loadsWaiting_ == 0 && !heldMessages_.empty()) {
    Words words = std::move(heldMessages_.front());
    heldMessages_.pop_front();
    dispatchMessage(words);
  }
  // Only a fully drained queue re-enables the overflow log.
  if (heldMessages_.empty()) heldOverflowLogged_ = false;
  releasingHeldMessages_ = false;
}

void Handler::dispatchMessage(const Words& words) {
  // Word 0 is never read by the dispatch; a message needs at least a key in word 1.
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
  // A message with only two words whose key fit nothing cannot carry a sub-key, so it is logged
  // with the unmatched word 1.
  if (w.size() < 3) {
    LogFormat("handler: method %s not implemented or incorrect call(2), full message: %s ", w[1].c_str(),
              printWords(w).c_str());
    return;
  }
  for (const Key& sub : slotRefTable()) {
    if (w[2] == sub.key && sub.count.fits(w.size())) {
      (this->*sub.handle)(w);
      return;
    }
  }
  LogFormat("handler: method %s not implemented or incorrect call, full message: %s", w[2].c_str(),
            printWords(w).c_str());
}

// ---- track keys ----

void Handler::onTrackTransform(const Words& w) {
  // The error these two calls report back is not read here.
  FxError error = FxError::kNone;
  trackTransform_->updateParameter(w, error);
}

void Handler::onFx(const Words& w) {
  FxError error = FxError::kNone;
  effects_->handleMessage(w, error);
}

// "WxH": a third part after a second "x" is ignored.
void Handler::onTextureResolution(const Words& w) {
  const std::string& size = w[2];
  size_t x = size.find('x');
  // Example: "1920x1080x3" gives x = 4 and second = 9, so the height is the 4 characters "1080"
  // and the "3" is dropped.
  if (x == std::string::npos) return;  // fewer than two parts
  size_t second = size.find('x', x + 1);
  int64_t width = readInt(std::string_view(size).substr(0, x));
  int64_t height = readInt(std::string_view(size).substr(x + 1, second == std::string::npos ? std::string::npos : second - x - 1));
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide) {
    LogFormat("%s: textureResolution %s out of range (1 to %ld per side), ignored", name().c_str(), size.c_str(),
              static_cast<long>(kMaxPictureSide));
    return;
  }
  setPictureSize(width, height);
}

void Handler::onPlayingPosition(const Words& w) {
  // Without a time tag, t is 0, which the clip-slot clock receives as-is.
  uint64_t t = w.size() == 5 ? getTimeFromTag(w[3], w[4]) : 0;
  clipSlotPlayback()->setPosition(readDoubleIn(w[2], kTimeline), t, false);
}

void Handler::onLiveSet(const Words& w) {
  // Each live_set sub-key needs its own exact count; an unknown sub-key or a wrong count is
  // ignored without a log.
  if (w.size() < 3) return;
  const std::string& sub = w[2];
  if (sub == "playing" && w.size() == 4) {
    setPlaying(readFlag(w[3]));
  } else if (sub == "tempo" && w.size() == 4) {
    setTempo(readDouble(w[3]));
  } else if (sub == "beat" && w.size() == 6) {
    setBeat(readDouble(w[3]), getTimeFromTag(w[4], w[5]));
  } else if (sub == "loop" && w.size() == 4) {
    setSongLoop(readFlag(w[3]));
  } else if (sub == "loop_start" && w.size() == 4) {
    setSongLoopStart(readDouble(w[3]));
  } else if (sub == "loop_length" && w.size() == 4) {
    setSongLoopLength(readDouble(w[3]));
  }
}

void Handler::onFreezeOnStop(const Words& w) { setFreezeOnStop(readFlag(w[2])); }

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
  play(readInt(w[2]), readDoubleIn(w[3], kTimeline), t);
}

// "playing_slot_info": 2 the slot, 3 warping, 4 loop start, 5 loop end, 6 looping, 7 start
// marker, 8-9 unused, 10-11 the time tag. The loop points travel at single precision.
void Handler::onPlayingSlotInfo(const Words& w) {
  int32_t n = readInt(w[2]);
  uint64_t t = getTimeFromTag(w[10], w[11]);
  ClipInfo info;
  info.warping = readFlag(w[3]);
  info.loop_start = readTimelineFloat(w[4]);
  info.loop_end = readTimelineFloat(w[5]);
  info.looping = readFlag(w[6]);
  info.start_marker = readDoubleIn(w[7], kTimeline);
  bool resetClock = true;
  // The time offset is applied to the running clock only when slot n is the active reference (n -
  // 1 == activeSlotRef()). Its result then decides whether playClipSlot resets the clock; for any
  // other slot the clock is always reset.
  if (n >= 0 && n - 1 == activeSlotRef()) resetClock = clipSlotPlayback()->setPositionOffset(info.start_marker, t);
  // A negative n is passed on with 0 (the slot stops), a slot number with 1; outside clip-slot
  // mode only the offset above can take effect.
  if (mode() == HandlerMode::kClipSlots) playClipSlot(n, n >= 0 ? 1 : 0, t, info, resetClock);
}

void Handler::onPlayingSlotIndex(const Words& w) {
  int32_t ref = readInt(w[2]);
  // As in onPlayingSlotInfo, a negative reference plays with 0.0 and any other with 1.0.
  play(ref, ref >= 0 ? 1.0 : 0.0, getTimeFromTag(w[3], w[4]));
}

void Handler::onInfo(const Words&) { info(); }

void Handler::onLooping(const Words& w) { clipSlotPlayback()->setLooping(readInt(w[2]) != 0); }

void Handler::onWarping(const Words& w) { setClipWarping(readFlag(w[2])); }

void Handler::onLoopStart(const Words& w) { setClipLoopStart(readTimelineFloat(w[2])); }

// The keys this handles are accepted and deliberately do nothing.
void Handler::onAccepted(const Words&) {}

void Handler::onLoopEnd(const Words& w) {
  clipSlotPlayback()->setLoop_end(readTimelineFloat(w[2]));
}

// The number is cast to HandlerMode unchecked here; setMode receives whatever value was sent.
void Handler::onMode(const Words& w) { setMode(static_cast<HandlerMode>(readInt(w[2]))); }

void Handler::onFile(const Words& w) {
  // Only the path needs valid encoding: a bad path drops the whole message, while the optional
  // markers word uses the lenient decoder.
  std::optional<std::string> path = percentDecodeStrict(w[2]);
  if (!path) {
    LogFormat("%s: file path is not valid percent-encoding, message dropped: %s", name().c_str(), printWords(w).c_str());
    return;
  }
  std::optional<std::string> markers;
  if (w.size() >= 7) markers = percentDecode(w[6]);
  addVideo(*path, readInt(w[5]), readDoubleIn(w[3], kTimeline), readFlag(w[4]), markers);
}

void Handler::onPreloadtime(const Words& w) {
  std::optional<std::string> markers;
  if (w.size() == 6) markers = percentDecode(w[5]);
  int32_t index = readInt(w[3]);
  // A reference beyond the 32-bit range cannot come from index + 1.
  int32_t ref = index == std::numeric_limits<int32_t>::max() ? index : index + 1;
  setPreloadTime(readDoubleIn(w[2], kTimeline), ref, readFlag(w[4]), markers);
}

// The volume fader (0..1): full opacity from half way up.
void Handler::onTrackvolume(const Words& w) {
  // Example: a fader at 0.25 gives opacity 0.5, and anything above 0.5 gives 1.0.
  double volume = readDoubleIn(w[2], fieldrange::kLevel);
  setOpacity(volume > 0.5 ? 1.0 : 2.0 * volume);
}

void Handler::onOpacity(const Words& w) { setOpacity(readDouble(w[2])); }

void Handler::onSendcount(const Words& w) { setSendCount(readInt(w[2])); }

void Handler::onSend(const Words& w) { setSend(readInt(w[2]), readDouble(w[3])); }

void Handler::onTracknr(const Words& w) { setTrackNumber(readInt(w[2])); }

void Handler::onParent(const Words& w) { setParentTrackNumber(readInt(w[2])); }

void Handler::onCrossfadeassign(const Words& w) { setCrossfadeSide(crossfadeSideFromCode(readInt(w[2]))); }

void Handler::onSyphon(const Words& w) {
  const std::string& sub = w[2];
  if (sub == "removed") {
    removeSharingOutput();
  } else if (sub == "state" && w.size() == 4) {
    setSharingOutput(readFlag(w[3]));
  } else if (sub == "flipped" && w.size() == 4) {
    setSharingFlipped(readFlag(w[3]));
  }
}

void Handler::onFree(const Words&) { free(); }

void Handler::onBlendmode(const Words& w) { setBlendMode(blendModeFromCode(readInt(w[2]))); }

// ---- live sources ----

void Handler::onCaptureInfo(const Words& w) { setCaptureAddress(replaceAll(w[2], "&", ";")); }

void Handler::onCaptureDims(const Words& w) { setCaptureSize(readInt(w[2]), readInt(w[3])); }

void Handler::onCaptureEnable(const Words& w) { setCaptureEnabled(readFlag(w[2])); }

void Handler::onCoreMLmode(const Words& w) {
  // Like the other camera keys, this does nothing while no camera source is held.
  if (auto c = captureSource()) c->captureControl()->useCoreML(readInt(w[2]));
}

void Handler::onCaptureDevice(const Words& w) {
  auto c = captureSource();
  if (!c) return;
  // With five words, w[4] and w[3] go straight through. Longer messages join w[3] and w[4] with
  // quotes removed and take w[5] as the second argument; words after w[5] are not read.
  if (w.size() == 5) {
    c->captureControl()->setCaptureDevice(w[2], w[4], w[3]);
  } else {
    c->captureControl()->setCaptureDevice(w[2], w[5], replaceAll(w[3] + w[4], "\"", ""));
  }
}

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
  // A count of 0 or less stops recording, whatever path follows.
  if (readInt(w[2]) <= 0) {
    c->captureControl()->stopRecording();
    return;
  }
  // The path is read only from a four-word message; any other count starts recording with an empty
  // path.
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
  // A name with invalid encoding clears the track name rather than keeping the old one.
  setTrackName(decoded ? keepNameCharacters(*decoded) : std::string());
}

void Handler::onSyphonEnable(const Words& w) { setSharingInputEnabled(readFlag(w[2])); }

void Handler::onSyphonInfo(const Words& w) {
  // The ampersands become semicolons, and the encoded " (not available)" suffix that the server
  // list adds to an unavailable server's name is stripped, so choosing that entry asks for the
  // server itself.
  setSharingInputAddress(replaceAll(replaceAll(w[2], "&", ";"), "%20(not%20available)", ""));
}

// ---- slot-reference sub-keys ----

void Handler::onRefFile(const Words& w) {
  std::string path;
  // A five-word message has the path in w[3]. Longer ones join the words from w[3] on, minus
  // quotes, and in both cases the last word is the start position.
  if (w.size() == 5) {
    path = w[3];
  } else {
    path = replaceAll(joinWords(w, 3, w.size() - 1), "\"", "");
  }
  addVideo(path, readInt(w[1]), readDoubleIn(w.back(), kTimeline), false, std::nullopt);
}

void Handler::onRefPlay(const Words& w) {
  uint64_t t = w.size() == 6 ? getTimeFromTag(w[4], w[5]) : 0;
  // Unlike onNote, the start position passes through single precision.
  play(readInt(w[1]), readTimelineFloat(w[3]), t);
}

void Handler::onRefPositionoffset(const Words& w) {
  uint64_t t = w.size() == 6 ? getTimeFromTag(w[4], w[5]) : 0;
  positionOffsetDrumRack(readInt(w[1]), readTimelineFloat(w[3]), t);
}

void Handler::onRefPreloadposition(const Words& w) {
  setPreloadTime(readDoubleIn(w[3], kTimeline), readInt(w[1]), false, std::nullopt);
}

void Handler::onRefPreroll(const Words& w) {
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  v->setPreRollValue(readDoubleIn(w[3], kTimeline));
  v->setFileRegionStart(readDoubleIn(w[4], kTimeline));
  v->calculatePrerollTime();
  addPreloadTime(v->preRollTime(), CacheFrameType::kPrerollCollection, *v);
}

void Handler::onRefPreload(const Words& w) {
  int32_t ref = readInt(w[1]);
  auto v = videoForRef(ref);
  // Preloading stops the clip unless it is the active one, so a preload never interrupts the
  // playing clip.
  if (v && ref - 1 != activeSlotRef()) v->stopPlaying();
}

void Handler::onRefEnvelope(const Words& w) {
  // The envelope's stages: the times in ms from 0, the sustain a level.
  struct Stage {
    std::string_view key;
    ValueRange range;
    void (Video::*set)(double);
  };
  // One handler serves all four envelope sub-keys, and w[2] picks the stage. The durations are
  // clamped to times from 0, the sustain to the 0..1 level range.
  static constexpr Stage kStages[] = {
      {"attack", fieldrange::kDurationMs, &Video::setEnvAttack},
      {"decay", fieldrange::kDurationMs, &Video::setEnvDecay},
      {"sustain", fieldrange::kLevel, &Video::setEnvSustain},
      {"release", fieldrange::kDurationMs, &Video::setEnvRelease},
  };
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  for (const Stage& stage : kStages)
    if (w[2] == stage.key) ((*v).*stage.set)(readDoubleIn(w[3], stage.range));
}

void Handler::onRefFreezetime(const Words& w) {
  if (auto v = videoForRef(readInt(w[1]))) v->setFreezetime(readDoubleIn(w[3], kTimeline));
}

void Handler::onRefEndtime(const Words& w) {
  if (auto v = videoForRef(readInt(w[1]))) v->setEndTime(readDoubleIn(w[3], kTimeline));
}

void Handler::onRefEnv2opacity(const Words& w) {
  if (auto v = videoForRef(readInt(w[1]))) v->setEnv2Opacity(readFlag(w[3]));
}

void Handler::onRefLoadram(const Words& w) {
  int32_t ref = readInt(w[1]);
  auto v = videoForRef(ref);
  if (!v) return;
  bool on = readFlag(w[3]);
  // Repeating the current RAM setting does nothing, so the cache is not rebuilt.
  if (on == v->loadram()) return;
  v->setLoadram(on);
  if (on) {
    // The ms values become media times at a timescale of 600; for example 1500 ms is 1.5 s, 900
    // units.
    MediaTime start = MediaTime::fromSeconds(readDoubleIn(w[4], kTimeline) / 1000.0, 600);
    MediaTime end = MediaTime::fromSeconds(readDoubleIn(w[5], kTimeline) / 1000.0, 600);
    // The status reply is sent only when the cache call returns true.
    if (v->cacheTimeRangeStartingAt(start, end)) sendMessageToPipe(reply::sourceLoadRamStatus(deviceNumber(), ref, -1, 0));
  } else {
    // Invalid times release the cached range.
    v->cacheTimeRangeStartingAt(MediaTime::invalid(), MediaTime::invalid());
  }
}

void Handler::onRefWarpinfo(const Words& w) {
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  // A four-word message can only clear the markers; any other fourth word is ignored.
  if (w.size() == 4) {
    if (w[3] == "clear") v->warpInfoClear();
    return;
  }
  v->fillWarpInfo(w);  // logs "incorrect warpinfo message: …" for a count it cannot read
}

void Handler::onRefSpeed(const Words& w) {
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  double speed = readDoubleIn(w[3], fieldrange::kSpeed);
  // A positive w[6] queues the speed change for the time tag in w[4] and w[5]; otherwise the speed
  // applies at once.
  if (readInt(w[6]) > 0) {
    v->queueSpeedChange(speed, getTimeFromTag(w[4], w[5]));
  } else {
    v->setSpeed(speed);
  }
}

void Handler::onRefLoopinfo(const Words& w) {
  auto v = videoForRef(readInt(w[1]));
  if (!v) return;
  v->setLoopStart(readDoubleIn(w[3], kTimeline));
  v->setLoopLength(readDoubleIn(w[4], kTimeline));
  v->setLoopEnable(readFlag(w[5]));
  // The loop start read back from the video is preloaded only while looping is on.
  if (v->loopEnable()) addPreloadTime(v->loopStart(), CacheFrameType::kLoopStart, *v);
}

}  // namespace tolvane
