#pragma once
// The clock of clip-slot mode: follows the clip that Live plays in one of the track's clip slots.
// Live reports where the clip is (a position and the time it was there) only now and then; the
// clock extrapolates from an anchor with the song tempo (warped clips, positions in beats) or
// with real time (unwarped clips, positions in seconds), wraps the position into the clip's loop,
// maps beats to seconds of the file through the clip's warp markers, and re-anchors itself when
// its extrapolation and Live's latest report drift more than 100 ms apart.
//
// Threads: every operation runs on the "Handler Queue" except updateforTime, which runs on the
// render queue once per frame and never waits for the Handler Queue (the anchor lock is held only
// to copy or store four numbers). Every other field is a single atomic value.
// Ownership: the track handler owns the clock and outlives it; the video slot is held weakly.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/playback/PlaybackParent.h"
#include "engine/playback/Video.h"
#include "engine/playback/WarpMarkers.h"

namespace tolvane {

class ClipSlotPlayback {
 public:
  // Drift beyond which the clock follows Live's report, in milliseconds of the file.
  static constexpr double kDriftToleranceMs = 100.0;

  // A new clock: not warped, no video, every number 0 (`initWithParent:`). parent may be null
  // (no replies are sent then).
  explicit ClipSlotPlayback(PlaybackParent* parent);
  ClipSlotPlayback(const ClipSlotPlayback&) = delete;
  ClipSlotPlayback& operator=(const ClipSlotPlayback&) = delete;

  // Stores a report of Live: the position (beats or seconds) at timeNs (0: now); with ref the
  // report also becomes the anchor.
  void setPosition(double position, uint64_t timeNs, bool ref);
  // Live restarts the playing clip slot with another start marker: the position moves by the
  // difference and becomes the anchor at timeNs (0: now). True exactly when the start marker is
  // unchanged. start_marker itself is not changed here.
  bool setPositionOffset(double newStartMarker, uint64_t timeNs);
  // Starts or stops the clip slot (timeNs 0: now). A start with a new video, or with resetSame,
  // anchors the clock at the clip's preload position.
  void setPlaying(bool playing, uint64_t timeNs, const std::shared_ptr<Video>& video, bool resetSame);
  // Store the field, reload the markers and answer "/source %d warpmarkerwarning 0|1".
  void setVideo(const std::shared_ptr<Video>& video);
  void setWarping(bool warping);
  // After a change of markers: reloads them (when their source changed, or always with force)
  // and moves the video's preload position and loop start to their new file times. True when
  // the handler must pin the clip's frames again.
  bool refreshWarpMarkers(bool force);

  // The position in the clip's file at timeNs (0: now), in milliseconds. Render queue.
  double updateforTime(uint64_t timeNs);

  // True for the four image suffixes ".png", ".jpg", ".PNG", ".JPG" (case-sensitive).
  static bool isImageFile(const std::string& path);

  // ---- accessors (plain stores) ----
  std::shared_ptr<Video> video() const;
  bool warping() const { return warping_.load(); }
  double loop_start() const { return loop_start_.load(); }
  void setLoop_start(double value) { loop_start_ = value; }
  double loop_end() const { return loop_end_.load(); }
  void setLoop_end(double value) { loop_end_ = value; }
  bool looping() const { return looping_.load(); }
  void setLooping(bool value) { looping_ = value; }
  bool playing() const { return playing_.load(); }
  void setPlaying(bool value) { playing_ = value; }
  double position() const;
  void setPosition(double value);
  double tempo() const { return tempo_.load(); }
  void setTempo(double value) { tempo_ = value; }
  double start_marker() const { return start_marker_.load(); }
  void setStart_marker(double value) { start_marker_ = value; }
  WarpMarkers& warpMarkers() { return warpMarkers_; }
  // The report times and the anchor (engine-clock nanoseconds as doubles), for inspection.
  double positionTime() const;
  double refPosition() const;
  double refPositionTime() const;

 private:
  struct Anchor {
    double positionTime = 0.0;
    double position = 0.0;
    double refPosition = 0.0;
    double refPositionTime = 0.0;
  };

  void sendWarning(bool warning);
  // Anchors the clock at the video's preload position (beats when warped, else seconds).
  void anchorAtPreload(const Video& video, uint64_t timeNs);

  PlaybackParent* const parent_;
  WarpMarkers warpMarkers_;
  std::atomic<bool> warping_{false};
  std::atomic<double> loop_start_{0.0};
  std::atomic<double> start_marker_{0.0};
  std::atomic<double> loop_end_{0.0};
  std::atomic<bool> looping_{false};
  std::atomic<bool> playing_{false};
  // Live's last report and the anchor are pairs: one lock keeps each pair whole for a frame.
  mutable std::mutex anchorMutex_;
  Anchor anchor_;
  std::atomic<double> tempo_{0.0};
  mutable std::mutex videoMutex_;
  std::weak_ptr<Video> video_;
};

}  // namespace tolvane
