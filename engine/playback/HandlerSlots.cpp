// The track handler's slot model: the slot references and the pool of video slots, the loads
// into them, the clip-slot and drum-rack starts, the preload positions, and the arrangement
// lists the "arr" messages build. Handler Queue.

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <utility>

#include "engine/platform/Log.h"
#include "engine/playback/Handler.h"
#include "engine/playback/HandlerText.h"
#include "engine/playback/StartTrace.h"
#include "engine/protocol/Replies.h"

namespace tolvane {

using namespace handlertext;

// ---- loading ----

bool Handler::addVideo(const std::string& path, int32_t slotRef, double preloadValue, bool warping,
                       const std::optional<std::string>& markers) {
  // Slot references arrive 1-based; index i = slotRef - 1 addresses the reference table. A
  // reference below 1 is refused without a log line.
  if (slotRef < 1) return false;
  if (slotRef > kMaxSlotRefs) {
    LogFormat("ERROR slotref (%d) >= maxslotrefs (%d)", slotRef, kMaxSlotRefs);
    return false;
  }
  const int32_t i = slotRef - 1;
  std::shared_ptr<Video> entry = slotRefEntry(i);
  std::shared_ptr<Video> toClear;

  // "clear" and "none" detach the reference. The video's member count is the number of references
  // bound to it, and the video itself is only cleared (at the end) when the last one lets go.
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
    // When the detached reference was the active clip slot, the clip clock stops and drops the
    // video, so it no longer plays a video that may be cleared below.
    if (i == activeSlotRef()) {
      auto clock = clipSlotPlayback();
      clock->setVideo(nullptr);
      clock->setPlaying(false);
      setActiveSlot(-1);
    }
  } else {
    // Loading the file the reference already holds reloads nothing; only the warp markers are
    // updated. If both the old and the new markers are present and equal, nothing changes at all.
    // The clock rereads the markers only if it is playing this entry.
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
      sendMessageToPipe(reply::sourceLoadStatus(deviceNumber(), slotRef,
                                                Video::loadCodeForStatus(LoadStatus::kUnreachable, false), false, false));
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
    // No video in the pool has a zero member count. The old entry's count is put back, and nothing
    // is cleared because toClear is dropped with the return.
    if (!v) {
      if (entry) entry->setMemberCount(entry->memberCount() + 1);  // the reference stays as it was
      LogFormat("requested video will not be loaded, all slots are full (used video slots: %d, used slot refs %d",
                usedVideoSlots_.load(), usedSlotRefs_.load());
      return false;
    }
    // Preload value, markers, position and reference index are set on the video before its load
    // starts. The position follows getPreloadTime: beats through the markers in warped clip-slot
    // mode, otherwise the value itself.
    v->setPreloadValue(preloadValue);
    v->setWarpmarkers(markers);
    v->setPreloadPosition(getPreloadTime(preloadValue, path, warping, markers));
    v->setSlotref(i);
    // The rest follows the load's answer; the track's messages wait for it.
    loadIntoVideo(v, path, [this, v, entry, toClear, i, slotRef](int32_t status) mutable {
      sendMessageToPipe(reply::sourceLoadStatus(deviceNumber(), slotRef, status, v->checkHap(), v->checkAlpha()));
      setSlotRefEntry(i, v);
      // The used-reference count rises only when the reference was empty; replacing a file keeps
      // it unchanged.
      if (!entry) usedSlotRefs_.fetch_add(1);
      if (v == toClear) {
        toClear.reset();  // the slot is reused
      } else {
        usedVideoSlots_.fetch_add(1);
      }
      adoptSyphonSource(v->TextureSourceRef());
      // The old video is cleared and uncounted only after the reference has moved to the new one.
      if (toClear) {
        toClear->clear();
        usedVideoSlots_.fetch_sub(1);
      }
    });
    return true;
  }
  // Only the clear path reaches this point, after the table entry is already null.
  if (toClear) {
    toClear->clear();
    usedVideoSlots_.fetch_sub(1);
  }
  return true;
}

