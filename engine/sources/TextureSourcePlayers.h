#pragma once
// TextureSourcePlayers: the base of every texture source that can stand in a track's video slot.
// For the movie players it provides what they share: the per-file sample index (FrameCache), the
// pinning of frames ahead of time (start and pre-roll collections, loop markers, the playhead),
// the release of frames nobody holds, load-to-memory ("loadram") with its notification, the bind
// statistics that steer the playhead decoding, the coalescing of playhead requests and the
// decoding ahead of the playhead.
//
// Look-ahead: while the playhead moves forward, the playhead queue (the subclass's generator
// queue) decodes and holds the kLookAheadFrames frames after the playhead's, so a bind finds each
// frame in memory when it is due and decoding overlaps the render queue's uploads. They are let
// go as soon as the playhead reaches them or jumps elsewhere (a playing 1080p movie source thus
// holds four more RGBA pictures, 32 MiB; a Hap source four compressed samples). A clip starts without a held frame
// because pinning a start collection also warms the playhead decoder: once the three frames are
// pinned, the playhead queue decodes the frames after them as the look-ahead of a playhead
// standing on the collection's first frame (unless a playhead request is already waiting), so
// the decoder is past its start-up latency and positioned before the clip starts.
//
// What a movie player subclass provides: a preload queue (setPreloadQueue) in its constructor; the
// frame cache (setCache) while it loads its file, before any request queued on the preload queue
// runs; assingNewDataToCachedFrame() (decode one record with one of its two decoders: player 0
// serves the playhead, player 1 everything pinned ahead of time and load-to-memory);
// getCPUDataSizeForBuffer(); releaseLoadramBuffers(); updateForTime() (which calls
// requestPlayhead()); bindTextureForTime(), counting one BindStatus per call (countBind()).
// Subclasses must call stopQueues() first thing in their destructor, so that no queued work runs
// against a half-destroyed object.
//
// Threads: cacheFrameType() and cacheTimeRangeStartingAt() may be called from any thread; they
// only queue work on the preload queue (the latter posts the still-loading notification on the
// caller's thread). The pinning, fills and unloads run on the preload queue, the playhead on the
// subclass's generator queue; binds, freeUnusedData(), freeCPUResources() and the start frame's
// preparation (startFrameToPrepare(), prepareStartFrame()) on the render queue.
// Record counts, flags and pictures change under the frame cache's lock (FrameCache.h).
//
// Load-to-memory notification: a LoadramNotice ("kTextureSourceLoadramNotification"), posted
// synchronously through NotificationCenter::shared(); its four forms are the notice's kinds.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/MediaTime.h"
#include "engine/platform/SerialQueue.h"
#include "engine/protocol/TrackCodes.h"
#include "engine/render/TextureSource.h"
#include "engine/sources/FrameCache.h"

namespace tolvane {

// How a bind found its frame (index into the bind statistics).
enum class BindStatus : int32_t {
  kInRAMNotBound = 0,  // the frame for the time was in memory, but no valid texture was bound
  kBound = 1,          // the frame for the time was bound
  kNotInRAM = 2,       // neither the frame for the time nor its neighbours were in memory
  kNextUsed = 3,       // the next frame was used in place of the frame for the time
  kPreviousUsed = 4,   // the previous frame was used in place of the frame for the time
};
inline constexpr size_t kBindStatusCount = 5;

enum class FrameCollectionKind { kStart, kPreroll };

class TextureSourcePlayers;

// The load-to-memory notice ("kTextureSourceLoadramNotification") in its four forms.
struct LoadramNotice {
  static constexpr const char* kName = "kTextureSourceLoadramNotification";
  enum class Kind {
    kStillLoading,  // refused: a fill is still running
    kLoaded,        // a fill ended: start, end, sizeBytes, id and subType are set
    kUnloaded,      // the held range was given up: id and subType are set
    kFileError,     // the fill failed (also: a request over the memory limit)
  };
  // The posting source, for observers that want one source's notices.
  const TextureSourcePlayers* object = nullptr;
  Kind kind = Kind::kFileError;
  MediaTime start;
  MediaTime end;
  uint64_t sizeBytes = 0;
  std::string id;  // the source's address in "%p" form
  TextureSourceSubType subType = TextureSourceSubType::kBase;

