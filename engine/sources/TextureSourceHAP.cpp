/*
 * Plays a Hap movie through two HapDXTOutput decoders, one per player, and two texture slots that
 * serve as front and back buffers. In asynchronous mode the start frames are pinned on the preload
 * queue and playhead requests go to the generator queue. bindTextureForTime then uploads the
 * in-memory frame nearest the request into the back slot and swaps. In synchronous mode
 * updateForTime decodes and uploads at once in a private GL context, fencing the back slot before
 * the swap. Each upload takes codec, texture size and aspect from the frame, so drawing follows
 * the front slot.
 */
#include "engine/sources/TextureSourceHAP.h"

#include "engine/platform/Log.h"
#include "engine/platform/ThreadPriority.h"

namespace tolvane {
namespace {

// Live instances, logged on construction and read by liveCount.
std::atomic<int> gLiveSources{0};

}  // namespace

TextureSourceHAP::TextureSourceHAP(const std::filesystem::path& url, int32_t videoTrackIndex, GLContext*,
                                   const MediaTime& seekTo, bool useAsynchronousMode,
                                   std::shared_ptr<const MediaFile> file)
    : asyncMode_(useAsynchronousMode) {
  setSubType(TextureSourceSubType::kHap);
  setFlipVertical(true);
  setNeedsAspectFit(true);
  setUsesNormalizedCoords(true);
  setCodecSubType(kCodecNone);
  setIsReadyToDraw(false);
  const std::string self = description();
  // The generator queue also serves as the playhead queue.
  noiseGenQueue_ = std::make_unique<SerialQueue>(stringFormat("HapGeneratorQueue-%s", self.c_str()));
  setPlayheadQueue(noiseGenQueue_.get());
  setPreloadQueue(std::make_unique<SerialQueue>(stringFormat("HapPreloadQueue-%s", self.c_str()), kPreloadQueueCapacity));
  // The priority is the first task on each queue, so it is in place before any decode queued
  // later.
  for (SerialQueue* queue : {noiseGenQueue_.get(), preloadQueue()})
    queue->async([] { setCurrentThreadPriority(ThreadPriority::kDecode); });

  openFile(url, std::move(file), videoTrackIndex);
  if (asyncMode_) {
    // Waits for the start frames to be pinned. A false result, when the queue is stopping, is only
    // logged and construction goes on.
    const bool pinned =
        preloadQueue()->sync([&] { cacheFrameTypeSync(CacheFrameType::kStartCollection, seekTo, kPreloadPlayer); });
    if (!pinned) LogFormat("%s: start frames not pinned, the preload queue is stopping", self.c_str());
  } else {
    // Synchronous mode uploads the frame at seekTo at once, creating the private context on first
    // use.
    sendDecodedFrameToGLForTime(seekTo);
  }
  // 8 bytes a pixel: 1920 x 1080 posts 16,588,800 bytes.
  postGPUAllocNotification(uint64_t{width()} * height() * 8);
  LogFormat("DEBUGCOUNT HAP: %d", ++gLiveSources);
}

TextureSourceHAP::~TextureSourceHAP() {
  // No queued decode may run against a half-destroyed source. The preload queue first: its
  // pinning may still queue a warm-up on the generator queue.
  stopQueues();
  // The playhead queue is detached before the generator queue it points to is destroyed.
  setPlayheadQueue(nullptr);
  noiseGenQueue_.reset();
  --gLiveSources;
  // Textures and fences are cleared before the private context goes.
  deleteTexture();
  ownContext_.reset();
  postDeallocNotification();
}

int TextureSourceHAP::liveCount() { return gLiveSources.load(); }

std::string TextureSourceHAP::description() const {
  return stringFormat("<TextureSourceHAP: %p>", static_cast<const void*>(this));
}

void TextureSourceHAP::setRenderer(int) {}

MediaTime TextureSourceHAP::shownTime() const {
  const HapTextureDescription& front = slots_[frontBuffer_];
  // Invalid while the front slot holds no picture.
  return front.valid ? front.PTS : MediaTime::invalid();
}

void TextureSourceHAP::openFile(const std::filesystem::path& url, std::shared_ptr<const MediaFile> file,
                                int32_t videoTrackIndex) {
  std::shared_ptr<const MovieIndex> index;
  // A given file is used before the url.
  if (file)
    index = openMovieIndex(std::move(file));
  else if (!url.empty())
    index = openMovieIndex(url.string());
  // Without an index, the source gets an empty cache named after the file, so lookups still have a
  // cache.
  setCache(index ? FrameCache::fromMovieIndex(index) : FrameCache::fromSamples({}, url.filename().string()));
  if (!index || videoTrackIndex < 0) return;
  for (int32_t player = 0; player < 2; ++player) {
    hapOutput_[static_cast<size_t>(player)] =
        HapDXTOutput::open(index, stringFormat("%s output %d", description().c_str(), player));
    // If player 0's output fails, player 1 is not tried and the sizes stay unset.
    if (!hapOutput_[static_cast<size_t>(player)]) return;
  }
  const SizeD natural{static_cast<double>(index->width), static_cast<double>(index->height)};
  setTextureSize(natural);
  setImageSize(natural);
  setAspect(natural.width / natural.height);
}

HapDXTOutput* TextureSourceHAP::output(int32_t player) const {
  // Any index other than 0 or 1 gives nullptr, which callers check.
  return player == 0 || player == 1 ? hapOutput_[static_cast<size_t>(player)].get() : nullptr;
}

void TextureSourceHAP::noteDecodedSize(const HapFrame& frame) {
  width_.store(frame.imgSize.width);
  height_.store(frame.imgSize.height);
  setImageSize(SizeD{static_cast<double>(frame.imgSize.width), static_cast<double>(frame.imgSize.height)});
}

std::shared_ptr<const HapFrame> TextureSourceHAP::getDecodedFrameForTime(const MediaTime& time, int32_t player) {
  HapDXTOutput* out = output(player);
  if (!out) return nullptr;
  auto frame = out->allocFrameForTime(time);
  if (frame) noteDecodedSize(*frame);
  return frame;
}

bool TextureSourceHAP::assingNewDataToCachedFrame(const CachedFrame& frame, int32_t player) {
  HapDXTOutput* out = output(player);
  if (!out || !frame || !frame->valid()) return false;
  // The record's own sample, by number: exact even where times would round.
  auto decoded = out->allocFrameForSample(frame->sampleIndex());
  if (!decoded) return false;
  noteDecodedSize(*decoded);
  frame->storeDecoded(nullptr, std::make_shared<HapCpuFrame>(std::move(decoded)));
  return true;
}

uint64_t TextureSourceHAP::getCPUDataSizeForBuffer(const CachedFrame& frame) const {
  if (!frame) return 0;
  auto data = frame->cpuData();
  // 0 when there is no record or no CPU data.
  return data ? data->byteSize() : 0;
}

void TextureSourceHAP::releaseLoadramBuffers() { releaseLoadramPins(); }

void TextureSourceHAP::runPlayheadRequest(const MediaTime& time) {
  if (!cache()) return;
  // Readiness follows whether pinning at the playhead succeeded.
  setIsReadyToDraw(pinPlayheadAndDecodeAhead(time));
}

bool TextureSourceHAP::uploadStartFrame(const CachedFrame& frame, bool) {
  // Start frames are taken this way only in asynchronous mode.
  if (!asyncMode_) return false;
  auto data = std::dynamic_pointer_cast<const HapCpuFrame>(frame->cpuData());
  if (!data || !sendDecodedFrameToGL(data->frame().get(), frame->PTS(), slots_[backBuffer_])) return false;
  swapBuffers();
  setIsReadyToDraw(slots_[frontBuffer_].valid);
  return true;
}

bool TextureSourceHAP::updateForTime(const MediaTime& time) {
  if (asyncMode_) {
    requestPlayhead(noiseGenQueue_.get(), time);
  } else {
    sendDecodedFrameToGLForTime(time);
  }
  // Returns false in both modes.
  return false;
}

bool TextureSourceHAP::sendDecodedFrameToGL(const HapFrame* frame, const MediaTime& time, HapTextureDescription& slot) {
  // The slot is marked empty first, so a failed upload leaves it empty, not stale.
  slot.valid = false;
  if (!frame) return false;
  noteDecodedSize(*frame);
  const HapUploadResult result = uploadHapFrame(*frame, time, slot);
  if (!result.ok) return false;
  uploads_.fetch_add(1, std::memory_order_relaxed);
  // The codec changes only with a picture that will be shown, so that the draw program always
  // matches the front slot.
  setCodecSubType(frame->codecSubType);
  // The textures are exactly the planes' size (a smaller frame remakes them, HapTextures.h).
  setTextureSize(SizeD{static_cast<double>(frame->dxtImgSize.width), static_cast<double>(frame->dxtImgSize.height)});
  if (frame->imgSize.height > 0) {
    setAspect(static_cast<double>(frame->imgSize.width) / static_cast<double>(frame->imgSize.height));
  }
  // Posted only when textures were made: the bytes of both slots together.
  if (result.textureMade) postGPUAllocNotification(slots_[0].gpuBytes() + slots_[1].gpuBytes());
  return true;
}

void TextureSourceHAP::swapBuffers() {
  // The indices always stay complementary: front 0 and back 1 become front 1 and back 0.
  frontBuffer_ = 1 - frontBuffer_;
  backBuffer_ = 1 - backBuffer_;
}

bool TextureSourceHAP::bindTextureForTime(const MediaTime& time, GLenum textureUnit) {
  auto cache = this->cache();
  CachedFrame sample = cache ? sampleForTime(*cache, time) : nullptr;
  // If the record is not in memory, the next sample is tried first, then the previous one: a
  // request at frame 10 with only 11 loaded shows 11.
  if (sample && !sample->inRAM()) {
    if (CachedFrame next = sample->nextSample(); next && next->inRAM()) {
      sample = std::move(next);
    } else if (CachedFrame previous = sample->previousSample(); previous && previous->inRAM()) {
      sample = std::move(previous);
    }
  }
  const HapTextureDescription& front = slots_[frontBuffer_];
  // Uploads only when the front slot is empty or shows another time, so repeated binds at one time
  // do not upload again.
  if (sample && sample->inRAM() && (!front.valid || !(front.PTS == sample->PTS()))) {
    // A record can be flagged in memory and lose its data to a release meanwhile: then there is
    // nothing new to show and the front slot stays.
    auto data = std::dynamic_pointer_cast<const HapCpuFrame>(sample->cpuData());
    if (data && sendDecodedFrameToGL(data->frame().get(), sample->PTS(), slots_[backBuffer_])) {
      swapBuffers();
      setIsReadyToDraw(slots_[frontBuffer_].valid);
    }
  }
  const HapTextureDescription& shown = slots_[frontBuffer_];
  if (!shown.valid) {
    // Unit zero is unbound so nothing stale is sampled, and false is returned.
    bindUnitZero(textureUnit);
    return false;
  }
  // The wait runs only when this slot has a fence, which synchronous uploads set.
  if (GLFence& fence = slotFences_[frontBuffer_]) fence.waitOnGPU();
  return bindHapSlot(shown, textureUnit);
}

void TextureSourceHAP::bindUnitZero(GLenum textureUnit) {
  glActiveTexture(textureUnit);
  glBindTexture(GL_TEXTURE_2D, 0);
}

bool TextureSourceHAP::sendDecodedFrameToGLForTime(const MediaTime& time) {
  // The private context is made lazily, on the first synchronous upload.
  if (!ownContext_) {
    ownContext_ = GLContext::create(stringFormat("HapUpload-%s", description().c_str()));
    if (!ownContext_) return false;
  }
  bool ok = false;
  {
    ScopedGLContext scope(*ownContext_);
    // If the context cannot be made current, the slots stay untouched.
    if (!scope.ok()) return false;
    ok = decodeFrameAndSendToGLForTime(time, backBuffer_, kPlayheadPlayer);
    // The fence also flushes, so the upload reaches the GPU before another context binds it.
    if (ok) slotFences_[backBuffer_] = GLFence::insert();
  }
  if (ok) {
    swapBuffers();
    setIsReadyToDraw(slots_[frontBuffer_].valid);
  }
  return ok;
}

bool TextureSourceHAP::decodeFrameAndSendToGLForTime(const MediaTime& time, uint32_t slotIndex, int32_t player) {
  auto cache = this->cache();
  CachedFrame sample = cache ? sampleForTime(*cache, time) : nullptr;
  // Only slots 0 and 1 exist.
  if (!sample || slotIndex > 1) return false;
  std::shared_ptr<const HapFrame> frame;
  if (sample->inRAM()) {
    // Frame data already in memory is used before a fresh decode.
    if (auto data = std::dynamic_pointer_cast<const HapCpuFrame>(sample->cpuData())) frame = data->frame();
  }
  if (!frame) {
    // Decoded for this upload only; the cache does not keep it.
    HapDXTOutput* out = output(player);
    if (out) frame = out->allocFrameForSample(sample->sampleIndex());
  }
  return sendDecodedFrameToGL(frame.get(), sample->PTS(), slots_[slotIndex]);
}

void TextureSourceHAP::deleteTexture() {
  // Clears both slots and their fences.
  for (HapTextureDescription& slot : slots_) slot.clear();
  for (GLFence& fence : slotFences_) fence.reset();
}

}  // namespace tolvane
