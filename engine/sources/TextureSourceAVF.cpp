/*
 * Plays a movie through TextureSourceMovie's decoders. The constructor only queues firstLoad on
 * the preload queue. firstLoad opens the file's index, decodes the start collection, then sets
 * readyToPlay before readyToDraw, and playhead requests reach the base class only after that.
 * Load-to-memory reads the movie's own file in chunks into one shared buffer, gives that buffer to
 * both decoders and keeps it in bytes_ under bytesMutex_. releaseLoadramBuffers undoes this while
 * inRam_ is set, and freeCPUResources runs it before the base class frees its own data.
 */
#include "engine/sources/TextureSourceAVF.h"

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

// Live instances: raised and logged in the constructor, lowered in the destructor, read by
// liveCount.
std::atomic<int> gLiveSources{0};
// Bytes read per pass, so a cancel is seen between chunks of 8 << 20 = 8,388,608 bytes.
constexpr size_t kReadChunkBytes = 8 << 20;
// A successful load is reported as an open-ended range, because the whole file is in memory
// whatever times were asked for.
const MediaTime kPositiveInfinity{0, 1, MediaTime::kValid | MediaTime::kPositiveInfinity, 0};
const MediaTime kNegativeInfinity{0, 1, MediaTime::kValid | MediaTime::kNegativeInfinity, 0};

}  // namespace

TextureSourceAVF::TextureSourceAVF(const std::filesystem::path& url, int32_t videoTrackIndex, GLContext* parentContext,
                                   const MediaTime& seekTo, bool useAcceleration,
                                 std::shared_ptr<const MediaFile> file)
    : TextureSourceMovie(TextureSourceSubType::kAVF, "AVF", url, std::move(file), parentContext, useAcceleration) {
  // The task captures this, which is why the destructor stops the queues before anything else.
  preloadQueue()->async([this, videoTrackIndex, seekTo] { firstLoad(videoTrackIndex, seekTo); });
  LogFormat("DEBUGCOUNT AVF: %d", ++gLiveSources);
}

TextureSourceAVF::~TextureSourceAVF() {
  stopAllQueues();
  --gLiveSources;
}

int TextureSourceAVF::liveCount() { return gLiveSources.load(); }

void TextureSourceAVF::firstLoad(int32_t videoTrackIndex, const MediaTime& seekTo) {
  // An empty url or negative track index skips opening, but the first load still finishes and the
  // source becomes ready with no frames.
  if (!url_.empty() && videoTrackIndex >= 0) {
    if (auto index = openMovieIndexOfFile()) {
      setSizes(index->width, index->height);
      openFile(std::move(index), DecodeMode::kContinuous);
    }
  }
  cacheFrameTypeSync(CacheFrameType::kStartCollection, seekTo, kPreloadPlayer);
  finishFirstLoad();
  // The allocation notice goes out before the source says it is ready, so whoever waits for
  // ready has seen it.
  const SizeD size = textureSize();
  // 8 bytes a texel, multiplied in 64 bits: 1920 x 1080 posts 16,588,800 bytes.
  postGPUAllocNotification(static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) * 8);
  // Ready to play before ready to draw: a caller that starts playing once the source is ready to
  // draw must not have its first playhead requests dropped.
  readyToPlay_.store(true);
  setIsReadyToDraw(true);
}

CachedFrame TextureSourceAVF::sampleForTime(const FrameCache& cache, const MediaTime& time) const {
  return cache.getSampleForTimeAVF(time);
}

void TextureSourceAVF::runPlayheadRequest(const MediaTime& time) {
  // Requests that come before firstLoad sets readyToPlay_ are dropped, not held back.
  if (!readyToPlay()) return;
  TextureSourceMovie::runPlayheadRequest(time);
}

