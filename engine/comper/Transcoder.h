#pragma once
// What the comp maker hands the transcoder, and the transcoder's interface. VideoConvertorHap is
// the real one (FFmpeg); the protocol tests use a fake.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// One piece of a composed track: `durationSec` of `file` from `sourceStartSec`, placed at
// `positionSec` of the output. A filler has no file: a black frame (video) or silence (audio)
// made at run time in the output's format.
struct MediaSegment {
  std::string file;
  double sourceStartSec = 0;
  double durationSec = 0;
  double positionSec = 0;
  bool filler = false;
};

// A movie made of pieces: one video track and one audio track. Segments are in rising position
// and do not overlap; an empty list means no such track.
struct Composition {
  std::vector<MediaSegment> video;
  std::vector<MediaSegment> audio;
};

// What to write: every track of one file (`file`), or a composition.
struct MovieAsset {
  std::string file;
  std::optional<Composition> composition;
};

class TranscoderDelegate {
 public:
  virtual ~TranscoderDelegate() = default;
  // Exactly once per accepted transcode call: the written path, or nothing on failure or cancel.
  // `token` is the one given with the job. Called on the caller's thread for a failed set-up,
  // otherwise on the transcoder's queue; never under the transcoder's lock.
  virtual void finishedTranscoding(uint64_t token, const std::optional<std::string>& result) = 0;
};

class Transcoder {
 public:
  virtual ~Transcoder() = default;
  // Set once, before the first job; the delegate outlives the transcoder.
  virtual void setDelegate(TranscoderDelegate* delegate) = 0;
  // Writes `asset` to `path` (QuickTime). transcode: video re-encoded to Hap (hap), Hap Alpha
  // (hap, alpha), ProRes 422 or ProRes 4444 (alpha); a Hap track is copied when Hap is asked for.
  // Without transcode the video is copied (Hap made uniform). Audio always becomes ALAC 16-bit
  // 44.1 kHz stereo. A job still running is cancelled (it reports nothing as success).
  virtual void transcodeAsset(const MovieAsset& asset, const std::string& path, bool transcode, bool alpha, bool hap,
                              uint64_t token) = 0;
  virtual void transcodeMutableComposition(const Composition& composition, const std::string& path, bool transcode,
                                           bool hap, uint64_t token) = 0;
  // Stops the running job; returns at once. The job reports no result.
  virtual void cancel() = 0;
  // 0.0 to 1.0 (1.0 only once a job has ended). Any thread.
  virtual double getNormalizedProgress() const = 0;
};

}  // namespace tolvane
