#pragma once
// The track handler of one track device ("/device%d"): made at start-up, one per device number
// 1..64, kept for the life of the process.
//
// It keeps the track's settings, loads the clips' files into a fixed pool of 512 video slots under
// the device's 512 slot references, drives the clock of its mode, answers the device with
// "/source" replies through the router, and once per rendered frame hands the Scene a new
// DeviceState (updateForTime). Its parts, one file each:
// - HandlerMessages.cpp: the key tables; each message's words read once into a typed setter.
// - HandlerSlots.cpp: the slot model (references, pool, loads), the clip-slot and drum-rack
//   starts, the preload positions and the arrangement lists.
// - HandlerLiveSources.cpp: the live-source slot (camera, frame-sharing input, ISF source).
// - HandlerFrame.cpp: the frame builder, one function per mode.
// - the clocks beside it: ClipSlotPlayback (clip slots), DrumClock (drum rack and the frozen
//   picture), ArrangementClock (arrangement).
//
// Threads:
// - Handler Queue: handleMessageFromPipe and everything it calls, one message at a time. The
//   Scene operations it calls (registration, giving sources back) run synchronously on the
//   render queue; no lock of the handler is held while they run. A clip's file is loaded without
//   waiting: the Scene's answer comes back as Handler Queue work through the router, and the
//   track's messages wait for it (handleMessageFromPipe).
// - Render queue: updateForTime and assignSceneRefToVideoSlots. A frame never waits for a
//   message: it takes the track's settings once (TrackSettings), and short locks that
//   the message side holds only to copy or store (the slot model, the drum clock).
// - Main loop: setSyphonStreamName. Any thread: the delegate reports of the live sources.
//
// The active slot (the clip slot or drum pad that plays) has one writer, the message side: it
// decides the slot and publishes it in the settings record (TrackSettings::activeSlot), each
// decision with a count of its own. A frame reads the slot from the record it took, together with
// the mode that record belongs to, and never writes it: the arrangement and ISF-source modes show
// the slot their mode says without storing it, and a start that ends inside a frame (a pad whose
// release and freeze ran out, a clock that ran past its clip) is ended by noting that start's
// count (endedStart_, written by the frames alone). A start made meanwhile has a newer count, so a
// frame still working on an older record can neither end it nor put another slot in its place.
// A pad's release belongs to the start it released in the same way (DrumClock). activeSlotRef()
// is the record's slot, or -1 once the frames ended its start.
//
// Numbers: every number a message or a typed setter hands over is finite and limited to its
// field's range before it is stored (FieldValues.h), and a frame's record holds no position that
// a media time could not take.
//
// Objects the message side replaces (the pool, the slot references, the clip-slot clock, the
// live sources, the frozen video) are shared_ptrs read and swapped under slotsMutex_: a frame
// works on its own references, so nothing it holds is freed under it. Render-side state (the
// arrangement clock, the picture shown last, the change counters seen) belongs to the render
// queue alone; a reset only asks the next frame to drop it.
//
// Ownership: the handler owns its pool, clocks, transform, effect registry and settings; the
// Scene (HandlerScene) and the router (TrackRouter) are held weakly.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/effects/Effects.h"
#include "engine/effects/TrackTransform.h"
#include "engine/playback/ArrClip.h"
#include "engine/playback/ArrangementClock.h"
#include "engine/playback/ClipSlotPlayback.h"
#include "engine/playback/DeviceState.h"
#include "engine/playback/DrumClock.h"
#include "engine/playback/HandlerScene.h"
#include "engine/playback/PlaybackParent.h"
#include "engine/playback/TrackSettings.h"
#include "engine/playback/TrackStateSource.h"
#include "engine/playback/Video.h"
#include "engine/playback/WarpMarkers.h"
#include "engine/protocol/MessageReceiver.h"
#include "engine/sources/SourceDelegates.h"