void Handler::loadIntoVideo(const std::shared_ptr<Video>& video, const std::string& path,
                            std::function<void(int32_t code)> loaded) {
  // beginAssign yields the file and seek position to request from the Scene.
  const Video::LoadRequest request = video->beginAssign(path);
  std::shared_ptr<SceneSources> sceneSources = video->sceneRef();
  // Without a Scene the load finishes at once with a null source. The callback runs synchronously,
  // and loadsWaiting_ is not touched.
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
  // Each pending load holds back the track's messages until finishLoad lowers the count and
  // releases them.
  ++loadsWaiting_;
  // Weak pointers let a pending load outlive the handler and Scene without keeping them alive.
  std::weak_ptr<Handler> weakSelf = weak_from_this();
  std::weak_ptr<SceneSources> weakScene = sceneSources;
  sceneSources->loadTextureSourceForTrack(
      deviceNumber(), request.file, request.seekTo,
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
        // A late answer runs finishLoad on the Handler Queue. If the handler, router or queue is
        // gone, the source is handed back to the Scene instead.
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
    // Not answered yet: the answer arrives later through the callback's second branch.
    if (!answer->answered) return;
    source = std::move(answer->source);
  }
  finishLoad(video, source, loaded);
}

void Handler::finishLoad(const std::shared_ptr<Video>& video, const std::shared_ptr<ClipSource>& source,
                         const std::function<void(int32_t code)>& loaded) {
  // The loaded callback runs before releaseHeldMessages, so held messages already see the
  // reference table updated by addVideo's callback.
  const int32_t code = video->finishAssign(source);
  if (loaded) loaded(code);
  --loadsWaiting_;
  releaseHeldMessages();
}

void Handler::adoptSyphonSource(const std::shared_ptr<ClipSource>& source) {
  // Only Syphon input sources get this handler as their delegate; every other source is ignored.
  if (!source || source->subType() != TextureSourceSubType::kSyphonInput) return;
  if (auto* control = source->syphonInputControl()) control->setDelegate(this);
}

// Returns the pool slot of the video bound to a 1-based reference. It returns -1 when the
// reference is out of range or empty.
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
  // A time tag of 0 starts the clip now.
  uint64_t t = nowIfZero(timeNs);
  if (n > kMaxSlotRefs) {
    LogFormat("ERROR playClipSlot slotref (%d) >= maxslotrefs (%d)", n - 1, kMaxSlotRefs);
    return;
  }
  if (mode() != HandlerMode::kClipSlots) return;
  auto clock = clipSlotPlayback();
  // A value below 1 is a stop, whichever reference it names.
  if (value < 1) {
    clock->setPlaying(false);
    setActiveSlot(-1);
    return;
  }
  // A reference below 1 with a positive value is ignored and leaves the clock as it was. An empty
  // reference stops the clock.
  if (n < 1) return;
  auto v = slotRefEntry(n - 1);
  if (!v) {
    clock->setPlaying(false);
    setActiveSlot(-1);
    return;
  }
  // The clip's loop, warp and start-marker settings reach the clock before setPlaying, so the
  // start uses them.
  v->setStartDueTime(t);
  v->setDidJustStart(true);
  starttrace::noteHandled(deviceNumber(), n, t);
  clock->setWarping(info.warping);
  clock->setLoop_start(info.loop_start);
  clock->setLoop_end(info.loop_end);
  clock->setLooping(info.looping);
  clock->setStart_marker(info.start_marker);
  clock->setPlaying(true, t, v, resetClock);
  setActiveSlot(n - 1);
}

void Handler::play(int32_t slotRef, double value, uint64_t timeNs) {
  // Starts are only handled in drum-rack mode; other modes drop them.
  if (mode() == HandlerMode::kDrumRack) playDrumRack(slotRef, value, timeNs);
}

