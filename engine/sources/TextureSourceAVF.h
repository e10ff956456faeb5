#pragma once
// TextureSourceAVF: the general movie player (H.264 and every codec the scene data does not route
// elsewhere). Each of its two decoders keeps its position: forward playback continues decoding
// without seeking, any other request restarts at the keyframe the frame depends on. Decoding
// frame f always gives the picture whose presentation time is f's.
//
// Load-to-memory reads the whole file into memory once (any requested range loads the whole
// file: the movie's own descriptor, never the path again) and both decoders read their samples
// from there until an unload; refused as a failed load when the file is larger than the memory
// limit.
//
// Kind 6. Threads and upload paths: TextureSourceMovie.h.

#include <mutex>

#include "engine/sources/TextureSourceMovie.h"

namespace tolvane {

class TextureSourceAVF final : public TextureSourceMovie {
 public:
  // Returns at once; the file is opened, the start collection at seekTo decoded on the preload
  // queue and the playhead decoder warmed with the frames after it. Playhead requests that arrive
  // before that are dropped. The source becomes ready to draw when the first load ends, also when
  // the file could not be used (then it has no frames and binds nothing). The parent context is
  // the render context the source is made for; `file`, when given, is read instead of opening
  // url (TextureSourceMovie's constructor).
  TextureSourceAVF(const std::filesystem::path& url, int32_t videoTrackIndex, GLContext* parentContext,
                   const MediaTime& seekTo, bool useAcceleration,
                   std::shared_ptr<const MediaFile> file = nullptr);
  ~TextureSourceAVF() override;

  // The whole-file load (the times play no part); two invalid times unload.
  bool cacheTimeRangeSyncStartingAt(const MediaTime& start, const MediaTime& end) override;
  // When the decoders read from memory: back to the file, and the memory goes.
  void releaseLoadramBuffers() override;
  bool freeCPUResources() override;

  bool readyToPlay() const { return readyToPlay_.load(); }
  // The decoders read the file from memory.
  bool inRam() const { return inRam_.load(); }

  // Sources alive in the process.
  static int liveCount();

 protected:
  // Time value 0 is the first sample, whatever its presentation time.
  CachedFrame sampleForTime(const FrameCache& cache, const MediaTime& time) const override;
  void runPlayheadRequest(const MediaTime& time) override;

 private:
  void firstLoad(int32_t videoTrackIndex, const MediaTime& seekTo);
  // Reads the file; nullptr on failure or cancel (*cancelled tells which).
  MovieBytes readWholeFile(const MediaFile& file, uint64_t sizeBytes, bool* cancelled);

  std::atomic<bool> readyToPlay_{false};
  std::atomic<bool> inRam_{false};
  std::mutex bytesMutex_;
  MovieBytes bytes_;
};

}  // namespace tolvane
