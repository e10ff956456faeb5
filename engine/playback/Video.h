#pragma once
// One video slot of a track handler: the clip loaded by a "file" message (its path, the texture
// source the Scene made for it, where it starts in the file and how it is to be played), plus the
// clock a drum-rack track uses: a note starts the clip at a position and a time, the clock counts
// milliseconds at an adjustable speed (speed changes may be queued for given times), may loop a
// region of the file, may be warped by a list of warp points, and shapes the track's opacity with
// an attack / decay / sustain / release envelope.
//
// Units: times are nanoseconds of the engine clock (clock::nowNs) as unsigned 64-bit integers;
// positions are milliseconds in the clip's file as doubles. A time argument of 0 given to a clock
// operation means the current clock time; a stored note time of 0 means that no note plays.
//
// Threads: the handler's messages call the slot on the "Handler Queue"; the per-frame operation
// calls getPositionForTime, getOpacity, applyLoop, warpDrumPositionLocked and the getters on the
// render queue; handleLoadramNotification runs on the thread that posts the notification.
// The drum clock (note, anchor, speed), the envelope and the loop settings are one PlayState kept
// whole under a small lock that is held only to copy or store it, so a frame never combines a new
// value with an old one (a new anchor time with the old anchor position, say): each per-frame
// operation reads its values from one copy, and playState() hands out the whole copy. The other
// scalar fields are single atomic values. drumWarpInfoLock
// guards the drum warp points; speedAutomationLock guards the queued speed changes. The render
// queue only tries speedAutomationLock and never waits for it; it waits for drumWarpInfoLock,
// which the message side holds only to replace the list. Lock order: drumWarpInfoLock, then
// speedAutomationLock, then the PlayState lock.
//
// Ownership: the handler owns its 512 slots (shared_ptr; arrangement clips share them); the Scene
// owns the texture source, the slot holds it weakly. The parent handler outlives its slots.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/MessageWords.h"
#include "engine/platform/MediaTime.h"
#include "engine/playback/PlaybackParent.h"
#include "engine/playback/SceneSources.h"

namespace tolvane {

class Video {
 public:
  static constexpr uint64_t kNoNoteYet = std::numeric_limits<uint64_t>::max();

  // One queued speed change: from timeNs on the drum clock runs at speed.
  struct SpeedChange {
    double speed = 1.0;
    uint64_t timeNs = 0;
    bool operator==(const SpeedChange&) const = default;
  };

  // What a frame reads of the slot, as one consistent copy: the drum clock (the note, and the
  // anchor the clock counts from at its speed), the envelope and the loop.
  struct PlayState {
    uint64_t time = kNoNoteYet;     // the note's time; 0: no note plays
    double position = 0.0;          // the note's start position, ms
    uint64_t referenceTime = 0;     // the anchor: at referenceTime the clock stood at
    double referencePosition = 0.0; // referencePosition (ms) and ran at speed
    double speed = 1.0;
    bool env2Opacity = true;
    double envAttack = 2.4;
    double envDecay = 0.0;
    double envSustain = 1.0;
    double envRelease = 7.9;
    bool loopEnable = false;
    double loopStart = 0.0;
    double loopLength = 0.0;
  };

  // A slot with its start values and no texture source (`initWithSlot:andHandler:`).
  Video(int32_t slot, PlaybackParent* parentHandler);
  ~Video();
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  // ---- loading (Handler Queue) ----

  // Empties the slot: gives its texture source back to the Scene and resets the clip's fields.
  void clear();
  // A path ending in "_capture.aif" or "_split.aif" names a recording whose picture is the ".mov"
  // of the same name: returns that path and sets separateAVFiles. Any other path is returned as is.
  std::string fileNameProcessing(const std::string& path);
  // Loads a clip: asks the Scene for a source for the file (seeking to preloadPosition) and
  // returns the load code for the "loadstatus" reply: 0 picture with sound (or a separate-AV
  // recording), 1 sound only, 2 nothing playable, 3 failure (no source: the slot keeps its old
  // one), 4 picture without sound, 5 image too large, 6 file unreachable.
  int32_t assign(const std::string& path);
  // assign() in two halves, for a load whose source comes later (SceneSources::
  // loadTextureSourceWithURL): beginAssign() sets the fields of a loaded slot and returns the file
  // to ask the Scene for and where to start in it; finishAssign() takes the Scene's answer (an
  // empty one keeps the slot's old source) and returns the load code. Both on the Handler Queue.
  struct LoadRequest {
    std::string file;
    MediaTime seekTo;
  };
  LoadRequest beginAssign(const std::string& path);
  int32_t finishAssign(const std::shared_ptr<ClipSource>& source);
  // Load code for a source's `LoadStatus` (see assign). Statuses without a name map by number.
  static int32_t loadCodeForStatus(LoadStatus loadStatus, bool separateAudioVideoFiles);
  bool checkAlpha() const;
  bool checkHap() const;

