#pragma once
// The transcoder: writes one QuickTime movie from a movie file or a composition, through FFmpeg.
//
// Video is encoded to Hap (snappy), Hap Alpha, ProRes 422 ("apcn", prores_ks) or ProRes 4444
// ("ap4h"), or copied; a copied composition whose Hap clips differ in variant or size is encoded
// to one Hap variant so that the track stays valid. Hap sizes are padded to multiples of 4 and
// ProRes widths to an even number (black borders right and bottom; one log line says how).
// Audio becomes ALAC, 16-bit, 44100 Hz, stereo. Text tracks, timecode and metadata are copied;
// other tracks are dropped with a log line.
//
// Threads: the transcode calls run their set-up (opening the inputs, the encoders and the output)
// on the caller's thread and queue the writing on the serial queue "VideoConvertorHap". One job
// at a time: a new call cancels the running one. cancel() and getNormalizedProgress() from any
// thread.
//
// Results: every transcode call reports exactly once through the delegate: the output path once
// the file is complete, or nothing when anything failed (set-up, a read, a write, the trailer) or
// the job was cancelled. The movie is written to a hidden temporary file in the destination folder
// and renamed into place only when complete, so an existing file at the path stays untouched until
// the new one replaces it; a failed or cancelled job removes its temporary file.

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/comper/Transcoder.h"
#include "engine/platform/SerialQueue.h"

namespace tolvane {

class VideoConvertorHap : public Transcoder {
 public:
  VideoConvertorHap();
  // Cancels the running job and waits for the queue to stop.
  ~VideoConvertorHap() override;

  void setDelegate(TranscoderDelegate* delegate) override;
  void transcodeAsset(const MovieAsset& asset, const std::string& path, bool transcode, bool alpha, bool hap,
                      uint64_t token) override;
  void transcodeMutableComposition(const Composition& composition, const std::string& path, bool transcode, bool hap,
                                   uint64_t token) override;
  void cancel() override;
  double getNormalizedProgress() const override;

  struct Job;

 private:
  void start(const MovieAsset& asset, const std::string& path, bool transcode, bool alpha, bool hap, bool composition,
             uint64_t token);
  void run(const std::shared_ptr<Job>& job);
  void finish(const std::shared_ptr<Job>& job, const std::optional<std::string>& result);

  mutable std::mutex mutex_;
  TranscoderDelegate* delegate_ = nullptr;
  std::shared_ptr<Job> current_;
  std::atomic<double> progress_{0.0};
  SerialQueue queue_{"VideoConvertorHap"};  // declared last: stopped first
};

}  // namespace tolvane
