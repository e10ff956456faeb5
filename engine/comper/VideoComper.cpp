/*
 * Drives the comp maker's jobs. handleMessageFromPipe routes the running job's commands and opens
 * a new job only when none runs. A comp collects clips through add; makeComp then moves them to
 * the worker queue, which tests the files, runs the list passes and layout, and hands the
 * Composition to the transcoder. A conversion takes the same route through doConversion and
 * convertOnWorker. Every path ends in finishedTranscoding, which sends one reply, clears activeID_
 * and bumps token_, so any later report carrying the old token is dropped.
 */
#include "engine/comper/VideoComper.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/comper/CompBuilder.h"
#include "engine/comper/MediaProbe.h"
#include "engine/comper/VideoConvertorHap.h"
#include "engine/platform/Log.h"
#include "engine/protocol/Replies.h"

namespace tolvane {
namespace {

constexpr auto kProgressPeriod = std::chrono::seconds(1);
// Jobs waiting for the comp maker's queue; one job runs at a time, so a few is plenty.
constexpr size_t kWorkerCapacity = 16;

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Removes every double quote, not only those at the ends.
std::string withoutQuotes(std::string text) {
  std::erase(text, '"');
  return text;
}

// Words [first, last] joined by blanks; quote characters removed when the path spans several
// words (or always, when asked).
std::string pathFromWords(const Words& words, size_t first, size_t last, bool alwaysUnquote) {
  // A one-word path keeps its quotes unless alwaysUnquote is set; several words are joined with
  // blanks and always unquoted.
  if (first == last) return alwaysUnquote ? withoutQuotes(words[first]) : words[first];
  return withoutQuotes(joinWords(words, first, last + 1));
}

}  // namespace

std::shared_ptr<VideoComper> VideoComper::create(std::shared_ptr<MessageSender> dataConnection, MainLoop& mainLoop,
                                                 std::unique_ptr<Transcoder> transcoder) {
  if (!transcoder) transcoder = std::make_unique<VideoConvertorHap>();
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<VideoComper>(new VideoComper(std::move(dataConnection), mainLoop, std::move(transcoder)));
}

VideoComper::VideoComper(std::shared_ptr<MessageSender> dataConnection, MainLoop& mainLoop,
                         std::unique_ptr<Transcoder> transcoder)
    : dataConnection_(std::move(dataConnection)),
      mainLoop_(mainLoop),
      videoConvertor_(std::move(transcoder)),
      worker_(std::make_unique<SerialQueue>("VideoComperQueue", kWorkerCapacity)) {
  // The transcoder needs its delegate before the first job is handed over.
  videoConvertor_->setDelegate(this);
}

VideoComper::~VideoComper() {
  {
    // Whatever still reports while the queues stop belongs to no job any more.
    std::lock_guard lock(mutex_);
    ++token_;
    activeID_ = 0;
  }
  // The queue whose tasks call into videoConvertor_ is released before the transcoder.
  worker_.reset();
  videoConvertor_.reset();
  clear();
}

int32_t VideoComper::activeID() const {
  std::lock_guard lock(mutex_);
  return activeID_;
}

bool VideoComper::isCurrent(uint64_t token) const {
  std::lock_guard lock(mutex_);
  return token == token_;
}

void VideoComper::drainWork() { worker_->drain(); }

void VideoComper::send(const std::string& text) {
  if (dataConnection_) dataConnection_->sendMessageToPipe(text);
}

void VideoComper::handleMessageFromPipe(const Words& words) {
  const size_t n = words.size();
  // Every message needs at least an id and a command.
  if (n < 3) return;
  const int32_t id = readInt(words[1]);
  const std::string& command = words[2];
  int32_t active;
  uint64_t token;
  {
    std::lock_guard lock(mutex_);
    active = activeID_;
    token = token_;
  }
  if (id == active) {
    // "add" layout: time, path words 4 to n-5, in-point, duration, legato flag, mode. With the
    // minimum of 9 words the path is word 4 alone.
    if (command == "add" && n >= 9) {
      add(readDouble(words[3]), readDouble(words[n - 3]), pathFromWords(words, 4, n - 5, false), readDouble(words[n - 4]),
          readInt(words[n - 1]), readFlag(words[n - 2]));
    } else if (command == "audiofile" && n >= 4) {
      audioFile_ = pathFromWords(words, 3, n - 1, false);
    } else if (command == "do" && n >= 4) {
      makeComp(pathFromWords(words, 3, n - 1, false));
    } else if (command == "cancel" && n == 3) {
      videoConvertor_->cancel();
      // Reporting nothing with the current token sends the failure reply and ends the job. Once
      // the token is bumped, the transcoder's own later report is dropped.
      finishedTranscoding(token, std::nullopt);
    }
    return;
  }
  // activeID_ below 1 means no job, so any other id is refused while a job runs.
  if (active >= 1) {
    send(reply::comperFailed(id, reply::ComperFailure::kBusy));
    return;
  }
  if (command == "start" && n == 5) {
    {
      std::lock_guard lock(mutex_);
      activeID_ = id;
      // A new token so that reports still due from an earlier job are dropped.
      nextTokenLocked();
    }
    clear();
    audioFile_.reset();
    start_ = readDouble(words[3]);
    end_ = readDouble(words[4]);
  } else if (command == "convert" && n >= 8) {
    {
      std::lock_guard lock(mutex_);
      activeID_ = id;
      nextTokenLocked();
    }
    clear();
    audioFile_.reset();
    // "convert" layout: path words 3 to n-5, crop start, crop end, alpha flag, hap flag.
    const std::string path = pathFromWords(words, 3, n - 5, true);
    const double cropStart = readDouble(words[n - 4]);
    const double cropEnd = readDouble(words[n - 3]);
    logLine(stringFormat(" request to convert file %s (%f - %f)", path.c_str(), cropStart, cropEnd));
    doConversion(path, cropStart, cropEnd, readFlag(words[n - 2]), readFlag(words[n - 1]));
  } else {
    // Any other command for an id that is not running is only logged; no reply is sent.
    logLine(" received a message for  a new comp without the 'start' messsage");
  }
}

void VideoComper::add(double compositionTimeMs, double durationMs, const std::string& file, double videoStartMs,
                      int32_t mode, bool legato) {
  EditListEntry entry;
  entry.file = file;
  entry.compositionTime = compositionTimeMs;
  entry.compositionDuration = durationMs;
  entry.videoStartTime = videoStartMs;
  entry.mode = mode;
  entry.legato = legato;
  editList_.push_back(std::move(entry));
  ++count_;
}

void VideoComper::clear() {
  editList_.clear();
  count_ = 0;
}

void VideoComper::finishedTranscoding(uint64_t token, const std::optional<std::string>& result) {
  std::lock_guard lock(mutex_);
  // A report carrying an older token belongs to a job that has already been answered or replaced.
  if (token != token_) {
    LogFormat("comp: a report of an earlier job (%s) is dropped", result ? result->c_str() : "no result");
    return;
  }
  const int32_t id = activeID_;
  std::string text;
  if (!result) {
    text = reply::comperFailed(id, reply::ComperFailure::kTranscodingFailed);
  } else if (*result == "notplayable") {
    text = reply::comperFailed(id, reply::ComperFailure::kNotPlayable);
  } else if (*result == "foundpicture") {
    text = reply::comperFailed(id, reply::ComperFailure::kPictureFiles);
  } else if (*result == "codecmix") {
    text = reply::comperFailed(id, reply::ComperFailure::kCodecMix);
  } else if (*result == "retry") {
    text = reply::comperRetry(id);
  } else {
    text = reply::comperSuccess(id, *result);
  }
  // Sent under the lock so that no reply of a newer job can overtake it.
  send(text);
  activeID_ = 0;
  ++token_;
}

void VideoComper::reportProgress(uint64_t token) {
  {
    std::lock_guard lock(mutex_);
    // The tick chain ends itself once its job has ended or its token has been replaced.
    if (token != token_ || activeID_ < 1) return;
    send(reply::comperProgress(activeID_, videoConvertor_->getNormalizedProgress()));
  }
  // The pending tick holds the comper weakly, so it does nothing once the comper is gone.
  std::weak_ptr<VideoComper> weak = weak_from_this();
  mainLoop_.after(kProgressPeriod, [weak, token] {
    if (auto self = weak.lock()) self->reportProgress(token);
  });
}

std::string VideoComper::conversionOutputPath(const std::string& source, const std::string& codecWord) {
  const std::filesystem::path src(source);
  // For "clip.v2.mov" the stem is "clip.v2"; a name without an extension is used whole.
  std::string stem = src.has_extension() ? src.stem().string() : src.filename().string();
  std::replace(stem.begin(), stem.end(), ',', '_');
  const std::filesystem::path folder = src.parent_path();
  std::filesystem::path candidate = folder / (stem + "_" + codecWord + ".mov");
  std::error_code ec;
  // Example: "/a/clip.mov" with "HAP" tries "/a/clip_HAP.mov", then "/a/clip_HAP_2.mov". An error
  // from exists counts as free and ends the loop.
  for (int i = 2; std::filesystem::exists(candidate, ec); ++i)
    candidate = folder / stringFormat("%s_%s_%d.mov", stem.c_str(), codecWord.c_str(), i);
  return candidate.string();
}

void VideoComper::doConversion(const std::string& path, double startMs, double endMs, bool alpha, bool hap) {
  uint64_t token;
  {
    std::lock_guard lock(mutex_);
    token = token_;
  }
  // async fails when kWorkerCapacity jobs are already waiting.
  if (!worker_->async([this, token, path, startMs, endMs, alpha, hap] {
        convertOnWorker(token, path, startMs, endMs, alpha, hap);
      })) {
    logLine("comp: too many jobs waiting; conversion refused");
    // A refused job still ends with one failure reply.
    finishedTranscoding(token, std::nullopt);
  }
}

void VideoComper::convertOnWorker(uint64_t token, const std::string& path, double startMs, double endMs, bool alpha,
                                  bool hap) {
  if (!isReachableFile(path)) {
    logLine("file is not reachable: " + path);
    return finishedTranscoding(token, std::nullopt);
  }
  // Equal start and end, such as 0 and 0, mean the whole file.
  const bool crop = startMs != endMs;
  MediaInfo info = probeMedia(path);
  // A Hap source cannot go to ProRes when cropping or with alpha, so the output is forced to Hap.
  if (crop && !hap && info.videoIsHap) {
    hap = true;
    logLine("convert: combination of hap source and prores output is not possible when cropping file, instead using hap as output");
  }
  if (!hap && alpha && info.videoIsHap) {
    hap = true;
    logLine("convert: combination of hap source and prores output is not possible when selecting alpha file, instead using hap as output");
  }
  const std::string codecWord = hap ? "HAP" : "PRORES";
  logLine(codecWord);
  const std::string output = conversionOutputPath(path, codecWord);
  // A Hap video counts as playable even without a decoder for any track.
  if (!info.playable && !info.videoIsHap) return finishedTranscoding(token, "notplayable");
  MovieAsset asset;
  if (crop) {
    if (endMs < startMs) {
      LogFormat("convert: the range %f - %f of %s is empty", startMs, endMs, path.c_str());
      return finishedTranscoding(token, std::nullopt);
    }
    Composition comp;
    // Example: 2000 to 5000 ms gives source start 2.0 s and duration 3.0 s, placed at 0.
    const MediaSegment range{path, startMs / 1000.0, (endMs - startMs) / 1000.0, 0, false};
    if (info.hasVideo) {
      comp.video.push_back(range);
    } else {
      LogFormat("No video track");
    }
    if (info.hasAudio) {
      comp.audio.push_back(range);
    } else {
      LogFormat("No audio track");
    }
    asset.composition = std::move(comp);
  } else {
    asset.file = path;
    // Live's analysis file goes with the converted movie; a failed copy is ignored.
    const std::string analysis = path + ".asd";
    if (isReachableFile(analysis)) {
      std::error_code ec;
      std::filesystem::copy_file(analysis, output + ".asd", std::filesystem::copy_options::overwrite_existing, ec);
    }
  }
  if (!isCurrent(token)) return;  // cancelled while the checks ran
  videoConvertor_->transcodeAsset(asset, output, true, alpha, hap, token);
  // The first progress reply goes out from the worker; later ones come from the main loop every
  // second.
  reportProgress(token);
}

void VideoComper::makeComp(std::string outputPath) {
  if (!endsWith(outputPath, ".mov")) outputPath += ".mov";
  uint64_t token;
  {
    std::lock_guard lock(mutex_);
    token = token_;
  }
  // A count that differs from the list size answers "retry" and ends the job.
  if (count_ != static_cast<int64_t>(editList_.size())) return finishedTranscoding(token, "retry");
  // With no clips nothing is queued and no reply is sent; the job stays active.
  if (count_ == 0) return;
  {
    std::lock_guard lock(mutex_);
    // The hand-over gets its own token, so reports tied to the token read above are dropped.
    token = nextTokenLocked();
  }
  // The clips move to the task and the list starts empty for the next comp.
  EditList entries = std::move(editList_);
  clear();
  const double startMs = start_, endMs = end_;
  const std::optional<std::string> audioFile = audioFile_;
  // Everything the task needs is captured by value, so the worker reads no Handler Queue state.
  const bool queued = worker_->async([this, token, entries = std::move(entries), startMs, endMs, audioFile, outputPath] {
    // A failed file test ends the job with its word before any list pass runs.
    if (auto word = resultWordFor(checkFiles(entries))) return finishedTranscoding(token, *word);
    const EditList resolved = applyPolyphonyModeAndLegato(entries, endMs);
    if (resolved.empty()) {
      logLine("comp: no clip with video to place");
      return finishedTranscoding(token, "notplayable");
    }
    const EditList filled = fillGaps(resolved, startMs, endMs);
    for (const EditListEntry& e : filled) LogFormat("%s", e.description().c_str());
    const Composition comp = layOutComp(filled, startMs, audioFile);
    if (!isCurrent(token)) return;  // cancelled while the files were read
    // transcode false with hap true: the video is copied with Hap made uniform, and audio becomes
    // ALAC.
    videoConvertor_->transcodeMutableComposition(comp, outputPath, false, true, token);
  });
  if (!queued) {
    logLine("comp: too many jobs waiting; comp refused");
    finishedTranscoding(token, std::nullopt);
  }
}

}  // namespace tolvane