  // The notice's "success" flag: loaded or unloaded.
  bool success() const { return kind == Kind::kLoaded || kind == Kind::kUnloaded; }
};

// Settings key: the most memory, in megabytes, that load-to-memory of one source may hold.
inline constexpr const char* kLoadramLimitSettingKey = "loadramMemoryLimitMB";
inline constexpr uint64_t kDefaultLoadramLimitBytes = 4ull << 30;

class TextureSourcePlayers : public TextureSource {
 public:
  static constexpr int32_t kPlayheadPlayer = 0;
  static constexpr int32_t kPreloadPlayer = 1;
  // Work items the preload queue holds at most; a request beyond is dropped with a log line.
  static constexpr size_t kPreloadQueueCapacity = 256;

  TextureSourcePlayers();
  ~TextureSourcePlayers() override;

  // No caller in the engine: answers false.
  virtual bool bindTextureForTimeOverrideBuffer(const MediaTime& time, int32_t buffer);

  // Queues the pinning of that type at that time on the preload queue (player 0 for the
  // playhead, player 1 for the others); true when queued.
  virtual bool cacheFrameType(CacheFrameType type, const MediaTime& time);
  // Re-pins a three-frame collection from first on; true when every decode it needed succeeded.
  bool cacheFrameCollection(FrameCollectionKind which, const CachedFrame& first, int32_t player);
  // Pins the frame or frames of that type at that time, on the calling queue.
  virtual bool cacheFrameTypeSync(CacheFrameType type, const MediaTime& time, int32_t player);
  // Decodes the record's sample with that player and stores it (CachedFrameDescription::
  // storeDecoded); true when the record now holds a picture. Base: false.
  virtual bool assingNewDataToCachedFrame(const CachedFrame& frame, int32_t player);
  // Whether a bind for the time would find its own frame in memory (not a neighbour); also true
  // when the source has loaded without an index (nothing will ever come) or the time has no
  // sample. Any thread; takes the frame cache's lock only.
  bool frameInMemoryForTime(const MediaTime& time) const;
  // The presentation time of the picture the last binds show (the front slot's); invalid while
  // none is shown. Render queue (tests and benchmarks count held frames with it). Base: invalid.
  virtual MediaTime shownTime() const;
  // The BindStatus whose counter is largest (the smallest on a tie; 0 while all are 0).
  int32_t getBindStats() const;
  uint64_t bindStatusCount(BindStatus status) const;

  // Load-to-memory of [start, end]; two invalid times ask for an unload. While a fill runs:
  // posts the still-loading notification and answers false. Otherwise queues the fill; true.
  virtual bool cacheTimeRangeStartingAt(const MediaTime& start, const MediaTime& end);
  // The fill itself, on the preload queue.
  virtual bool cacheTimeRangeSyncStartingAt(const MediaTime& start, const MediaTime& end);
  void unloadRam();
  // Releases everything that fills hold. Base: nothing.
  virtual void releaseLoadramBuffers();
  // Stops a running fill before its next sample and queues releaseLoadramBuffers.
  void cancelLoadram();
  // Bytes that the record's decoded data holds. Base: 0.
  virtual uint64_t getCPUDataSizeForBuffer(const CachedFrame& frame) const;
  // No caller in the engine. Base: false.
  virtual bool deallocCachedFrameData(const CachedFrame& frame);

  void postNotificationLoadramInProgress();
  void postNotificationLoadramSuccessStart(const MediaTime& start, const MediaTime& end, uint64_t bufferSize);
  void postNotificationLoadramUnloaded();
  void postNotificationLoadramFileError();
  // The ID of the notifications: the source's address in "%p" form.
  std::string loadramID() const;

  // The most memory a fill may hold: setLoadramLimitBytes() when set, else the setting
  // "loadramMemoryLimitMB", else 4 GiB.
  uint64_t loadramLimitBytes() const;
  void setLoadramLimitBytes(uint64_t bytes);

  bool freeCPUResources() override;
  bool freeUnusedData() override;

  bool loadramInProgress() const { return loadramInProgress_.load(); }
  void setLoadramInProgress(bool v) { loadramInProgress_.store(v); }
  bool shouldCancelLoadram() const { return shouldCancelLoadram_.load(); }
  void setShouldCancelLoadram(bool v) { shouldCancelLoadram_.store(v); }
  SerialQueue* preloadQueue() const { return preloadQueue_.get(); }
  void setPreloadQueue(std::unique_ptr<SerialQueue> queue) { preloadQueue_ = std::move(queue); }
  std::shared_ptr<FrameCache> cache() const;
  void setCache(std::shared_ptr<FrameCache> cache);

  // The frames held decoded ahead of the playhead, in order (tests, statistics).
  std::vector<CachedFrame> lookAheadFrames() const;
  static constexpr int64_t kLookAheadFrames = 4;
  // The longest forward step (in frames) of the playhead that the look-ahead still follows.
  static constexpr int64_t kMaxLookAheadStep = 8;

