#pragma once
// HapDXTOutput: reads the Hap samples of a movie's video track and parses them into HapFrames
// (block-compressed planes, nothing expanded). One output serves one queue; the Hap source keeps
// two (the playhead's and the preload queue's) so that neither waits for the other's reads.
//
// Samples are read straight from their place in the index's file when the movie index allows
// it, otherwise through FFmpeg's demuxer over that same file: the descriptor the load checked,
// never the path again (FFmpegFile.h).
//
// Threads: not thread-safe; calls are serialised by the owner's queue (a mutex guards them all
// the same, so a stray call from another thread waits rather than corrupts).
// Failure: open() answers nullptr with one log line when the track is not Hap or the file cannot
// be read; allocFrameForSample() answers nullptr with one log line for a sample that cannot be
// read or is refused by the parser.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/platform/MediaTime.h"
#include "engine/sources/HapFrame.h"
#include "engine/sources/MovieIndex.h"

namespace tolvane {

class HapDXTOutput {
 public:
  static std::unique_ptr<HapDXTOutput> open(std::shared_ptr<const MovieIndex> index, std::string label);
  ~HapDXTOutput();
  HapDXTOutput(const HapDXTOutput&) = delete;
  HapDXTOutput& operator=(const HapDXTOutput&) = delete;

  // The frame of sample sampleIndex (presentation order), or nullptr (logged).
  std::shared_ptr<const HapFrame> allocFrameForSample(uint32_t sampleIndex);
  // The frame shown at the time (the sample whose span holds it; the first before the start, the
  // last after the end), or nullptr (logged) for an invalid time or an empty track.
  std::shared_ptr<const HapFrame> allocFrameForTime(const MediaTime& time);

  // The track's picture size.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const MovieIndex& index() const { return *index_; }

 private:
  HapDXTOutput(std::shared_ptr<const MovieIndex> index, std::string label);
  // Reads the packet's bytes into a buffer of its own; null on failure (reason in error).
  std::shared_ptr<uint8_t[]> readPacket(uint32_t packetIndex, size_t& size, std::string& error);
  std::shared_ptr<uint8_t[]> readThroughDemuxer(const IndexedPacket& packet, size_t& size, std::string& error);

  std::mutex mutex_;
  std::shared_ptr<const MovieIndex> index_;
  std::string label_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  FormatPtr format_;   // demuxer reads (made on first need)
  PacketPtr packet_;
};

}  // namespace tolvane
