#pragma once
// The arrangement clock of a track: the song position of a frame from the host's beats, the clip
// of the arrangement list under it, where in its file that clip stands, and the preload events
// that pin a shared video's start frames shortly before a clip that starts elsewhere in its file.
//
// Threads: render queue only. The message side builds the lists (TrackSettings::arrangement);
// a frame hands a new list over with takeList and asks for the resets a jump of the song needs
// with requestResets.
//
// Ownership: the clock holds the list in force (shared with the published settings, never
// changed) and reads its clips' videos; it sets a video's preload position and start time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/playback/TrackSettings.h"
#include "engine/playback/WarpMarkers.h"

namespace tolvane {

class ArrangementClock {
 public:
  // The window of the preload events, in beats.
  static constexpr double kPreloadWindowBeats = 1.0;

  // Drops the list and everything learned from it.
  void reset();
  // A new list: the clips are anchored again and the next preload event is looked for again.
  void takeList(std::shared_ptr<const ArrangementList> list);
  // The song jumped: anchor the clips again and look for the next preload event again.
  void requestResets();

  // The song position (beats) of the frame at t: the last beat moved on at the song's tempo,
  // wrapped into the song loop when it ran past the loop's end (which anchors the clips again).
  double songPosition(const SongClock& song, uint64_t t);
  // Runs the preload events due at beat (at most one step per frame, as the list is ordered).
  void runPreloadEvents(const SongClock& song, double beat);
  // The clip under beat to show; nothing when none lies there or it is muted. *found: some clip
  // lies under beat (muted or not). A newly found clip is started and anchored at beat.
  const ArrClip* findClip(double beat, uint64_t t, const SongClock& song, bool* found);
  // Where clip (the one findClip gave) stands at beat / t, ms of its file; anchors it again first
  // when a reset asked for it.
  double clipPosition(const ArrClip& clip, double beat, uint64_t t, const SongClock& song);

 private:
  void executePreloadEvent(const ArrPreloadEvent& event);
  // Sets the clip's video's start time so that it stands at beat at t.
  static void anchor(const ArrClip& clip, double beat, uint64_t t, const SongClock& song);

  std::shared_ptr<const ArrangementList> list_;
  bool preloadReset_ = true;  // look for the next preload event from the song position again
  bool anchorReset_ = true;   // set the playing clip's start time from the song position again
  std::optional<size_t> nextPreloadEvent_;
  int32_t preloadEventIndex_ = 0;
  std::optional<int64_t> lastActiveClip_;  // the identity of the clip shown last
  WarpMarkers clipWarpMarkers_;            // the warp markers of that clip
};

}  // namespace tolvane