  // The start collection's first frame once it is in memory, until prepareStartFrame() has
  // prepared that start position (TextureSource.h). Render queue.
  std::optional<StartFrame> startFrameToPrepare() const override;
  // The start frame into the front slot, then into the other (uploadStartFrame). Render queue.
  bool prepareStartFrame(const StartFrame& frame) override;

  // Playhead requests handed to the generator queue, and how many of them were merged into a
  // request that was still waiting (tests, statistics).
  uint64_t playheadRequestsQueued() const { return playheadQueued_.load(); }
  uint64_t playheadRequestsMerged() const { return playheadMerged_.load(); }

 protected:
  void countBind(BindStatus status);
  // The sample of a time as this player looks it up (getSampleForTime; the general movie player
  // overrides it with getSampleForTimeAVF).
  virtual CachedFrame sampleForTime(const FrameCache& cache, const MediaTime& time) const;
  // Uploads the record's picture into the back slot, which becomes the front slot (a bind of it
  // then uploads nothing); `otherSlot`: the second call for a start position, which makes the
  // other slot at the picture's size (nothing to do when it is made at that size already and the
  // front slot shows the picture). False when the record holds no picture. Base: false. Render
  // queue, render context current.
  virtual bool uploadStartFrame(const CachedFrame& frame, bool otherSlot);
  // An estimate of one decoded frame's bytes, so that a fill over the memory limit is refused
  // before it starts; 0 when unknown (then the limit is checked as the fill goes).
  virtual uint64_t estimatedFrameBytes() const { return 0; }

  // Queues the playhead pinning for the time on queue. Requests coalesce: while one is waiting,
  // a newer request only replaces its time, so a slow decoder works on the newest time and the
  // queue never holds more than one playhead item.
  bool requestPlayhead(SerialQueue* queue, const MediaTime& time);
  // What the queued item does: pinPlayheadAndDecodeAhead(time) once the cache exists.
  virtual void runPlayheadRequest(const MediaTime& time);
  // cacheFrameTypeSync(kPlayhead, time, 0), then the look-ahead; the pinning's answer. Runs on
  // the playhead queue.
  bool pinPlayheadAndDecodeAhead(const MediaTime& time);
  // The queue that decodes with player 0 (the subclass's generator queue), set in the subclass's
  // constructor and cleared (nullptr) before that queue stops; start collections warm the
  // playhead decoder there.
  void setPlayheadQueue(SerialQueue* queue);
  // True while a newer playhead request waits for the generator queue.
  bool playheadRequestWaiting();

  // Drops every fill pin: each record flagged as held by a fill loses one client and the flag.
  void releaseLoadramPins();
  // Stops the preload queue after its running item (pending items are dropped).
  void stopQueues();

 private:
  bool pinSingle(CacheFrameType type, const CachedFrame& sample, int32_t player);
  bool pinPlayhead(const CachedFrame& sample, int32_t player);
  // Moves the look-ahead window to the frames after sample `index` (playhead queue only).
  void decodeAhead(const FrameCache& cache, int64_t index);
  // Queues the playhead decoder's warm-up for a clip that will start at `first`.
  void queueStartWarmUp(const CachedFrame& first);

  mutable std::mutex cacheMutex_;
  std::shared_ptr<FrameCache> cache_;
  // One more for every start collection pinned (preload queue); the one prepared last (render
  // queue only).
  std::atomic<uint64_t> startVersion_{0};
  uint64_t preparedStartVersion_ = 0;
  bool otherSlotPending_ = false;  // render queue: the front slot is prepared, the other is not
  std::array<std::atomic<uint64_t>, kBindStatusCount> bindStatus_{};
  std::atomic<bool> loadramInProgress_{false};
  std::atomic<bool> shouldCancelLoadram_{false};
  std::atomic<uint64_t> loadramLimitBytes_{0};
  std::unique_ptr<SerialQueue> preloadQueue_;

  std::mutex playheadMutex_;
  MediaTime pendingPlayhead_;
  bool playheadWaiting_ = false;
  std::atomic<uint64_t> playheadQueued_{0};
  std::atomic<uint64_t> playheadMerged_{0};
  SerialQueue* playheadQueue_ = nullptr;  // under playheadMutex_

  // Written on the playhead queue only; lookAheadFrames() reads a copy under the mutex.
  mutable std::mutex lookAheadMutex_;
  std::vector<CachedFrame> lookAhead_;
  int64_t lastPlayheadIndex_ = -1;  // playhead queue only
};

}  // namespace tolvane
