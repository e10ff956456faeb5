#pragma once
// One track's settings as its messages last left them: everything a frame needs to know of the
// track besides its clips and clocks.
//
// A published record never changes. The message side (Handler Queue; the main loop for the
// sharing name) copies the record of the moment, changes the copy and publishes it whole
// (TrackSettingsStore::update); a frame takes the record of the moment once (one pointer copy)
// and works on it alone, so a frame never sees half of a message's change and never waits for one.
//
// What happens rather than holds (a track number changed, an arrangement list handed over, a
// reset) is a counter in `changes`: a frame reports the change when a counter differs from the
// value it saw last, so each change reaches exactly one frame's record.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/playback/ArrClip.h"
#include "engine/protocol/TrackCodes.h"

namespace tolvane {

// What drives a track's picture (the "mode" word). Other numbers are kept as they came: such a
// track shows its active slot's first frame, as the devices never send one.
enum class HandlerMode : int32_t {
  kDrumRack = 0,
  kClipSlots = 1,
  kCaptureDevice = 2,
  kSyphonInput = 3,
  kISFSource = 4,
  kArrangement = 5,
  kReturnTrack = 6,
  kGroupTrack = 7,
};

// The host's song clock as the last "live_set" messages gave it.
struct SongClock {
  double lastBeat = 0.0;        // the song position (beats) of the last beat message
  uint64_t lastBeatTimeNs = 0;  // its time tag
  double beatMs = 500.0;        // one beat at the song's tempo
  bool looping = false;         // the song loop is on
  double loopStart = 0.0;       // beats
  double loopLength = 100.0;    // beats

  double loopEnd() const { return loopStart + loopLength; }
  bool insideLoop(double beat) const { return beat >= loopStart && beat < loopEnd(); }
  // False for an event beyond the loop's end while the song still loops before it.
  bool isTimeValidWithLoop(double event, double current) const {
    return !looping || current > loopEnd() || event <= loopEnd();
  }
  // The event lies at most range beats ahead of current, counting a wrap of the song loop.
  bool isTimeCloseEnough(double event, double current, double range) const {
    if (!isTimeValidWithLoop(event, current)) return false;
    const double ahead = event - current;
    if (ahead > 0 && ahead <= range) return true;
    if (looping && current >= loopStart && event >= loopStart && current < loopEnd()) {
      const double wrapped = ahead + loopLength;
      return wrapped > 0 && wrapped <= range;
    }
    return false;
  }
};

// An arrangement list as a "done" message handed it over: the clips, and the preload events of
// the videos several clips start at different places in.
struct ArrangementList {
  std::vector<ArrClip> clips;
  std::optional<std::vector<ArrPreloadEvent>> preloadEvents;
};

struct TrackSettings {
  HandlerMode mode = HandlerMode::kClipSlots;
  bool playing = false;                  // the host's transport
  int32_t trackNumber = -2;              // -2 never numbered, -1 freed; returns from 100000
  TrackType trackType = TrackType::kNormal;
  int32_t parentTrackNumber = 0;         // the parent group's number + 1; 0 none
  CrossfadeSide crossfadeSide = CrossfadeSide::kA;
  BlendMode blendMode = BlendMode::kNormal;
  double opacity = 0.0;
  std::vector<double> sends;             // entry i: level towards return track 100001 + i
  bool freezeOnStop = false;
  bool captureEnabled = false;
  bool sharingInputEnabled = false;
  int64_t isfWidth = 640;                // the ISF-source picture
  int64_t isfHeight = 360;
  SongClock song;
  // The track's own frame-sharing output.
  bool sharingOutput = false;
  std::optional<std::string> sharingName;
  bool sharingFlipped = false;
  // The arrangement list in force; none before the first "done" and after a reset.
  std::shared_ptr<const ArrangementList> arrangement;
  // The clip slot or drum pad that plays, as slot reference - 1 (-1 none; the ISF-source picture
  // is slot reference 1). Only the messages decide it (a start, a stop, a cleared slot, a reset),
  // and each decision counts in changes.activeSlot; a frame never writes it, it can only end the
  // start it played, by that start's count (Handler.h, "The active slot").
  int32_t activeSlot = -1;

