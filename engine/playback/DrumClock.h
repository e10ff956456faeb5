#pragma once
// The drum-rack clock of a track and the frozen picture of every mode: where a pad's clip stands
// in a frame (its envelope, its loop, its warp, its end), and the release and freeze that follow
// a pad's note-off.
//
// The state is one FreezeState, read and written whole under the clock's lock: a frame holds the
// lock for the whole of its record (DrumClock::Frame), so a note-off arriving meanwhile lands
// before or after that frame, never inside it. The message side (Handler Queue) takes the lock
// only to set a release. A release names the start it released (the count of the track's active
// slot decisions, TrackSettings): a frame of a later start drops it, so a new note, or a clip slot
// started after a mode change, never meets the release of an earlier pad.

#include <cstdint>
#include <limits>
#include <mutex>

namespace tolvane {

class Video;

// The release and freeze of the last note-off, and the position the frozen picture shows.
struct FreezeState {
  uint64_t releaseStartTime = 0;
  uint64_t releaseStopTime = 0;
  uint64_t freezeStopTime = 0;
  double currentFreezePosition = -1.0;  // -1: no frozen position yet
  uint32_t releasedStart = 0;           // the start the release belongs to (see above)
  bool earlyFreeze = false;             // the clip reached its end time and holds a position
  bool normalFreeze = false;            // between the release's end and the freeze's end

  // A pad starts: no release, no freeze, no frozen position.
  void clearRelease() {
    releaseStopTime = 0;
    freezeStopTime = 0;
    currentFreezePosition = -1.0;
  }
};

class DrumClock {
 public:
  // A freeze time of this many ms holds the frozen picture until the next note.
  static constexpr double kHoldFreezeMs = 1000.0;
  static constexpr uint64_t kHoldUntilNextNote = std::numeric_limits<uint64_t>::max();

  // The state, locked for as long as this lives.
  class Locked {
   public:
    explicit Locked(DrumClock& clock) : lock_(clock.mutex_), state_(clock.state_) {}
    FreezeState& operator*() { return state_; }
    FreezeState* operator->() { return &state_; }

   private:
    std::unique_lock<std::mutex> lock_;
    FreezeState& state_;
  };
  Locked lock() { return Locked(*this); }

  // Back to no release and no freeze (a track reset).
  void reset();
  // A note-off of the playing pad (of start `start`) at nowNs: the release runs for releaseMs,
  // then the picture freezes for freezeMs (kHoldFreezeMs: until the next note). Durations beyond
  // the clock's range end at its end.
  void release(uint64_t nowNs, double releaseMs, double freezeMs, uint32_t start);

  // Where the pad's clip v stands in the frame at t (ms of its file; -1: the clip has ended and
  // the track goes dark), with f locked; *opacity is multiplied by the envelope.
  static double position(Video& v, uint64_t t, FreezeState& f, float* opacity);

 private:
  std::mutex mutex_;
  FreezeState state_;
};

}  // namespace tolvane