void Handler::playDrumRack(int32_t r, double value, uint64_t timeNs) {
  uint64_t t = nowIfZero(timeNs);
  if (r < 1 || r > kMaxSlotRefs) {
    LogFormat("ERROR: playDrumRack call received incorrect message with slotref %lld", static_cast<long long>(r) - 1);
    return;
  }
  if (mode() != HandlerMode::kDrumRack) return;
  auto v = slotRefEntry(r - 1);
  if (!v) return;
  // A value of 0 or more starts the slot at that position. A negative value is a release.
  if (value >= 0) {
    bool started = v->setStart(value, t);
    if (started && v->hasDrumWarpInfo()) v->updateDrumWarpStartOffset(value);
    // A new start: the release of the one before belongs to that start, and the frames drop it.
    setActiveSlot(r - 1);
    return;
  }
  const auto now = settings();
  // A release counts only for the slot active in the current settings. Its changes.activeSlot
  // value ties the release to that start. A negative envelope release becomes 0, and the freeze
  // time is taken as an absolute value.
  if (r - 1 != activeSlotIn(*now)) return;
  drumClock_.release(clock::nowNs(), std::max(0.0, v->envRelease()), std::fabs(v->freezetime()),
                     now->changes.activeSlot);
}

void Handler::positionOffsetDrumRack(int32_t r, double positionMs, uint64_t timeNs) {
  uint64_t t = nowIfZero(timeNs);
  if (r < 1 || r > kMaxSlotRefs) {
    LogFormat("ERROR: playDrumRack call received incorrect message with slotref %lld", static_cast<long long>(r) - 1);
    return;
  }
  // A position offset only moves the active drum-rack slot.
  if (mode() != HandlerMode::kDrumRack || r - 1 != activeSlotRef()) return;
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
  // While the clock plays this video warped, the clock recomputes the markers. If it reports a
  // change, the start, preroll and loop-start frames are cached again.
  if (clock->video() == v && clock->warping() && warping) {
    if (clock->refreshWarpMarkers(changed)) {
      addPreloadTime(v->preloadPosition(), CacheFrameType::kStartCollection, *v);
      v->calculatePrerollTime();
      addPreloadTime(v->preRollTime(), CacheFrameType::kPrerollCollection, *v);
      addPreloadTime(v->loopStart(), CacheFrameType::kLoopStart, *v);
    }
    return;
  }
  // Example: in unwarped mode a value of 1500 gives p = 1500 ms, and -20 gives 0. An unchanged
  // position caches nothing.
  double p = getPreloadTime(value, v->filename(), warping, markers);
  if (p == v->preloadPosition()) return;
  v->setPreloadPosition(p);
  addPreloadTime(p, CacheFrameType::kStartCollection, *v);
  v->calculatePrerollTime();
  addPreloadTime(v->preRollTime(), CacheFrameType::kPrerollCollection, *v);
}

double Handler::getPreloadTime(double value, const std::string& file, bool warping,
                               const std::optional<std::string>& markers) {
  double p = value;
  // In warped clip-slot mode the value goes through the file's markers with beat2time and is
  // scaled by 1000 into milliseconds. Negative results clamp to 0.
  if (mode() == HandlerMode::kClipSlots && warping) {
    preloadWarpMarkers_->file2(file, markers);
    p = 1000.0 * preloadWarpMarkers_->beat2time(value);
  }
  return p < 0 ? 0.0 : p;
}

void Handler::addPreloadTime(double timeMs, CacheFrameType type, Video& video) {
  // Milliseconds become seconds for MediaTime, at a timescale of 600.
  video.cacheFrameType(type, MediaTime::fromSeconds(timeMs / 1000.0, 600));
}

