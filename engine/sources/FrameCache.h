#pragma once
// The per-file sample index of a movie player and the decoded frames it holds.
//
// FrameCache lists one CachedFrameDescription per video sample in presentation order and maps a
// media time to its sample: through a time grid (one entry per grid step, the step being the
// greatest common divisor of the sample durations) when the grid stays small, otherwise by a
// binary search over the samples' start times on the same time line, with the same answers.
//
// A record is out of memory, or in memory with a count of the clients that hold it (markers,
// collection places, load-to-memory fills). A record whose count falls below 1 goes on the
// release list; the render queue's release pass (releaseUnreferencedCPUData, once per frame)
// frees the pictures of the records on it that are still unheld.
//
// Threads: the index (times, links, valid) is fixed once built and read from any thread. Every
// read and write of a record's count, in-memory flags, picture and data, of the markers and of
// the release list happens under the cache's lock (recursive), which is never held while
// decoding. Pictures and data are shared by reference: a picture handed to the render queue
// stays valid while the render queue uses it, even when the cache lets go of it meanwhile.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/MediaTime.h"
#include "engine/sources/MovieIndex.h"
#include "engine/sources/Picture.h"

namespace tolvane {

class FrameCache;

// Decoded data of decoders that keep frame objects of their own (the Hap source). Immutable once
// stored in a record.
class CpuFrameData {
 public:
  virtual ~CpuFrameData() = default;
  // Bytes the data holds in memory.
  virtual uint64_t byteSize() const = 0;
};

// The times of one sample, as a sample walk delivers them.
struct SampleTiming {
  MediaTime pts;
  MediaTime dts;
  MediaTime duration;
};

class CachedFrameDescription : public std::enable_shared_from_this<CachedFrameDescription> {
 public:
  // ---- The index: fixed once the cache is built ----
  bool valid() const { return valid_; }
  const MediaTime& PTS() const { return pts_; }
  const MediaTime& DTS() const { return dts_; }
  const MediaTime& duration() const { return duration_; }
  std::shared_ptr<CachedFrameDescription> previousSample() const { return previous_.lock(); }
  std::shared_ptr<CachedFrameDescription> nextSample() const { return next_.lock(); }
  // Position in the cache's samples (presentation order), which is also the movie index's sample
  // number; UINT32_MAX for the empty records of markers and collections.
  uint32_t sampleIndex() const { return sampleIndex_; }

  // ---- Memory state: each call takes the owning cache's lock ----
  bool inRAM() const;
  void setInRAM(bool inRAM);
  bool isLoadram() const;
  void setIsLoadram(bool isLoadram);
  int32_t cpuDataClientCount() const;
  // A value below 1 stores 0 and puts the record on the release list.
  void setCpuDataClientCount(int32_t count);
  // Adds delta to the count in one step (same release rule); returns the new count.
  int32_t adjustClientCount(int32_t delta);
  // When the record is in memory: one more client, true. Otherwise nothing, false. One step, so
  // a release pass cannot free the picture between the check and the count.
  bool pinIfInRAM();

  // The picture of decoders that deliver pixel buffers.
  std::shared_ptr<const Picture> cvpb() const;
  // Keeps the picture (replacing one held before); returns true.
  bool setCVPB(std::shared_ptr<const Picture> picture);
  // Forgets the picture (it is freed when its last holder lets go).
  void cvpbRelease();
  bool hasPixelBuffer() const;
  // Stores a freshly decoded picture or data: when the record is not in memory it takes them,
  // its count becomes 1 and it is in memory. When another queue decoded it meanwhile, the
  // record keeps its own and only gains one client. Either way the caller now holds one count.
  void storeDecoded(std::shared_ptr<const Picture> picture, std::shared_ptr<const CpuFrameData> data = nullptr);

  std::shared_ptr<const CpuFrameData> cpuData() const;
  void setCpuData(std::shared_ptr<const CpuFrameData> data);

  // Properties of the picture (0 without one).
  uint64_t getWidth() const;
  uint64_t getHeight() const;
  uint64_t pixelBufferSize() const;
  // Pixels in one row of the picture's memory: bytes per row / bytes per pixel of its format (a
  // planar picture's width). An unsupported format logs "unsupported cvpixelbuffer format:%c%c%c%c" and answers 0.
  uint64_t getWidthCPU() const;

  // The lock that guards this record (the owning cache's).
  std::unique_lock<std::recursive_mutex> lock() const;

  struct Shared;  // the owning cache's lock and release list
  CachedFrameDescription(std::shared_ptr<Shared> shared, uint32_t sampleIndex);

 private:
  friend class FrameCache;
  void queueForReleaseLocked();

