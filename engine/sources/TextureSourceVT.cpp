/*
 * Builds the VT movie source without blocking the caller: the constructor queues firstLoad on the
 * preload queue and counts live sources in an atomic that the destructor lowers. firstLoad picks
 * the decode mode from the movie index, opens the file, caches the start collection synchronously,
 * sizes the source from its first frame and only then marks it ready.
 */
#include "engine/sources/TextureSourceVT.h"

#include "engine/platform/Log.h"

namespace tolvane {
namespace {
std::atomic<int> gLiveSources{0};
}

TextureSourceVT::TextureSourceVT(const std::filesystem::path& url, int32_t videoTrackIndex, GLContext* parentContext,
                                 const MediaTime& seekTo, bool useAcceleration,
                                 std::shared_ptr<const MediaFile> file)
    : TextureSourceMovie(TextureSourceSubType::kVT, "VT", url, std::move(file), parentContext, useAcceleration) {
  preloadQueue()->async([this, videoTrackIndex, seekTo] { firstLoad(videoTrackIndex, seekTo); });
  LogFormat("DEBUGCOUNT VT: %d", ++gLiveSources);
}

TextureSourceVT::~TextureSourceVT() {
  stopAllQueues();
  --gLiveSources;
}

int TextureSourceVT::liveCount() { return gLiveSources.load(); }

void TextureSourceVT::firstLoad(int32_t videoTrackIndex, const MediaTime& seekTo) {
  // With no url or a negative track nothing is opened, but the start-collection request,
  // finishFirstLoad and the ready flag still run; the sizes stay 0 x 0 when cache() gives nothing.
  if (!url_.empty() && videoTrackIndex >= 0) {
    auto index = openMovieIndexOfFile();
    // Codecs whose samples depend on each other cannot be decoded one sample at a time.
    DecodeMode mode = DecodeMode::kSingleSample;
    if (index && !index->intraOnly) {
      LogFormat("%s: %s is not an intra-only codec, decoding it with a continuous decoder", description().c_str(),
                url_.filename().c_str());
      mode = DecodeMode::kContinuous;
    }
    openFile(std::move(index), mode);
  }
  cacheFrameTypeSync(CacheFrameType::kStartCollection, seekTo, kPreloadPlayer);
  finishFirstLoad();
  int width = 0;
  int height = 0;
  if (auto cache = this->cache()) {
    const CachedFrame first = cache->startCollection()[0];
    width = static_cast<int>(accelerated() ? first->getWidth() : first->getWidthCPU());
    height = static_cast<int>(first->getHeight());
  }
  // The allocation notice counts 8 bytes per pixel: 1920 x 1080 gives 16,588,800.
  setSizes(width, height);
  // The allocation notice goes out before the source says it is ready, so whoever waits for
  // ready has seen it.
  postGPUAllocNotification(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 8);
  setIsReadyToDraw(true);
}

void TextureSourceVT::releaseLoadramBuffers() { releaseLoadramPins(); }

uint64_t TextureSourceVT::estimatedFrameBytes() const {
  auto index = movieIndex();
  // Four bytes per pixel, so 1920 x 1080 gives 8,294,400; 0 while there is no movie index.
  return index ? static_cast<uint64_t>(index->width) * static_cast<uint64_t>(index->height) * 4 : 0;
}

}  // namespace tolvane
