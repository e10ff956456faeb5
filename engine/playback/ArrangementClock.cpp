/*
 * Turns the host's last beat and an engine time into a song position, finds the arrangement clip
 * under it and its place in that clip's file, and fires preload events ahead of clip starts. Two
 * flags link the calls: takeList and requestResets raise both, and songPosition raises the anchor
 * flag when it wraps the loop. runPreloadEvents consumes the preload flag by rescanning the
 * events, and clipPosition consumes the anchor flag by anchoring again. findClip parses a new
 * clip's warp markers into state that clipPosition reads.
 */
#include "engine/playback/ArrangementClock.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/platform/Log.h"
#include "engine/playback/Video.h"
#include "engine/protocol/FieldValues.h"

namespace tolvane {

namespace {
constexpr double kNsPerMs = 1e6;
}  // namespace

void ArrangementClock::reset() {
  list_.reset();
  nextPreloadEvent_.reset();
  preloadEventIndex_ = 0;
  lastActiveClip_.reset();
  clipWarpMarkers_.clear();
  preloadReset_ = true;
  anchorReset_ = true;
}

void ArrangementClock::takeList(std::shared_ptr<const ArrangementList> list) {
  list_ = std::move(list);
  requestResets();
}

void ArrangementClock::requestResets() {
  preloadReset_ = true;
  anchorReset_ = true;
}

double ArrangementClock::songPosition(const SongClock& song, uint64_t t) {
  // A t at or before the last beat's time counts as no time passed. Example: lastBeat 8, beatMs
  // 500, t 250 ms later gives b = 8.5.
  const double elapsedMs = t > song.lastBeatTimeNs ? static_cast<double>(t - song.lastBeatTimeNs) / kNsPerMs : 0.0;
  double b = song.lastBeat + elapsedMs / song.beatMs;
  const double loopEnd = song.loopEnd();
  // Wraps only when the last beat lay inside the loop. Example: loop 4 to 8, length 4, b 17:
  // floor((17 - 8) / 4) + 1 = 3 loops off gives b = 5.
  if (song.looping && song.loopStart <= song.lastBeat && song.lastBeat < loopEnd && b >= loopEnd) {
    anchorReset_ = true;
    // loopLength > 0 here (the last beat lies inside the loop). As many whole loops as it takes,
    // in one step: a tiny loop must not cost a step per loop.
    b -= (std::floor((b - loopEnd) / song.loopLength) + 1.0) * song.loopLength;
    while (b >= loopEnd) b -= song.loopLength;
  }
  return b;
}

void ArrangementClock::executePreloadEvent(const ArrPreloadEvent& event) {
  // Skips an event whose position the video already holds, so the same start frames are not
  // collected twice.
  if (!event.video || event.video->preloadPosition() == event.preloadPosition) return;
  event.video->setPreloadPosition(event.preloadPosition);
  event.video->cacheFrameType(CacheFrameType::kStartCollection,
                              MediaTime::fromSeconds(event.preloadPosition / 1000.0, 600));
}

void ArrangementClock::runPreloadEvents(const SongClock& song, double b) {
  if (!list_ || !list_->preloadEvents) return;
  const std::vector<ArrPreloadEvent>& events = *list_->preloadEvents;
  const bool loopingHere = song.looping && song.insideLoop(b);
  auto firstInLoop = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < events.size(); ++i)
      if (song.insideLoop(events[i].start_marker)) return i;
    return std::nullopt;
  };

  // After a reset the events are walked from the first. Those within the window ahead of b run at
  // once, and the first later one valid with the loop becomes next; preloadEventIndex_ counts the
  // events passed. With none next while looping, the first event inside the loop waits instead.
  if (std::exchange(preloadReset_, false)) {
    preloadEventIndex_ = 0;
    nextPreloadEvent_.reset();
    std::optional<size_t> inLoop;
    for (size_t i = 0; i < events.size(); ++i) {
      const ArrPreloadEvent& ev = events[i];
      if (loopingHere && !inLoop && song.insideLoop(ev.start_marker)) inLoop = i;
      if (ev.start_marker > b) {
        if (song.isTimeCloseEnough(ev.start_marker, b, kPreloadWindowBeats)) {
          LogFormat("ArrPreloadEventsReset: found event that needs to be executed");
          executePreloadEvent(ev);
        } else if (song.isTimeValidWithLoop(ev.start_marker, b)) {
          nextPreloadEvent_ = i;
          break;
        }
      }
      ++preloadEventIndex_;
    }
    if (!nextPreloadEvent_ && inLoop) {
      LogFormat("ArrPreloadEventsReset: assigning nextArrPreloadEvent=firstArrPreloadEventInLoop");
      nextPreloadEvent_ = inLoop;
      preloadEventIndex_ = static_cast<int32_t>(*inLoop);
    }
    return;
  }
  if (!nextPreloadEvent_ || !song.isTimeCloseEnough(events[*nextPreloadEvent_].start_marker, b, kPreloadWindowBeats))
    return;
  LogFormat("nextArrPreloadEvent: do it");
  executePreloadEvent(events[*nextPreloadEvent_]);
  nextPreloadEvent_.reset();
  ++preloadEventIndex_;
  auto index = static_cast<size_t>(preloadEventIndex_);
  // Only the list's following entry is tried; past the end, a looping song falls back to the
  // loop's first event.
  if (index < events.size() && song.isTimeValidWithLoop(events[index].start_marker, b)) nextPreloadEvent_ = index;
  if (!nextPreloadEvent_ && loopingHere) {
    if (auto first = firstInLoop()) {
      LogFormat("assigning nextArrPreloadEvent=firstArrPreloadEventInLoop");
      nextPreloadEvent_ = first;
      preloadEventIndex_ = static_cast<int32_t>(*first);
    }
  }
}