  struct Changes {
    uint32_t reset = 0;             // reset() ran: the render side drops what it learned
    uint32_t crossfadeSide = 0;
    uint32_t trackNumber = 0;
    uint32_t parent = 0;
    uint32_t trackType = 0;         // the mode changed (return and group tracks report it)
    uint32_t sharingName = 0;
    uint32_t sharingDeleted = 0;
    uint32_t arrangement = 0;       // a new list in `arrangement`
    uint32_t arrangementReset = 0;  // the song jumped: anchor the clips and find the next preload again
    uint32_t captureReplaced = 0;   // the camera source was swapped
    uint32_t sharingInputReplaced = 0;
    uint32_t activeSlot = 0;        // a decision about the active slot (the same slot started again too)
  } changes;
};

// The published record and the way to change it. Writers are put in order by a lock of their
// own and hold the record's pointer lock only to swap the pointer. A frame reads through
// getForFrame, which never waits: while a writer swaps, it keeps the record it took last and
// takes the new one at the next frame.
//
// Records are made and freed on the writer's side: a frame that lets go of a record leaves it in
// the store, and the next writer frees it. Freeing on the render queue what the message thread
// allocated would make both threads fight over the message thread's allocator lock (a frame of
// 64 tracks took five times as long while messages poured in).
class TrackSettingsStore {
 public:
  // What one reader (the render queue) took last.
  struct FrameReader {
    std::shared_ptr<const TrackSettings> taken;
    uint64_t version = 0;
  };

  TrackSettingsStore() : current_(std::make_shared<const TrackSettings>()) {}
  TrackSettingsStore(const TrackSettingsStore&) = delete;
  TrackSettingsStore& operator=(const TrackSettingsStore&) = delete;

  // The record of the moment (any thread; may wait for a writer's swap).
  std::shared_ptr<const TrackSettings> get() const {
    std::lock_guard lock(pointerMutex_);
    return current_;
  }

  // The record of the moment for a frame, without waiting: the reader's last record when nothing
  // was published since, or when a writer holds the pointer right now.
  const std::shared_ptr<const TrackSettings>& getForFrame(FrameReader& reader) const {
    const uint64_t published = version_.load(std::memory_order_acquire);
    if (reader.taken && published == reader.version) return reader.taken;
    std::unique_lock lock(pointerMutex_, std::defer_lock);
    if (!reader.taken) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return reader.taken;
    }
    retire(std::move(reader.taken));
    reader.taken = current_;
    reader.version = version_.load(std::memory_order_relaxed);
    return reader.taken;
  }

  // Applies change to a copy of the record and publishes the copy. Changes from several threads
  // are applied one after another, each to the record the one before published.
  template <typename Change>
  void update(Change&& change) {
    std::lock_guard lock(writeMutex_);
    // Only writers replace the pointer, and they hold writeMutex_: it is read here without the
    // pointer's lock.
    auto next = std::make_shared<TrackSettings>(*current_);
    std::forward<Change>(change)(*next);
    std::shared_ptr<const TrackSettings> old;
    Retired retired;
    {
      std::lock_guard pointerLock(pointerMutex_);
      old = std::exchange(current_, std::move(next));
      retired = std::exchange(retired_, {});
      version_.fetch_add(1, std::memory_order_release);
    }
    // The old record and those the frames let go of are freed here, outside the pointer's lock
    // (the old one only when no frame holds it: that frame hands it back later).
  }

 private:
  // A frame takes a new record only after a write, and every write empties these slots, so one
  // is in use at a time; the others are spare. Should all be full, the frame frees the record.
  using Retired = std::array<std::shared_ptr<const TrackSettings>, 4>;

  // Called with pointerMutex_ held.
  void retire(std::shared_ptr<const TrackSettings> record) const {
    if (!record) return;
    for (auto& slot : retired_) {
      if (!slot) {
        slot = std::move(record);
        return;
      }
    }
  }

  std::mutex writeMutex_;
  mutable std::mutex pointerMutex_;
  std::shared_ptr<const TrackSettings> current_;
  mutable Retired retired_;  // records the frames let go of, guarded by pointerMutex_
  std::atomic<uint64_t> version_{0};
};

}  // namespace tolvane