  // ---- drum clock ----

  // Starts a drum note at positionMs and timeNs (0: now). True when the time differs from the
  // current note's (a new note: queued speed changes are settled and the clock re-anchored).
  bool setStart(double positionMs, uint64_t timeNs);
  // The drum clock's position at timeNs (0: now); −1.0 when no note plays. Render queue; applies
  // the queued speed changes that are due when speedAutomationLock is free, never waits for it.
  // A time before the clock's anchor gives the anchor's position (time does not run backwards).
  double getPositionForTime(uint64_t timeNs);
  // The envelope factor at timeNs (0: now). releaseStopNs ≠ 0 means released: a linear fade from
  // the last envelope value at releaseStartNs to 0 at releaseStopNs. Render queue.
  double getOpacity(uint64_t timeNs, uint64_t releaseStartNs, uint64_t releaseStopNs);
  // Wraps a clock position into loopStart … loopStart + loopLength. A loop without a positive
  // length does not loop. Render queue.
  double applyLoop(double positionMs);
  // Applies the last queued speed change and drops the queue.
  void stopPlaying();
  // A speed change for a given time ("speed" message with a time): queued under the lock.
  void queueSpeedChange(double speed, uint64_t timeNs);
  // Moves the drum clock's anchor ("positionoffset"), under speedAutomationLock; 0 means now.
  void setReference(double positionMs, uint64_t timeNs);

  // ---- drum warp points ----

  // A "warpinfo" message: word 3 mode, word 4 position (ms), words 5–6 time tag, words 7… the
  // pairs u0 f0 u1 f1 … (unwarped clock ms → file ms). False (and one log line) for a message
  // with fewer than 9 words or an even count; the slot keeps its points then.
  bool fillWarpInfo(const Words& words);
  void warpInfoClear();
  // Maps a clock position to a file position through the warp points; −1.0 outside them.
  // The caller holds drumWarpInfoLock.
  double warpDrumPosition(double positionMs) const;
  // The offset that makes warpDrumPosition of a note's start position return that position;
  // 0.0 (and "warpdrumstart range issue" in the log) outside the points. Caller holds the lock.
  double warpDrumStart(double positionMs) const;
  // warpDrumPosition under the lock; a slot without warp points returns the position unchanged.
  double warpDrumPositionLocked(double positionMs) const;
  // At a new note: when the slot has warp points, sets drumWarpStartOffset for the note's start
  // position under the lock.
  void updateDrumWarpStartOffset(double positionMs);
  bool hasDrumWarpInfo() const { return drumWarpCount_.load() > 0; }

  // ---- pre-roll, frame pinning, load to memory ----

  // preRollTime = preloadPosition − preRollValue, but not before fileRegionStart.
  void calculatePrerollTime();
  // Passed to the texture source; false without one.
  bool cacheFrameType(CacheFrameType type, const MediaTime& time);
  bool cacheTimeRangeStartingAt(const MediaTime& start, const MediaTime& end);
  // Observes the load-to-memory results of that source (the slot's current source).
  void addLoadramNotificationObserver(const std::shared_ptr<ClipSource>& source);
  void removeLoadramNotificationObserver(const std::shared_ptr<ClipSource>& source);
  // While loadram is set, reports the result (success, size) to the handler.
  void handleLoadramNotification(const LoadramResult& result);
  // Replaces the description whose element 1 equals d's element 1, else appends d. A description
  // without an element 1 is dropped.
  void addPreloadDescription(std::vector<double> description);

  // ---- helpers ----

  // (a − b) in milliseconds, signed: a before b gives a negative difference.
  static double timestampDiffMS(uint64_t a, uint64_t b);

