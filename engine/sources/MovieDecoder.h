#pragma once
// Decodes single samples of a movie's video track to packed 8-bit pictures ('BGRA' or 'RGBA',
// rows tightly packed), or, when asked to, to planar YUV pictures that hold the decoder's frame
// for the GPU to convert (formats it cannot take are still converted, see PictureConverter.h),
// through FFmpeg, exactly:
// decoding sample i gives the picture whose presentation time is sample i's, never a neighbour's.
//
// Two modes:
// - kContinuous (long-GOP codecs such as H.264): the decoder keeps its position. A request for a
//   sample ahead of the last picture, within reach of the packets already fed, continues decoding
//   without seeking, so forward playback costs one decode per frame. Any other request restarts
//   at the keyframe the sample depends on and decodes forward to it. Frame threading is on.
// - kSingleSample (intra-only codecs such as ProRes): one packet in, one picture out; slice
//   threading only, so a picture comes out of the decoder as soon as its packet went in.
//
// Decoding and colour conversion run side by side; a request returns as soon as its own picture
// is converted. kContinuous: the frame threads go on decoding the next pictures while the calling
// thread converts one. kSingleSample: when the request is for the sample after the previous
// request's, it reads the next sample's packet and queues its decode on the decoder's decode-ahead
// queue ("DecodeAheadQueue-<label>", with a codec context of its own), then converts its own
// picture. The next request, if it is for that sample, waits for that decode and only converts
// the picture; any other request never waits for it and lets it go. A failure while decoding
// ahead is not logged: the request for that sample decodes it again and says what went wrong.
// Planar pictures need no conversion: the request returns once its picture is decoded.
//
// Samples are read straight from their (position, size) in the index's file (the descriptor the
// load checked, never the path again) when the index allows it, otherwise through the demuxer
// over that same file; after setMemoryBytes() they are read from a copy of the file in memory
// instead.
//
// Bounds: a request feeds at most the packets from its keyframe to the sample plus the decoder's
// reordering slack, and gives up after timeLimit; either way it logs one line and answers
// nullptr, and the next request starts afresh. The only threads a request waits for are its own
// decoder's helper queues (conversion bands, the decode ahead of its own sample), whose work
// always ends.
//
// Threads: one decoder serves one queue; decodeSample() is also safe to call from several
// threads (calls are serialised). setMemoryBytes() may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sources/MovieIndex.h"
#include "engine/sources/Picture.h"

namespace tolvane {

enum class DecodeMode { kContinuous, kSingleSample };

// A whole movie file's bytes held in memory (load-to-memory).
using MovieBytes = SharedBytes;

struct MovieDecoderOptions {
  DecodeMode mode = DecodeMode::kContinuous;
  // Decoder threads; 0: one per core for frame threads (kContinuous), one per core but one for
  // slice threads (kSingleSample), which wait for their slowest slice.
  int threads = 0;
  // Colour-conversion threads; 0: chosen per picture format (swscale: one for 8-bit 4:2:0, one per
  // core but one otherwise; the 10-bit planar converter: one per two cores, at most four).
  int convertThreads = 0;
  // The pictures' byte order: kPixelFormatBGRA or kPixelFormatRGBA (whichever the GL driver takes
  // without reordering bytes, see TextureSourceMovie).
  uint32_t pixelFormat = kPixelFormatBGRA;
  // Deliver planar pictures (kPixelFormatPlanarYUV) for the formats the GPU conversion takes.
  bool planarPictures = false;
  std::chrono::milliseconds timeLimit{2000};
};

class MovieDecoder {
 public:
  struct Stats {
    uint64_t packetsSent = 0;
    uint64_t restarts = 0;   // decodes that flushed the decoder and started at a keyframe
    uint64_t pictures = 0;
    uint64_t failures = 0;
  };

  // nullptr (logged) when the track's codec has no decoder or the decoder cannot be opened.
  static std::unique_ptr<MovieDecoder> open(std::shared_ptr<const MovieIndex> index,
                                            const MovieDecoderOptions& options, std::string label);
  ~MovieDecoder();
  MovieDecoder(const MovieDecoder&) = delete;
  MovieDecoder& operator=(const MovieDecoder&) = delete;

  // The picture of sample sampleIndex (presentation order), or nullptr (logged) on failure.
  std::shared_ptr<Picture> decodeSample(uint32_t sampleIndex);

  // The time limit of the next requests (options.timeLimit until then); any thread.
  void setTimeLimit(std::chrono::milliseconds limit);

  // Planar pictures or not from the next request on (options.planarPictures until then); any
  // thread.
  void setPlanarPictures(bool planar);

  // Reads samples from these bytes (a copy of the whole file) from the next request on; nullptr
  // goes back to the file.
  void setMemoryBytes(MovieBytes bytes);
  bool readsFromMemory() const;

  Stats stats() const;
  const MovieIndex& index() const { return *index_; }

  class Impl;

 private:
  MovieDecoder(std::shared_ptr<const MovieIndex> index, std::unique_ptr<Impl> impl, std::chrono::milliseconds timeLimit,
               bool planarPictures);
  std::shared_ptr<const MovieIndex> index_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex decodeMutex_;  // serialises decodes; held for a whole decode
  mutable std::mutex bytesMutex_;   // guards the three fields below; never held while decoding
  MovieBytes pendingBytes_;
  uint64_t bytesGeneration_ = 0;
  uint64_t appliedGeneration_ = 0;  // read and written under decodeMutex_
  std::atomic<int64_t> timeLimitMs_;
  std::atomic<bool> planarPictures_;
};

}  // namespace tolvane