  std::shared_ptr<Shared> shared_;
  // Index fields, written before the cache is published.
  bool valid_ = false;
  MediaTime pts_;
  MediaTime dts_;
  MediaTime duration_;
  std::weak_ptr<CachedFrameDescription> previous_;
  std::weak_ptr<CachedFrameDescription> next_;
  uint32_t sampleIndex_ = UINT32_MAX;
  // Under the owner's lock.
  bool inRAM_ = false;
  bool isLoadram_ = false;
  bool onReleaseList_ = false;
  int32_t clientCount_ = 0;
  std::shared_ptr<const Picture> picture_;
  std::shared_ptr<const CpuFrameData> cpuData_;
};

using CachedFrame = std::shared_ptr<CachedFrameDescription>;

// The three places of a start or pre-roll collection.
using FrameCollection = std::array<CachedFrame, 3>;

class FrameCache {
 public:
  static constexpr size_t kMaxRecords = 1'080'000;
  // A duration longer than this is taken for a gap in the file, not a frame length.
  static constexpr double kMaxSampleDurationSeconds = 60.0;

  // The index of the file's first video track (the track number is accepted but not used). An
  // empty cache (every lookup answers none) when the file has no video track or cannot be read;
  // the movie index, when there is one, is available through movieIndex().
  static std::shared_ptr<FrameCache> initWithURL(const std::string& path, int32_t videoTrackIndex);
  // The same from an index that is already open.
  static std::shared_ptr<FrameCache> fromMovieIndex(std::shared_ptr<const MovieIndex> index);
  // An index from sample times in presentation order (other sample walks, tests).
  static std::shared_ptr<FrameCache> fromSamples(const std::vector<SampleTiming>& samples, const std::string& fileName);

  ~FrameCache();
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // The record shown at the time, or nullptr: for an empty index, a grid step of 0, an invalid,
  // indefinite or negative-infinite time. Positive infinity and times past the end find the last
  // sample; times before the first sample find the first.
  CachedFrame getSampleForTime(const MediaTime& time) const;
  // The first sample for any time whose value is 0, otherwise getSampleForTime.
  CachedFrame getSampleForTimeAVF(const MediaTime& time) const;

  // Every record loses its picture and data and leaves memory; counts are kept.
  void releaseAllCPUData();
  // The release pass: records on the release list whose count is below 1 lose their picture and
  // data and leave memory; the list is emptied. Returns how many records were freed.
  size_t releaseUnreferencedCPUData();
  size_t releaseListSize() const;

  const std::vector<CachedFrame>& samples() const { return samples_; }
  size_t sampleCount() const { return samples_.size(); }
  CachedFrame firstSample() const { return samples_.empty() ? nullptr : samples_.front(); }
  std::shared_ptr<const MovieIndex> movieIndex() const { return movieIndex_; }

  // Markers and collections (each read and replaced under the lock).
  CachedFrame loopStart() const;
  void setLoopStart(CachedFrame frame);
  CachedFrame loopEnd() const;
  void setLoopEnd(CachedFrame frame);
  CachedFrame playhead() const;
  void setPlayhead(CachedFrame frame);
  FrameCollection startCollection() const;
  void setStartCollection(const FrameCollection& collection);
  FrameCollection prerollCollection() const;
  void setPrerollCollection(const FrameCollection& collection);

  // The lookup's parameters.
  int64_t gridsize() const { return gridsize_; }
  int32_t timescale() const { return timescale_; }
  int64_t firstSampleOffset() const { return firstSampleOffset_; }
  bool homogeneous() const { return homogeneous_; }
  // Entries of the time grid (its length when it were built in full).
  int64_t gridEntryCount() const { return gridCount_; }
  // True when lookups search the samples instead of reading a stored grid.
  bool searchesInsteadOfGrid() const { return !homogeneous_ && grid_.empty() && gridCount_ > 0; }
  size_t distinctDurationCount() const { return distinctDurations_; }

  std::string description() const { return debugLabel_; }
  std::unique_lock<std::recursive_mutex> lock() const;

 private:
  FrameCache();
  void makeSampleList(const std::vector<SampleTiming>& samples);
  bool hasEvenDurations();
  uint64_t durationHistogram();
  void makeFrameMap();
  void setFirstSamplePTSOffset();
  CachedFrame gridEntry(int64_t i) const;
  CachedFrame newEmptyRecord() const;

  std::shared_ptr<CachedFrameDescription::Shared> shared_;
  std::shared_ptr<const MovieIndex> movieIndex_;
  std::vector<CachedFrame> samples_;
  int64_t gridsize_ = 1;
  int32_t timescale_ = 0;
  int64_t firstSampleOffset_ = 0;
  bool homogeneous_ = true;
  size_t distinctDurations_ = 0;
  int64_t gridCount_ = 0;
  std::vector<uint32_t> grid_;  // grid entry -> sample, when stored
  struct Run {
    int64_t start;  // first grid entry of the sample
    uint32_t sample;
  };
  std::vector<Run> runs_;  // samples with at least one grid entry, when the grid is not stored
  std::string debugLabel_;
  // Under the lock.
  CachedFrame loopStart_;
  CachedFrame loopEnd_;
  CachedFrame playhead_;
  FrameCollection startCollection_;
  FrameCollection prerollCollection_;
};

}  // namespace tolvane