MovieBytes TextureSourceAVF::readWholeFile(const MediaFile& file, uint64_t sizeBytes, bool* cancelled) {
  *cancelled = false;
  // A shared buffer, so the same bytes go to both decoders and to bytes_.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  bytes->resize(static_cast<size_t>(sizeBytes));
  size_t at = 0;
  while (at < bytes->size()) {
    // On cancel no partial buffer is returned; *cancelled lets the caller tell this apart from a
    // read failure.
    if (shouldCancelLoadram()) {
      *cancelled = true;
      return nullptr;
    }
    const size_t chunk = std::min(kReadChunkBytes, bytes->size() - at);
    // A 20 MiB file is read as 8, 8 and 4 MiB. A short read returns nullptr with *cancelled false,
    // which the caller reports as a file error.
    if (!file.readExactlyAt(static_cast<int64_t>(at), bytes->data() + at, chunk)) return nullptr;
    at += chunk;
  }
  return bytes;
}

bool TextureSourceAVF::cacheTimeRangeSyncStartingAt(const MediaTime& start, const MediaTime& end) {
  // A second load while one runs is refused with a notice, not queued.
  if (loadramInProgress()) {
    postNotificationLoadramInProgress();
    return false;
  }
  // Unload only when both times are invalid; one valid time still loads the whole file.
  if (!start.isValid() && !end.isValid()) {
    unloadRam();
    return true;
  }
  setLoadramInProgress(true);
  // The movie's own file, as its decoders read it.
  const std::shared_ptr<const MovieIndex> index = movieIndex();
  const std::shared_ptr<const MediaFile> file = index ? index->file : nullptr;
  // -1 stands for no index or no file and is treated as an error below.
  const int64_t size = file ? file->sizeBytes() : -1;
  const bool error = size < 0;
  const uint64_t fileBytes = error ? 0 : static_cast<uint64_t>(size);
  const uint64_t limit = loadramLimitBytes();
  // Checked before allocating; a file exactly at the limit is accepted.
  if (!error && fileBytes > limit) {
    LogFormat("%s: load to memory refused: the file has %llu bytes, the limit is %llu", description().c_str(),
              static_cast<unsigned long long>(fileBytes), static_cast<unsigned long long>(limit));
    setLoadramInProgress(false);
    postNotificationLoadramFileError();
    return false;
  }
  bool cancelled = false;
  // With no size or no decoder 0 the read is skipped, and the null result is reported below as a
  // read failure.
  MovieBytes bytes = (error || !decoder(0)) ? nullptr : readWholeFile(*file, fileBytes, &cancelled);
  if (cancelled) {
    // A cancel clears its own request, so the next load does not stop at once, and posts no
    // notice.
    setShouldCancelLoadram(false);
    setLoadramInProgress(false);
    return false;
  }
  if (!bytes) {
    LogFormat("%s: cannot read %s into memory", description().c_str(), url_.c_str());
    setLoadramInProgress(false);
    postNotificationLoadramFileError();
    return false;
  }
  for (int32_t player = 0; player < 2; ++player) decoder(player)->setMemoryBytes(bytes);
  {
    // bytes_ is only written or taken under bytesMutex_.
    std::lock_guard lock(bytesMutex_);
    bytes_ = bytes;
  }
  // Set only after the decoders and bytes_ hold the buffer, because releaseLoadramBuffers does
  // nothing while this is false.
  inRam_.store(true);
  setLoadramInProgress(false);
  postNotificationLoadramSuccessStart(kNegativeInfinity, kPositiveInfinity, bytes->size());
  return true;
}

void TextureSourceAVF::releaseLoadramBuffers() {
  if (!inRam_.load()) return;
  for (int32_t player = 0; player < 2; ++player)
    if (MovieDecoder* d = decoder(player)) d->setMemoryBytes(nullptr);
  // The buffer is moved out under the lock and released when this local goes out of scope, after
  // the lock is let go.
  MovieBytes dropped;
  {
    std::lock_guard lock(bytesMutex_);
    dropped = std::move(bytes_);
  }
  inRam_.store(false);
}

bool TextureSourceAVF::freeCPUResources() {
  // The memory copy is dropped before the base class frees its resources.
  releaseLoadramBuffers();
  return TextureSourceMovie::freeCPUResources();
}

}  // namespace tolvane