  // ---- accessors (plain stores unless said otherwise) ----

  // The one copy of the clock, envelope and loop a frame reads. Any thread; never waits longer
  // than another thread's copy or store.
  PlayState playState() const;

  std::string filename() const;
  void setFilename(std::string filename);
  std::optional<std::string> warpmarkers() const;
  void setWarpmarkers(std::optional<std::string> markers);
  std::shared_ptr<ClipSource> TextureSourceRef() const;
  void setTextureSourceRef(const std::shared_ptr<ClipSource>& source);
  // The drawable of the clip's source, for the track state record.
  std::weak_ptr<TextureSource> textureSource() const;
  std::shared_ptr<SceneSources> sceneRef() const;
  void setSceneRef(std::weak_ptr<SceneSources> scene);
  PlaybackParent* parentHandler() const { return parentHandler_; }

  // Copies / replaces the lists; each takes its own lock.
  std::vector<double> drumWarpInfo() const;
  void setDrumWarpInfo(std::vector<double> pairs);
  std::vector<SpeedChange> speedAutomation() const;
  std::vector<std::vector<double>> preloadPositionDescriptions() const;
  std::mutex& drumWarpInfoLock() const { return drumWarpInfoLock_; }
  std::mutex& speedAutomationLock() const { return speedAutomationLock_; }

#define TOLVANE_VIDEO_FIELD(Type, getter, setter, member) \
  Type getter() const { return member.load(); }          \
  void setter(Type value) { member.store(value); }
  TOLVANE_VIDEO_FIELD(double, lastOpacityValue, setLastOpacityValue, lastOpacityValue_)
  TOLVANE_VIDEO_FIELD(double, drumWarpStartOffset, setDrumWarpStartOffset, drumWarpStartOffset_)
  TOLVANE_VIDEO_FIELD(double, internalLoopOffset, setInternalLoopOffset, internalLoopOffset_)
  TOLVANE_VIDEO_FIELD(bool, separateAVFiles, setSeparateAVFiles, separateAudioVideoFiles_)
  TOLVANE_VIDEO_FIELD(uint64_t, startTimeArrangementClip, setStartTimeArrangementClip, startTimeArrangementClip_)
  TOLVANE_VIDEO_FIELD(bool, didJustStart, setDidJustStart, didJustStart_)
  // When the start that set didJustStart is due (engine clock, ns; 0: at once). Stored before
  // didJustStart is set, so a frame that sees the flag sees its time.
  TOLVANE_VIDEO_FIELD(uint64_t, startDueTime, setStartDueTime, startDueTime_)
  TOLVANE_VIDEO_FIELD(bool, loadram, setLoadram, loadram_)
  TOLVANE_VIDEO_FIELD(bool, ArrMultipleStarts, setArrMultipleStarts, ArrMultipleStarts_)
  TOLVANE_VIDEO_FIELD(int32_t, loadFlag, setLoadFlag, loadFlag_)
  TOLVANE_VIDEO_FIELD(int32_t, memberCount, setMemberCount, memberCount_)
  TOLVANE_VIDEO_FIELD(int32_t, slot, setSlot, slot_)
  TOLVANE_VIDEO_FIELD(int32_t, slotref, setSlotref, slotref_)
  TOLVANE_VIDEO_FIELD(int32_t, ArrUseCount, setArrUseCount, ArrUseCount_)
  TOLVANE_VIDEO_FIELD(double, preloadPosition, setPreloadPosition, preloadPosition_)
  TOLVANE_VIDEO_FIELD(double, preloadValue, setPreloadValue, preloadValue_)
  TOLVANE_VIDEO_FIELD(double, endTime, setEndTime, endTime_)
  TOLVANE_VIDEO_FIELD(double, preRollTime, setPreRollTime, preRollTime_)
  TOLVANE_VIDEO_FIELD(double, preRollValue, setPreRollValue, preRollValue_)
  TOLVANE_VIDEO_FIELD(double, fileRegionStart, setFileRegionStart, fileRegionStart_)
  TOLVANE_VIDEO_FIELD(double, lastposition, setLastposition, lastposition_)
  TOLVANE_VIDEO_FIELD(double, freezetime, setFreezetime, freezetime_)
#undef TOLVANE_VIDEO_FIELD
#define TOLVANE_VIDEO_STATE(Type, getter, setter, member)  \
  Type getter() const { return playState().member; }      \
  void setter(Type value) {                                 \
    std::lock_guard lock(playStateMutex_);                  \
    playState_.member = value;                              \
  }
  TOLVANE_VIDEO_STATE(double, position, setPosition, position)
  TOLVANE_VIDEO_STATE(uint64_t, time, setTime, time)
  TOLVANE_VIDEO_STATE(double, speed, setSpeed, speed)
  TOLVANE_VIDEO_STATE(double, referencePosition, setReferencePosition, referencePosition)
  TOLVANE_VIDEO_STATE(uint64_t, referenceTime, setReferenceTime, referenceTime)
  TOLVANE_VIDEO_STATE(bool, env2Opacity, setEnv2Opacity, env2Opacity)
  TOLVANE_VIDEO_STATE(bool, loopEnable, setLoopEnable, loopEnable)
  TOLVANE_VIDEO_STATE(double, envAttack, setEnvAttack, envAttack)
  TOLVANE_VIDEO_STATE(double, envDecay, setEnvDecay, envDecay)
  TOLVANE_VIDEO_STATE(double, envSustain, setEnvSustain, envSustain)
  TOLVANE_VIDEO_STATE(double, envRelease, setEnvRelease, envRelease)
  TOLVANE_VIDEO_STATE(double, loopStart, setLoopStart, loopStart)
  TOLVANE_VIDEO_STATE(double, loopLength, setLoopLength, loopLength)
#undef TOLVANE_VIDEO_STATE

