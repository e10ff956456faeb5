#pragma once
// The comp maker at "/comper": runs one job at a time for the comp-making device. A comp job is
// opened by "start", gets its clips by "add" (and optionally "audiofile") and is written by "do";
// a conversion job ("convert") converts one movie to Hap or ProRes next to its source. Every job
// ends with exactly one result reply; conversions also report their progress every second.
//
// Threads: messages on "Handler Queue" (the only thread that touches the edit list and the comp's
// range). Everything that opens a file (the conversion's checks, the comp's file test and layout)
// runs on the comp maker's own serial queue "VideoComperQueue", which hands the job to the
// transcoder. Progress ticks run on the main loop. Replies go out from all three threads and from
// the transcoder's queue, through the router (MessageSender, any thread).
//
// Jobs and tokens: the job state (the running job's id and the token of its current hand-over) is
// guarded by one mutex. Every job and every hand-over to the transcoder gets a new token; a report
// (from the transcoder, the file checks or a progress tick) carrying another token than the current
// one is dropped, so a late report never ends or answers a newer job.
//
// Ownership: owns the transcoder (whose delegate it is) and its queue; holds the router strongly.
// Made with create(); the progress timer holds it weakly.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/comper/EditList.h"
#include "engine/comper/Transcoder.h"
#include "engine/platform/MainLoop.h"
#include "engine/platform/SerialQueue.h"
#include "engine/protocol/MessageReceiver.h"

namespace tolvane {

class VideoComper : public MessageReceiver, public TranscoderDelegate, public std::enable_shared_from_this<VideoComper> {
 public:
  // The transcoder defaults to VideoConvertorHap.
  static std::shared_ptr<VideoComper> create(std::shared_ptr<MessageSender> dataConnection, MainLoop& mainLoop,
                                             std::unique_ptr<Transcoder> transcoder = nullptr);
  ~VideoComper() override;

  // "Handler Queue".
  void handleMessageFromPipe(const Words& words) override;
  // TranscoderDelegate: sends the job's result reply and ends the job, when `token` is the current
  // job's. Any thread.
  void finishedTranscoding(uint64_t token, const std::optional<std::string>& result) override;

  // Handler Queue.
  void add(double compositionTimeMs, double durationMs, const std::string& file, double videoStartMs, int32_t mode,
           bool legato);
  void clear();
  void doConversion(const std::string& path, double startMs, double endMs, bool alpha, bool hap);
  void makeComp(std::string outputPath);

  // State for tests and the status display.
  int32_t activeID() const;
  const EditList& editList() const { return editList_; }
  int64_t count() const { return count_; }
  const std::optional<std::string>& audioFile() const { return audioFile_; }
  double start() const { return start_; }
  double end() const { return end_; }
  // Waits until the comp maker's own queue has done what was queued (tests).
  void drainWork();

  // The output path of a conversion of `source` to `codecWord` ("HAP" or "PRORES"):
  // "<source less extension>_<codec>.mov", then "_2", "_3" ... while a file has the name. Commas in
  // the file name become "_" (the folder is left as it is, so the file lands in the existing folder).
  static std::string conversionOutputPath(const std::string& source, const std::string& codecWord);

 private:
  VideoComper(std::shared_ptr<MessageSender> dataConnection, MainLoop& mainLoop, std::unique_ptr<Transcoder> transcoder);
  // A new token for a job or hand-over; the current one afterwards. Under mutex_.
  uint64_t nextTokenLocked() { return ++token_; }
  bool isCurrent(uint64_t token) const;
  void reportProgress(uint64_t token);
  void convertOnWorker(uint64_t token, const std::string& path, double startMs, double endMs, bool alpha, bool hap);
  void send(const std::string& text);

  std::shared_ptr<MessageSender> dataConnection_;
  MainLoop& mainLoop_;
  std::unique_ptr<Transcoder> videoConvertor_;

  // Handler Queue only.
  EditList editList_;
  int64_t count_ = 0;
  std::optional<std::string> audioFile_;
  double start_ = 0, end_ = 0;

  mutable std::mutex mutex_;
  int32_t activeID_ = 0;  // the running job's id; below 1: no job
  uint64_t token_ = 0;    // the current job's (or its latest hand-over's) token

  std::unique_ptr<SerialQueue> worker_;  // "VideoComperQueue"
};

}  // namespace tolvane