namespace tolvane {

// The clip parameters of a "playing_slot_info" message, handed to the clip-slot clock.
struct ClipInfo {
  bool warping = false;
  double loop_start = 0.0;
  double start_marker = 0.0;
  double loop_end = 0.0;
  bool looping = false;
};

class Handler : public MessageReceiver,
                public SyphonNameReceiver,
                public PlaybackParent,
                public TrackStateSource,
                public CaptureDeviceDelegate,
                public TextureSourceSyphonInputDelegate,
                public std::enable_shared_from_this<Handler> {
 public:
  static constexpr int32_t kMaxSlotRefs = 512;
  static constexpr int32_t kVideoSlots = 512;
  // The most sends (return tracks) a track may have; larger counts are refused.
  static constexpr int32_t kMaxSendCount = 256;
  // The largest side of the ISF-source picture and of a requested capture size.
  static constexpr int64_t kMaxPictureSide = 16384;
  // The most clips one arrangement list may hold; more are dropped with a log line.
  static constexpr size_t kMaxArrClips = 16384;

  // `initWithSceneRef:` without a Scene yet: the transform, the effect registry, "unnamed
  // Handler", then reset().
  Handler();
  // Empties the pool (gives the clips' sources back to the Scene).
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // ---- set-up (before the messages start, or on the Handler Queue) ----
  void setName(std::string name);
  std::string name() const;
  void setDeviceNumber(int32_t number) { deviceNumber_ = number; }
  int32_t deviceNumber() const override { return deviceNumber_.load(); }
  // The router, the handler's way out to the devices; held weakly (the router outlives it).
  void setThisDataConnection(std::weak_ptr<TrackRouter> connection);
  // The Scene that renders the track, held weakly; the video slots load through it.
  void setSceneRef(std::weak_ptr<HandlerScene> scene);
  // The directory of frame-sharing servers for the server list; none: an empty directory.
  void setSyphonDirectory(std::shared_ptr<SyphonDirectory> directory);
  // The folder of the ISF-source pictures; by default a private folder of the user under the
  // temporary directory (see makeBlackPNG).
  void setPictureFolder(std::string folder);

  // ---- messages (Handler Queue) ----
  // While a clip's file is loading (the Scene answers from its loader, within its bound), this
  // track's later messages are held, in order, and run as soon as the load is answered, so that
  // every message sees the track as if the load had been done in place; other tracks and the
  // router go on meanwhile. At most kMaxHeldMessages are held; more are dropped with a log line.
  void handleMessageFromPipe(const Words& words) override;
  static constexpr size_t kMaxHeldMessages = 65536;
  // Loads of this track whose source has not come back yet (Handler Queue).
  int32_t loadsWaiting() const { return loadsWaiting_; }
  // Puts the reset fields back to their start values and makes a new pool (runs at creation and
  // on "free").
  void reset();

  // ---- typed settings (Handler Queue; what the messages set, each read from its words once) ----
  // A number is limited to its field's range (FieldValues.h: opacity and send levels 0..1, the
  // tempo 0..10000 bpm, beats on the timeline); one that is not finite is refused with a log line,
  // and the field keeps its value.
  void setMode(HandlerMode mode);
  void setTrackNumber(int32_t number);
  void setParentTrackNumber(int32_t number);
  void setCrossfadeSide(CrossfadeSide side);
  void setBlendMode(BlendMode mode);
  void setOpacity(double opacity);
  // Refuses (logs) a count outside 0..kMaxSendCount; a new count sets every level to 0.
  void setSendCount(int32_t count);
  // Send number 1..count; others are ignored.
  void setSend(int32_t number, double level);
  void setFreezeOnStop(bool on);
  void setPictureSize(int64_t width, int64_t height);
  void setTempo(double bpm);
  void setBeat(double songBeat, uint64_t timeNs);
  void setSongLoop(bool on);
  void setSongLoopStart(double loopStart);
  void setSongLoopLength(double loopLength);
  void setSharingOutput(bool on);
  void setSharingFlipped(bool flipped);
  void removeSharingOutput();
  void setCaptureEnabled(bool on);
  void setSharingInputEnabled(bool on);
  void setPlaying(bool playing);

  // ---- clips (Handler Queue) ----
  // Loads a file under a slot reference (1..512), or unloads it for "clear" / "none"; answers
  // "/source %d loadstatus %d %d %d %d" after a load. False when nothing could be done.
  bool addVideo(const std::string& path, int32_t slotRef, double preloadValue, bool warping,
                const std::optional<std::string>& markers);
  // The pool index of the video a slot reference holds; −1 for none.
  int32_t getVideoSlotForRef(int32_t slotRef) const;
  void playClipSlot(int32_t clipSlot, int32_t value, uint64_t timeNs, const ClipInfo& info, bool resetClock);
  void play(int32_t slotRef, double value, uint64_t timeNs);
  void playDrumRack(int32_t slotRef, double value, uint64_t timeNs);
  void positionOffsetDrumRack(int32_t slotRef, double positionMs, uint64_t timeNs);
  void setPreloadTime(double value, int32_t slotRef, bool warping, const std::optional<std::string>& markers);
  double getPreloadTime(double value, const std::string& file, bool warping, const std::optional<std::string>& markers);
  void addPreloadTime(double timeMs, CacheFrameType type, Video& video);
  void info();

  // ---- modes (Handler Queue) ----
  void initISFSource();
  // Writes an opaque mid-grey PNG of w × h into the picture folder under a new unique name;
  // returns its path, or nothing (logged) when the size is out of range or writing failed.
  std::optional<std::string> makeBlackPNG(int64_t height, int64_t width);
  void communicateSyphonServers();

  // ---- per frame (render queue) ----
  std::shared_ptr<DeviceState> updateForTime(uint64_t frameTimeNs) override;
  void assignSceneRefToVideoSlots() override;
  std::string description() const override;

  // ---- PlaybackParent, SyphonNameReceiver ----
  void sendMessageToPipe(const std::string& text) override;
  void communicatedLoadRamResult(int32_t result, int64_t size, int32_t slotIndex) override;
  void setSyphonStreamName(const std::string& name) override;
  std::string syphonStreamName() const;

  // ---- delegates of the live sources (any thread) ----
  void statusMessage(const std::string& text, int32_t status) override;
  void actualDims(int32_t width, int32_t height) override;
  void deviceList(const std::vector<std::string>& devices) override;
  void recordStatus(int32_t status, const std::string& message) override;
  void serverUpdated(const SyphonServerDescription& server, bool thisClient) override;
  void connectionStatus(bool connected) override;
  void serverRetired(const SyphonServerDescription& server, bool thisClient) override;
  void serverAnnounced(const SyphonServerDescription& server, bool thisClient) override;
  void syphonInfo(const std::string& name, const std::string& app, const std::string& uuid, bool connected) override;

  // ---- inspection (tests, the log) ----
  std::shared_ptr<const TrackSettings> settings() const { return settings_.get(); }
  HandlerMode mode() const { return settings()->mode; }
  // The clip slot or pad that plays (slot reference - 1), -1 for none (see "The active slot").
  int32_t activeSlotRef() const { return activeSlotIn(*settings()); }
  int32_t usedSlotRefs() const { return usedSlotRefs_.load(); }
  int32_t usedVideoSlots() const { return usedVideoSlots_.load(); }
  int32_t tracknr() const { return settings()->trackNumber; }
  TrackType trackType() const { return settings()->trackType; }
  double opacity() const { return settings()->opacity; }
  bool playing() const { return settings()->playing; }
  bool registered() const { return registered_.load(); }
  std::shared_ptr<Video> videoForRef(int32_t slotRef) const;
  std::shared_ptr<Video> videoSlot(int32_t index) const;
  std::shared_ptr<ClipSlotPlayback> clipSlotPlayback() const;
  std::vector<double> sends() const { return settings()->sends; }
  std::vector<ArrClip> arrClips() const;
  // A list was handed over by "done" that no frame has taken yet.
  bool arrClipsUpdated() const { return settings()->changes.arrangement != arrangementTaken_.load(); }
  size_t arrPreloadEventCount() const;
  int64_t isfWidth() const { return settings()->isfWidth; }
  int64_t isfHeight() const { return settings()->isfHeight; }
  std::string trackName() const;
  std::optional<std::string> isfPicturePath() const;
  Effects& effects() { return *effects_; }
  TrackTransform& trackTransform() { return *trackTransform_; }

 private:
  using Pool = std::vector<std::shared_ptr<Video>>;
  using SlotRefs = std::array<std::shared_ptr<Video>, kMaxSlotRefs>;
  using KeyHandler = void (Handler::*)(const Words&);
  struct Key {
    std::string_view key;
    WordCount count;
    KeyHandler handle;
  };
  static const std::vector<Key>& keyTable();
  static const std::vector<Key>& slotRefTable();

  // The slot model under slotsMutex_.
  std::shared_ptr<Video> slotRefEntry(int32_t index) const;
  void setSlotRefEntry(int32_t index, std::shared_ptr<Video> video);
  Pool pool() const;
  std::shared_ptr<Video> lastVideo() const;
  void setLastVideo(std::shared_ptr<Video> video);
  std::shared_ptr<ClipSource> captureSource() const;
  std::shared_ptr<ClipSource> syphonSource() const;
  std::shared_ptr<HandlerScene> scene() const;
  std::shared_ptr<TrackRouter> router() const;
  template <typename Change>
  void updateSettings(Change&& change) {
    settings_.update(std::forward<Change>(change));
  }

  // Message decoding (HandlerMessages.cpp): each reads its words and calls a typed operation.
  void dispatchMessage(const Words& words);
  void releaseHeldMessages();
  void handleSlotRefMessage(const Words& w);
  void onTrackTransform(const Words& w);
  void onFx(const Words& w);
  void onTextureResolution(const Words& w);
  void onPlayingPosition(const Words& w);
  void onLiveSet(const Words& w);
  void onFreezeOnStop(const Words& w);
  void onFreezeOnStopRelease(const Words& w);
  void onArr(const Words& w);
  void onNote(const Words& w);
  void onPlayingSlotInfo(const Words& w);
  void onPlayingSlotIndex(const Words& w);
  void onInfo(const Words& w);
  void onLooping(const Words& w);
  void onWarping(const Words& w);
  void onLoopStart(const Words& w);
  void onAccepted(const Words& w);
  void onLoopEnd(const Words& w);
  void onMode(const Words& w);
  void onFile(const Words& w);
  void onPreloadtime(const Words& w);
  void onTrackvolume(const Words& w);
  void onOpacity(const Words& w);
  void onSendcount(const Words& w);
  void onSend(const Words& w);
  void onTracknr(const Words& w);
  void onParent(const Words& w);
  void onCrossfadeassign(const Words& w);
  void onSyphon(const Words& w);
  void onFree(const Words& w);
  void onBlendmode(const Words& w);
  void onCaptureInfo(const Words& w);
  void onCaptureDims(const Words& w);
  void onCoreMLmode(const Words& w);
  void onCaptureDevice(const Words& w);
  void onCaptureEnable(const Words& w);
  void onCaptureFloating(const Words& w);
  void onCapturePreview(const Words& w);
  void onCaptureRecord(const Words& w);
  void onCaptureCodec(const Words& w);
  void onCaptureAudioRecorded(const Words& w);
  void onTrackname(const Words& w);
  void onSyphonEnable(const Words& w);
  void onSyphonInfo(const Words& w);
  void onRefFile(const Words& w);
  void onRefPlay(const Words& w);
  void onRefPositionoffset(const Words& w);
  void onRefPreloadposition(const Words& w);
  void onRefPreroll(const Words& w);
  void onRefPreload(const Words& w);
  void onRefEnvelope(const Words& w);
  void onRefFreezetime(const Words& w);
  void onRefEndtime(const Words& w);
  void onRefEnv2opacity(const Words& w);
  void onRefLoadram(const Words& w);
  void onRefWarpinfo(const Words& w);
  void onRefSpeed(const Words& w);
  void onRefLoopinfo(const Words& w);

  // Operations behind the messages (Handler Queue).
  void free();
  // The message side's decision about the active slot (slot reference - 1, -1 none), published
  // with the settings and counted.
  void setActiveSlot(int32_t index);
  // The active slot of a settings record: its slot, unless the frames ended that start.
  int32_t activeSlotIn(const TrackSettings& s) const {
    return endedStart_.load(std::memory_order_acquire) == s.changes.activeSlot ? -1 : s.activeSlot;
  }
  void setClipLoopStart(double beats);
  void setClipWarping(bool on);
  void setCaptureAddress(const std::string& address);
  void setCaptureSize(int32_t width, int32_t height);
  void setSharingInputAddress(const std::string& address);
  void setTrackName(const std::string& name);
  void arrStart();
  void arrClip(const Words& w);
  void arrDone();
  // Asks the frames to look for the next preload event and to anchor the clips' start times again.
  void requestBothArrangementResets();
  // Swaps the live source in held (captureDevice_ or syphonInput_) for the Scene's source of that
  // kind for the address: the old one is let go and given back to the Scene. Nothing when the
  // Scene has no such source (whatever else it made is given back).
  std::shared_ptr<ClipSource> replaceLiveSource(std::shared_ptr<ClipSource>& held, const std::string& address,
                                                TextureSourceSubType kind,
                                                const std::function<void(ClipSource&)>& letGo);
  // Makes the handler the delegate of a clip's frame-sharing source.
  void adoptSyphonSource(const std::shared_ptr<ClipSource>& source);
  // Loads a clip into a video slot (Video::beginAssign, the Scene's loadTextureSourceWithURL,
  // Video::finishAssign) and calls `loaded` with the load code on the Handler Queue: at once when
  // the Scene answers at once, else when its answer comes back through the router.
  void loadIntoVideo(const std::shared_ptr<Video>& video, const std::string& path,
                     std::function<void(int32_t code)> loaded);
  void finishLoad(const std::shared_ptr<Video>& video, const std::shared_ptr<ClipSource>& source,
                  const std::function<void(int32_t code)>& loaded);

  // The frame builder (HandlerFrame.cpp, render queue). Frame is one frame's working set.
  struct Frame;
  // The record of one frame (updateForTime without the memory of the picture shown last).
  std::shared_ptr<DeviceState> makeStateForTime(Frame& frame);
  void takeChanges(Frame& frame);
  void frameForLiveSource(Frame& frame);
  void frameForReturnOrGroup(Frame& frame);
  void frameWithoutClip(Frame& frame);
  bool showFrozen(Frame& frame);
  void frameForClip(Frame& frame, const std::shared_ptr<Video>& video, const ArrClip* clip, double beat);
  // A start whose first frame cannot be shown yet (not due, or its picture not decoded): fills
  // the record with the picture shown before, or leaves it without one; true then. False when
  // the start's first frame can be shown in this frame.
  bool holdForStart(const std::shared_ptr<Video>& video, const Frame& frame);
  bool startFrameShown(uint64_t t) const;

  // ---- the settings (one record, see TrackSettings.h) ----
  TrackSettingsStore settings_;
  std::atomic<int32_t> deviceNumber_{0};
  std::atomic<bool> registered_{false};

  // ---- the slot model, shared by both sides ----
  std::atomic<int32_t> usedSlotRefs_{0};
  std::atomic<int32_t> usedVideoSlots_{0};
  mutable std::mutex slotsMutex_;
  Pool videoSlotArray_;
  SlotRefs slotRefs_;
  std::shared_ptr<ClipSlotPlayback> clipSlotPlayback_;
  std::shared_ptr<Video> lastVideo_;
  std::shared_ptr<ClipSource> captureDevice_;
  std::shared_ptr<ClipSource> syphonInput_;
  DrumClock drumClock_;

  // ---- names, links and the chosen frame-sharing server (short lock, any thread) ----
  mutable std::mutex namesMutex_;
  std::string name_ = "unnamed Handler";
  std::weak_ptr<TrackRouter> connection_;
  std::weak_ptr<HandlerScene> sceneRef_;
  std::shared_ptr<SyphonDirectory> syphonDirectory_;
  std::string pictureFolder_;
  bool syphonInConnected_ = false;
  std::optional<std::string> syphonInId_;
  std::optional<std::string> syphonInAppName_;
  std::optional<std::string> syphonInName_;
  std::string trackName_;
  std::optional<std::string> isfPicturePath_;

  // ---- Handler Queue only ----
  // Loads whose source has not come back yet, and the messages that came meanwhile: they wait,
  // in order, until every load is answered (see handleMessageFromPipe).
  int32_t loadsWaiting_ = 0;
  std::deque<Words> heldMessages_;
  bool releasingHeldMessages_ = false;
  bool heldOverflowLogged_ = false;
  std::shared_ptr<TrackTransform> trackTransform_;
  std::unique_ptr<Effects> effects_;
  std::unique_ptr<WarpMarkers> preloadWarpMarkers_;
  std::vector<ArrClip> ArrClipsNew_;
  // Videos bound by clip messages since the last "done", so that "done" can recount them.
  std::vector<std::shared_ptr<Video>> arrTouched_;
  std::string captureInfo_;
  std::string syphonInInfo_;
  bool capturePreviewEnable_ = false;
  bool capturePreviewFloat_ = false;

  // ---- render queue only ----
  // The settings record the frames took last (TrackSettingsStore::getForFrame).
  TrackSettingsStore::FrameReader frameSettings_;
  // The change counters of the settings record the last frame took (TrackSettings::Changes).
  TrackSettings::Changes seen_;
  bool seenAny_ = false;
  // The arrangement list a frame took last, for arrClipsUpdated (read from any thread).
  std::atomic<uint32_t> arrangementTaken_{0};
  // The start (TrackSettings::changes.activeSlot) that a frame saw end; written by the frames
  // only, read by activeSlotIn on both sides. Count 0 is the record's first, which names no slot.
  std::atomic<uint32_t> endedStart_{0};
  ArrangementClock arrangementClock_;
  bool wasActive_ = false;  // the last record was active
  // The picture the last record showed (not a held one): a start that cannot show its first
  // frame yet keeps it on screen, moving on at the clip's pace when it was a playing clip.
  struct ShownPicture {
    std::weak_ptr<TextureSource> source;
    double positionMs = 0.0;
    uint64_t timeNs = 0;
    bool advancing = false;
  };
  ShownPicture lastShown_;
  bool holding_ = false;  // this frame's record is a held one
  std::weak_ptr<Video> heldVideo_;  // the video whose start is held, since heldSinceNs_
  uint64_t heldSinceNs_ = 0;
  // After a start's first frame: the time that frame was made for, until the output has shown a
  // frame made for that time or later (until then every frame repeats the start position, so a
  // frame the display passes over cannot take the start position's place); 0 otherwise.
  uint64_t startFrameTimeNs_ = 0;
  double startPositionMs_ = 0.0;
  std::weak_ptr<Video> startVideo_;
};

}  // namespace tolvane
