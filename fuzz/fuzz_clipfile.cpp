// Fuzzes what a clip load reads of a file, over any bytes: the file is checked and opened once
// (MediaFile) and read as the load and the players read it, through FFmpeg over that descriptor
// (nothing else may be opened): the picture size an image header declares, the still-image
// decoder, the movie index and, for a small Hap track, its first frames. Whatever the bytes, the
// index must hold together: every shown sample names a packet, and its keyframe comes at or before
// it.
//
// Input: byte 0 picks the file's name extension (FFmpeg guesses some formats by it), the rest is
// the file. Pictures are decoded only up to 64 pixels a side and Hap frames only for tracks up to
// 256 x 256, so that no input asks for more memory than a fuzzer allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/platform/MediaFileCheck.h"
#include "engine/sources/HapDXTOutput.h"
#include "engine/sources/ImageDecoder.h"
#include "engine/sources/MovieIndex.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr const char* kExtensions[] = {".mov", ".mp4", ".mkv", ".avi", ".png", ".jpg", ".gif", ".bmp", ".tga", ".m3u8"};
constexpr size_t kExtensionCount = sizeof kExtensions / sizeof kExtensions[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  fuzz::quietLog();
  static const bool quietFFmpeg = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quietFFmpeg;
  if (size < 1) return 0;
  const char* extension = kExtensions[data[0] % kExtensionCount];
  const std::string path = (fuzz::runFolder() / (std::string("clip") + extension)).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
  }
  const std::shared_ptr<const MediaFile> file = MediaFile::open(path);
  if (!file) abort();  // a regular file the harness has just written

  (void)declaredPictureSize(*file);
  std::string error;
  (void)decodeImageFile(file, error, 64);

  MovieIndexOptions options;
  options.maxSamples = 256;
  const std::shared_ptr<const MovieIndex> index = openMovieIndex(file, options);
  if (!index) return 0;
  for (uint32_t i = 0; i < index->samples.size(); ++i) {
    const uint32_t packet = index->samples[i].packet;
    if (packet >= index->packets.size()) abort();
    if (index->keyframeBefore(i) > packet) abort();
  }
  if (index->width > 0 && index->height > 0 && index->width <= 256 && index->height <= 256) {
    if (auto hap = HapDXTOutput::open(index, "fuzz")) {
      for (uint32_t i = 0; i < index->samples.size() && i < 3; ++i) (void)hap->allocFrameForSample(i);
    }
  }
  return 0;
}