void ArrangementClock::anchor(const ArrClip& clip, double beat, uint64_t t, const SongClock& song) {
  // The engine time at which the clip began: beats since its start at the song's tempo, back from now.
  const double sinceStartNs = (beat - clip.start_time) * song.beatMs * kNsPerMs;
  // Saturating: a start further back than the clock reaches is at its beginning.
  const uint64_t offset = toUint64(std::round(sinceStartNs));
  clip.video->setStartTimeArrangementClip(t > offset ? t - offset : 0);
}

const ArrClip* ArrangementClock::findClip(double b, uint64_t t, const SongClock& song, bool* found) {
  const ArrClip* c = nullptr;
  if (list_) {
    for (const ArrClip& clip : list_->clips) {
      // The first clip whose span holds b, ends included, wins, so at a boundary two clips share,
      // the earlier-listed one is shown.
      if (clip.start_time <= b && b <= clip.end_time) {
        c = &clip;
        break;
      }
    }
  }
  *found = c != nullptr;
  if (!c || c->muted) {
    lastActiveClip_.reset();
    return nullptr;
  }
  // The same clip as last frame keeps its anchor and parsed warp markers.
  if (lastActiveClip_ && *lastActiveClip_ == c->randomID) return c;
  if (c->warp_markers) {
    clipWarpMarkers_.parseString(c->warp_markers);
  } else {
    clipWarpMarkers_.clear();
  }
  if (c->video) {
    c->video->setStartDueTime(0);
    c->video->setDidJustStart(true);
    anchor(*c, b, t, song);
    anchorReset_ = false;
  }
  lastActiveClip_ = c->randomID;
  return c;
}

double ArrangementClock::clipPosition(const ArrClip& clip, double beat, uint64_t t, const SongClock& song) {
  if (std::exchange(anchorReset_, false)) anchor(clip, beat, t, song);
  if (clip.warping) {
    // Warped clips are placed in beats and turned into seconds by the warp markers. Example: loop
    // 2 to 6, x 13 gives 2 + fmod(11, 4) = 5.
    double x = beat - clip.start_time + clip.start_marker;
    const double length = clip.loop_end - clip.loop_start;
    // A loop without a positive length does not wrap; one fmod however far past the loop.
    if (clip.looping && x > clip.loop_start && length > 0 && x >= clip.loop_end)
      x = clip.loop_start + std::fmod(x - clip.loop_start, length);
    return clipWarpMarkers_.beat2time(x) * 1000.0;
  }
  // Without a video the start is t itself, so the position is just the start marker.
  const uint64_t started = clip.video ? clip.video->startTimeArrangementClip() : t;
  // A frame before the clip's start shows the start marker.
  const double elapsedMs = t > started ? static_cast<double>(t - started) / kNsPerMs : 0.0;
  return clip.start_marker * 1000.0 + elapsedMs;
}

}  // namespace tolvane