void Handler::info() {
  // Logs references and pool slots 1-based; empty ones are skipped.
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

void Handler::setClipWarping(bool on) {
  auto clock = clipSlotPlayback();
  clock->setWarping(on);
  int32_t active = activeSlotRef();
  if (active < 0) return;
  auto video = clock->video();
  if (!video) return;
  // active + 1 turns the index back into a reference, so the preload is recomputed with the
  // clock's new warping state.
  setPreloadTime(video->preloadValue(), active + 1, clock->warping(), video->warpmarkers());
}

void Handler::setClipLoopStart(double beats) {
  auto clock = clipSlotPlayback();
  clock->setLoop_start(beats);
  auto video = clock->video();
  // The loop start only matters when the clock is warping and looping with a video. The beats
  // become milliseconds through the clock's markers, and an unchanged value caches nothing.
  if (!clock->warping() || !clock->looping() || !video) return;
  double t = 1000.0 * clock->warpMarkers().beat2time(clock->loop_start());
  if (t == video->loopStart()) return;
  video->setLoopStart(t);
  addPreloadTime(t, CacheFrameType::kLoopStart, *video);
}

// ---- arrangement list ----

void Handler::arrStart() {
  // Starting a list switches to arrangement mode and lowers the counts of the clips in force.
  // arrDone recounts them anyway.
  updateSettings([](TrackSettings& t) { t.mode = HandlerMode::kArrangement; });
  for (const ArrClip& clip : arrClips()) {
    if (!clip.video) continue;
    clip.video->setArrUseCount(clip.video->ArrUseCount() - 1);
    clip.video->setArrMultipleStarts(false);
  }
  ArrClipsNew_.clear();
}

void Handler::arrClip(const Words& w) {
  // Clips beyond kMaxArrClips are dropped with a log line.
  if (ArrClipsNew_.size() >= kMaxArrClips) {
    LogFormat("%s: arrangement list full (%zu clips), clip dropped", name().c_str(), kMaxArrClips);
    return;
  }
  ArrClip clip(w);
  double startMarker = clip.start_marker;
  // A warped clip's start marker is converted through the clip's own markers, with no file.
  if (clip.warping) {
    preloadWarpMarkers_->file2("", clip.warp_markers);
    startMarker = preloadWarpMarkers_->beat2time(startMarker);
  }
  clip.preloadPosition = 1000.0 * startMarker;

  // Every pool video with the same file gets one more use, and the clip binds to the last one
  // found. A differing preload position marks that video as having several starts.
  for (auto& v : pool()) {
    if (v->filename().empty() || v->filename() != clip.file_path) continue;
    clip.video = v;
    v->setArrUseCount(v->ArrUseCount() + 1);
    if (v->preloadPosition() != clip.preloadPosition) v->setArrMultipleStarts(true);
  }
  // With no match, the first empty pool video starts loading the file with no callback. If none is
  // empty, the clip stays without a video.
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
  // Bound videos are remembered so arrDone can recount them even if they leave the list.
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
  // Sorting and unique leave each affected video once.
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  for (auto& v : affected) {
    int32_t uses = 0;
    bool multiple = false;
    // Example: two clips on one video with preload positions 0 and 800 against the video's 0 give
    // uses = 2 and multiple = true.
    for (const ArrClip& clip : ArrClipsNew_) {
      if (clip.video != v) continue;
      ++uses;
      if (clip.preloadPosition != v->preloadPosition()) multiple = true;
    }
    v->setArrUseCount(uses);
    v->setArrMultipleStarts(multiple);
  }
  arrTouched_.clear();
  // Every pool video whose arrangement count is zero is cleared.
  for (auto& v : pool()) {
    if (v->ArrUseCount() == 0) v->clear();
  }

  // Lists equal message by message leave the published settings untouched; only the counts above
  // changed.
  bool same = inForce.size() == ArrClipsNew_.size();
  for (size_t i = 0; same && i < inForce.size(); ++i) same = inForce[i].data_message == ArrClipsNew_[i].data_message;
  if (same) return;

  std::vector<ArrPreloadEvent> events;
  // One preload event goes in for each clip whose video has several start positions, carrying the
  // clip's start time and preload position.
  for (const ArrClip& clip : ArrClipsNew_) {
    if (clip.video && clip.video->ArrMultipleStarts())
      events.emplace_back(clip.start_time, clip.preloadPosition, clip.video);
  }
  auto list = std::make_shared<ArrangementList>();
  list->clips.assign(ArrClipsNew_.begin(), ArrClipsNew_.end());  // copies, as a frame reads them
  if (!events.empty()) list->preloadEvents = std::move(events);
  // The new list is published through the settings, and its change counter is bumped.
  updateSettings([&list](TrackSettings& t) {
    t.arrangement = std::move(list);
    ++t.changes.arrangement;
  });
}

}  // namespace tolvane
