#pragma once
// The demuxer's view of a movie file's first video track: every packet in decode order with its
// file position and size (so a decoder can read a sample straight from the file or from a copy
// of it in memory), and the samples that are shown, in presentation order.
//
// The index reads a file the engine opened and checked (MediaFile) through FFmpeg with bounded
// probing, and keeps it: every decoder made on the index reads that same descriptor, never the
// path again (FFmpegFile.h). The index is built once, without decoding, and never changes
// afterwards; it is immutable and may be read from any thread.
//
// How times are read:
// - Intra-only codecs in QuickTime/MP4 files (ProRes, Motion JPEG, Hap...): presentation and
//   decode times are equal, and the demuxer's sample table already lists every sample, so the
//   table is used as it is (no packet is read except a few to check the table).
// - Everything else (H.264 with B-frames, other containers): the demuxer's table, when there is
//   one, holds decode times only, so every packet of the video track is read for its presentation
//   time. The payloads of other tracks are skipped.
//
// Failure: openMovieIndex() returns nullptr with one log line when the file cannot be opened or
// read as a movie, or has no video track.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/MediaTime.h"
#include "engine/sources/FFmpegFile.h"

struct AVCodecParameters;
struct AVFormatContext;

namespace tolvane {

// One packet of the video track, in decode order. Times are in the track's time base ticks
// (MovieIndex::timeBaseNum / timeBaseDen seconds); kNoTime when the file gives none.
struct IndexedPacket {
  static constexpr int64_t kNoTime = INT64_MIN;
  int64_t pts = kNoTime;
  int64_t dts = kNoTime;
  int64_t pos = -1;   // byte offset of the sample's data in the file; -1 when unknown
  int32_t size = 0;   // bytes
  bool keyframe = false;
  bool discard = false;  // decoded for reference only, never shown (edit lists)
};

// One shown sample, in presentation order.
struct IndexedSample {
  int64_t pts = 0;       // ticks
  int64_t duration = 0;  // ticks; the gap to the next sample's presentation time
  uint32_t packet = 0;   // index into MovieIndex::packets
};

struct MovieIndexOptions {
  // Reads every packet even where the demuxer's sample table would do (tests compare the two).
  bool forcePacketWalk = false;
  // Samples kept at most; the walk stops a little after it (packets arrive in decode order).
  size_t maxSamples = 1'080'000;
};

class MovieIndex {
 public:
  ~MovieIndex();
  MovieIndex(const MovieIndex&) = delete;
  MovieIndex& operator=(const MovieIndex&) = delete;

  std::string path;           // for log lines; nothing opens it again
  std::shared_ptr<const MediaFile> file;  // what every reader of the movie reads
  std::string formatName;     // the demuxer's name ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm")
  int streamIndex = -1;       // the video track's stream index in the file
  int32_t timeBaseNum = 1;
  int32_t timeBaseDen = 1;
  int width = 0;
  int height = 0;
  bool intraOnly = false;     // every sample decodes on its own
  bool hasAudio = false;
  bool truncated = false;     // the file holds more samples than maxSamples
  bool readFromTable = false; // the demuxer's sample table was used instead of a packet walk
  // True when every packet's bytes lie whole at (pos, size) in the file, so a decoder may read
  // them directly; checked on the first packets. Otherwise decoders go through the demuxer.
  bool directReadable = false;
  int64_t fileSize = 0;
  uint32_t codecTag = 0;      // the container's four-character code, most significant byte first

  std::vector<IndexedPacket> packets;  // decode order
  std::vector<IndexedSample> samples;  // presentation order
  std::vector<uint32_t> sampleOfPacket;  // packet index -> sample index (UINT32_MAX: not shown)

  // The track's codec parameters (owned).
  const AVCodecParameters* codecParameters() const { return codecpar_; }

  // Ticks to a media time in the track's own time scale (exact: value = ticks * num, scale den).
  MediaTime timeFromTicks(int64_t ticks) const;

  // The latest keyframe packet from which decoding reaches the sample: at or before the
  // sample's packet in decode order, with a presentation time not after the sample's.
  uint32_t keyframeBefore(uint32_t sampleIndex) const;

 private:
  friend std::shared_ptr<MovieIndex> openMovieIndexImpl(std::shared_ptr<const MediaFile>, const MovieIndexOptions&);
  MovieIndex() = default;
  AVCodecParameters* codecpar_ = nullptr;
};

// Builds the index of the file's first video track; nullptr (logged) on failure.
std::shared_ptr<const MovieIndex> openMovieIndex(std::shared_ptr<const MediaFile> file,
                                                 const MovieIndexOptions& options = {});
// The same for a path, opened and checked once here (a path that is not a readable regular file
// is refused without waiting, logged).
std::shared_ptr<const MovieIndex> openMovieIndex(const std::string& path,
                                                 const MovieIndexOptions& options = {});

// Opens a movie for reading through FFmpeg with the options every movie source uses: the checked
// file or bytes in memory (FFmpegFile.h) and bounded probing, stream info read. Returns nullptr
// (with the reason in *error) on failure.
FormatPtr openMovieFormat(std::shared_ptr<const MediaFile> file, std::string* error);
FormatPtr openMovieFormat(SharedBytes bytes, const std::string& name, std::string* error);

}  // namespace tolvane