 private:
  // Gives the current source back to the Scene (stops observing it first). Handler Queue.
  void releaseSource();
  // Applies the last queued change and empties the queue; caller holds speedAutomationLock, and
  // the change goes into s (the caller stores it).
  void settleSpeedAutomationLocked(PlayState& s);
  void storePlayState(const PlayState& s);

  mutable std::mutex playStateMutex_;  // held only to copy or store playState_
  PlayState playState_;
  std::atomic<double> lastOpacityValue_{0.0};
  std::vector<double> drumWarpInfo_;  // guarded by drumWarpInfoLock_
  std::atomic<size_t> drumWarpCount_{0};
  std::atomic<double> drumWarpStartOffset_{0.0};
  mutable std::mutex drumWarpInfoLock_;
  std::atomic<double> internalLoopOffset_{0.0};
  std::atomic<bool> separateAudioVideoFiles_{false};
  std::atomic<uint64_t> startTimeArrangementClip_{0};
  std::atomic<bool> didJustStart_{false};
  std::atomic<uint64_t> startDueTime_{0};
  std::atomic<bool> loadram_{false};
  std::atomic<bool> ArrMultipleStarts_{false};
  std::atomic<int32_t> loadFlag_{0};
  std::atomic<int32_t> memberCount_{0};
  std::atomic<int32_t> slot_;
  std::atomic<int32_t> slotref_{-1};
  std::atomic<int32_t> ArrUseCount_{-1};
  std::atomic<double> preloadPosition_{0.0};
  std::atomic<double> preloadValue_{0.0};
  std::atomic<double> endTime_{-1.0};
  std::atomic<double> preRollTime_{0.0};
  std::atomic<double> preRollValue_{0.0};
  std::atomic<double> fileRegionStart_{0.0};
  std::vector<SpeedChange> speedAutomation_;  // guarded by speedAutomationLock_
  mutable std::mutex speedAutomationLock_;
  PlaybackParent* const parentHandler_;
  std::atomic<double> lastposition_{0.0};
  std::atomic<double> freezetime_{0.0};

  // The strings, the source and the Scene; any thread may read them, so a short lock guards them.
  mutable std::mutex refsMutex_;
  std::string filename_;
  std::optional<std::string> warpmarkers_;
  std::weak_ptr<ClipSource> TextureSourceRef_;
  std::weak_ptr<SceneSources> sceneRef_;
  std::vector<std::vector<double>> preloadPositionDescriptions_;
  // The source whose load-to-memory results the slot observes, and the observer's token.
  std::weak_ptr<ClipSource> observedSource_;
  int loadramToken_ = 0;
};

}  // namespace tolvane
