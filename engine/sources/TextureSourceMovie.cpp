#include "engine/sources/TextureSourceMovie.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/platform/Log.h"
#include "engine/platform/ThreadPriority.h"
#include "engine/render/GLState.h"

namespace tolvane {
namespace {

// GL format and type of a picture's bytes; format 0 for a layout the upload does not take.
struct PixelTransfer {
  GLenum format;
  GLenum type;
};
PixelTransfer transferFor(const Picture& picture, bool accelerated) {
  if (picture.pixelFormat() == kPixelFormatRGBA) return {GL_RGBA, GL_UNSIGNED_BYTE};
  if (picture.pixelFormat() == kPixelFormatBGRA)
    return {GL_BGRA, static_cast<GLenum>(accelerated ? GL_UNSIGNED_INT_8_8_8_8_REV : GL_UNSIGNED_BYTE)};
  return {0, 0};
}

std::atomic<uint32_t> gPreferredFormat{0};
std::atomic<TextureSourceMovie::Conversion> gConversion{TextureSourceMovie::Conversion::kByRenderer};

// Renderers that run on the CPU (Mesa's llvmpipe and softpipe, the classic swrast).
constexpr std::array<const char*, 3> kSoftwareRenderers{"llvmpipe", "softpipe", "Software Rasterizer"};

// Saves what an upload changes (enables, texture bindings, unpack state) and puts it back.
class UploadStateGuard {
 public:
  UploadStateGuard() {
    glPushAttrib(GL_ENABLE_BIT | GL_TEXTURE_BIT);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer_);
  }
  ~UploadStateGuard() {
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer_));
    glPopClientAttrib();
    glPopAttrib();
  }
  UploadStateGuard(const UploadStateGuard&) = delete;
  UploadStateGuard& operator=(const UploadStateGuard&) = delete;

 private:
  GLint unpackBuffer_ = 0;
};

// How long letting go of a slot waits for the driver to finish reading a picture in place.
constexpr uint64_t kPinnedReleaseWaitNs = 100'000'000;

// Points the slot's pixel buffer at the picture's own memory (GL_AMD_pinned_memory), leaving it
// bound to GL_PIXEL_UNPACK_BUFFER. False (the caller copies instead) when the driver cannot, the
// picture is not page-aligned, or the driver may still read the slot's previous picture. The first
// try per source decides whether the driver can; a later error only fails that upload.
bool readInPlace(MovieTextureSlot& slot, const std::shared_ptr<const Picture>& picture, int* usable,
                 const TextureSourceMovie& source) {
  const bool firstTry = *usable < 0;
  if (firstTry) *usable = epoxy_has_gl_extension("GL_AMD_pinned_memory") ? 1 : 0;
  if (*usable == 0 || reinterpret_cast<uintptr_t>(picture->data()) % Picture::kPageBytes != 0) return false;
  if (!slot.pinnedFence.clientWait(0)) return false;
  slot.pinnedFence.reset();
  slot.pinnedPicture.reset();
  if (firstTry) {
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  glBindBuffer(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, slot.pixelBuffer.name());
  glBufferData(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, static_cast<GLsizeiptr>(picture->dataSize()),
               const_cast<uint8_t*>(picture->data()), GL_STREAM_DRAW);
  const GLenum error = glGetError();
  glBindBuffer(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, 0);
  slot.pixelBufferBytes = 0;  // whatever happened, the buffer's own storage is gone
  if (error != GL_NO_ERROR) {
    if (firstTry) {
      LogFormat("%s: the driver cannot read pictures in place (GL error 0x%x), copying them instead",
                source.description().c_str(), error);
      *usable = 0;
    }
    return false;
  }
  slot.pinnedPicture = picture;
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, slot.pixelBuffer.name());
  return true;
}

// Deletes the slot's pixel buffer and lets go of the picture it reads in place once the driver is
// done with it. Without a current context, or when the driver is slow to finish, both go to the
// share group's deferred deletions: the upload was flushed when the slot was filled (the fence
// flushes), and the list runs on a later frame.
void releasePixelBuffer(MovieTextureSlot& slot) {
  if (slot.pinnedPicture && !slot.pinnedFence.clientWait(kPinnedReleaseWaitNs)) {
    struct Held {
      std::shared_ptr<const Picture> picture;
      GLuint buffer;
    };
    auto held = std::make_shared<Held>(Held{std::move(slot.pinnedPicture), slot.pixelBuffer.release()});
    if (!GLContext::shareGroupDeletions().push([held] {
          glDeleteBuffers(1, &held->buffer);
          held->picture.reset();
        })) {
      // The list refuses (full or closed): keep the memory rather than free what may be read.
      new std::shared_ptr<Held>(std::move(held));
    }
  }
  slot.pinnedFence.reset();
  slot.pixelBuffer.reset();
  slot.pinnedPicture.reset();
  slot.pixelBufferBytes = 0;
}

}  // namespace

TextureSourceMovie::TextureSourceMovie(TextureSourceSubType kind, const char* label, std::filesystem::path url,
                                       std::shared_ptr<const MediaFile> file, GLContext* parentContext,
                                       bool useAcceleration)
    : url_(std::move(url)),
      file_(std::move(file)),
      parentContext_(parentContext),
      accelerated_(useAcceleration),
      pictureFormat_(preferredPictureFormat()),
      planarPictures_(convertsOnGPU()) {
  setSubType(kind);
  setFlipVertical(true);
  setNeedsAspectFit(true);
  setUsesNormalizedCoords(true);
  setCodecSubType(kCodecRectangle);
  setIsReadyToDraw(false);
  const std::string self = description();
  texGenQueue_ = std::make_unique<SerialQueue>(stringFormat("%sGeneratorQueue-%s", label, self.c_str()));
  setPlayheadQueue(texGenQueue_.get());
  setPreloadQueue(
      std::make_unique<SerialQueue>(stringFormat("%sPreloadQueue-%s", label, self.c_str()), kPreloadQueueCapacity));
  // Below the host link's threads, before the decoders (and their own threads) are made.
  for (SerialQueue* queue : {texGenQueue_.get(), preloadQueue()})
    queue->async([] { setCurrentThreadPriority(ThreadPriority::kDecode); });
}

TextureSourceMovie::~TextureSourceMovie() {
  stopAllQueues();
  deleteTexture();
  postDeallocNotification();
}

void TextureSourceMovie::stopAllQueues() {
  // The preload queue first: its pinning may still queue a warm-up on the generator queue.
  stopQueues();
  setPlayheadQueue(nullptr);
  texGenQueue_.reset();
}

uint32_t TextureSourceMovie::preferredPictureFormat() {
  if (uint32_t known = gPreferredFormat.load()) return known;
  if (!GLContext::current()) return kPixelFormatBGRA;
  GLint format = 0;
  if (epoxy_gl_version() >= 43 || epoxy_has_gl_extension("GL_ARB_internalformat_query2")) {
    glGetInternalformativ(GL_TEXTURE_RECTANGLE, GL_RGBA8, GL_TEXTURE_IMAGE_FORMAT, 1, &format);
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  const uint32_t preferred = format == GL_RGBA ? kPixelFormatRGBA : kPixelFormatBGRA;
  gPreferredFormat.store(preferred);
  return preferred;
}

void TextureSourceMovie::setConversion(Conversion conversion) { gConversion.store(conversion); }
TextureSourceMovie::Conversion TextureSourceMovie::conversion() { return gConversion.load(); }

bool TextureSourceMovie::convertsOnGPU() {
  const Conversion conversion = gConversion.load();
  if (conversion != Conversion::kByRenderer) return conversion == Conversion::kGPU;
  if (!GLContext::current()) return false;
  const std::string renderer = GLContext::rendererString();
  return std::none_of(kSoftwareRenderers.begin(), kSoftwareRenderers.end(),
                      [&](const char* name) { return renderer.find(name) != std::string::npos; });
}

std::string TextureSourceMovie::description() const {
  const char* name = subType() == TextureSourceSubType::kAVF ? "TextureSourceAVF" : "TextureSourceVT";
  return stringFormat("<%s: %p>", name, static_cast<const void*>(this));
}

std::shared_ptr<const MovieIndex> TextureSourceMovie::openMovieIndexOfFile() const {
  return file_ ? openMovieIndex(file_) : openMovieIndex(url_.string());
}

bool TextureSourceMovie::openFile(std::shared_ptr<const MovieIndex> index, DecodeMode mode) {
  if (!index) return false;
  MovieDecoderOptions options;
  options.mode = mode;
  options.pixelFormat = pictureFormat_;
  options.planarPictures = planarPictures_;
  options.timeLimit = kFirstLoadTimeLimit;  // until finishFirstLoad()
  for (int32_t player = 0; player < 2; ++player) {
    // The playhead decoder gets every core (high resolutions at full rate need them; slice
    // threads leave one to the render queue, see MovieDecoderOptions); the preload
    // decoder, which decodes a few frames at a time, two threads: each frame thread holds its own
    // pictures, and a source's memory is mostly its decoders'.
    options.threads = player == kPlayheadPlayer ? 0 : 2;
    decoders_[static_cast<size_t>(player)] =
        MovieDecoder::open(index, options, stringFormat("%s player %d", description().c_str(), player));
    if (!decoders_[static_cast<size_t>(player)]) return false;
  }
  setCache(FrameCache::fromMovieIndex(index));
  return true;
}

MovieDecoder* TextureSourceMovie::decoder(int32_t player) const {
  return player == 0 || player == 1 ? decoders_[static_cast<size_t>(player)].get() : nullptr;
}

std::shared_ptr<const MovieIndex> TextureSourceMovie::movieIndex() const {
  auto cache = this->cache();
  return cache ? cache->movieIndex() : nullptr;
}

void TextureSourceMovie::finishFirstLoad() {
  texGenQueue_->drain();
  for (const auto& d : decoders_)
    if (d) d->setTimeLimit(kDecodeTimeLimit);
}

void TextureSourceMovie::setSizes(int width, int height) {
  const SizeD size{static_cast<double>(width), static_cast<double>(height)};
  setImageSize(size);
  setTextureSize(size);
  if (width > 0 && height > 0) setAspect(size.width / size.height);
}

bool TextureSourceMovie::updateForTime(const MediaTime& time) {
  requestPlayhead(texGenQueue_.get(), time);
  return true;
}

std::optional<TextureSource::StartFrame> TextureSourceMovie::startFrameToPrepare() const {
  if (!isReadyToDraw()) return std::nullopt;
  return TextureSourcePlayers::startFrameToPrepare();
}

bool TextureSourceMovie::uploadStartFrame(const CachedFrame& frame, bool otherSlot) {
  if (otherSlot) {
    const MovieTextureSlot& shown = slots_[frontBuffer_];
    const MovieTextureSlot& other = slots_[backBuffer_];
    const bool made = other.name && other.width == shown.width && other.height == shown.height &&
                      (other.pixelBuffer || !shown.pixelBuffer);
    if (made && shown.valid && shown.PTS == frame->PTS()) return true;
  }
  return uploadPixelBuffer(frame);
}

bool TextureSourceMovie::assingNewDataToCachedFrame(const CachedFrame& frame, int32_t player) {
  MovieDecoder* d = decoder(player);
  if (!d || !frame || !frame->valid()) return false;
  std::shared_ptr<Picture> picture = d->decodeSample(frame->sampleIndex());
  if (!picture) return false;
  frame->storeDecoded(std::move(picture));
  return true;
}

bool TextureSourceMovie::deallocCachedFrameData(const CachedFrame& frame) {
  if (frame) frame->cvpbRelease();
  return true;
}

uint64_t TextureSourceMovie::getCPUDataSizeForBuffer(const CachedFrame& frame) const {
  return frame ? frame->pixelBufferSize() : 0;
}

void TextureSourceMovie::swapBuffers() { std::swap(frontBuffer_, backBuffer_); }

void TextureSourceMovie::showBackSlot(const MediaTime& pts) {
  MovieTextureSlot& back = slots_[backBuffer_];
  back.PTS = pts;
  back.valid = true;
  swapBuffers();
  slots_[backBuffer_].valid = false;
  uploads_.fetch_add(1, std::memory_order_relaxed);
}

bool TextureSourceMovie::uploadPixelBuffer(const CachedFrame& frame) {
  std::shared_ptr<const Picture> picture = frame->cvpb();
  if (picture && picture->planar()) {
    if (uploadPlanar(frame, *picture)) return true;
    // The GPU cannot convert: packed pictures from now on, and this one converted here.
    for (const auto& d : decoders_)
      if (d) d->setPlanarPictures(false);
    if (!fallbackConverter_) fallbackConverter_ = std::make_unique<PictureConverter>(1, pictureFormat_);
    std::shared_ptr<Picture> packed = fallbackConverter_->convert(*picture);
    if (!packed) return false;
    packed->pts = picture->pts;
    frame->setCVPB(std::move(packed));
  }
  return accelerated_ ? uploadPixelBufferUsingPBO(frame) : uploadPixelBufferCPU(frame);
}

bool TextureSourceMovie::uploadPlanar(const CachedFrame& frame, const Picture& picture) {
  if (!yuvPass_) yuvPass_ = std::make_unique<YuvToRgbaPass>();
  if (yuvPass_->failed()) return false;
  const int width = picture.width();
  const int height = picture.height();
  MovieTextureSlot& back = slots_[backBuffer_];
  back.valid = false;
  back.target = GL_TEXTURE_RECTANGLE;
  {
    UploadStateGuard guard;
    glActiveTexture(GL_TEXTURE0);
    if (!back.name) back.name = GLTexture::generate();
    glBindTexture(back.target, back.name.name());
    setLinearClampSampling(back.target);
    if (back.width != width || back.height != height) {
      glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
      glTexImage2D(back.target, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      back.width = width;
      back.height = height;
    }
    glBindTexture(back.target, 0);
  }
  if (!yuvPass_->draw(picture, back.target, back.name.name())) return false;
  setSizes(width, height);
  showBackSlot(frame->PTS());
  return true;
}

bool TextureSourceMovie::uploadPixelBufferCPU(const CachedFrame& frame) {
  std::shared_ptr<const Picture> picture = frame->cvpb();
  if (!picture) return false;
  const PixelTransfer transfer = transferFor(*picture, false);
  const int width = static_cast<int>(frame->getWidthCPU());
  const int height = picture->height();
  if (transfer.format == 0 || width <= 0 || height <= 0) return false;
  MovieTextureSlot& back = slots_[backBuffer_];
  back.valid = false;
  back.target = GL_TEXTURE_RECTANGLE;
  setSizes(width, height);
  {
    UploadStateGuard guard;
    glActiveTexture(GL_TEXTURE0);
    glEnable(back.target);
    if (!back.name) back.name = GLTexture::generate();
    glBindTexture(back.target, back.name.name());
    setLinearClampSampling(back.target);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    if (back.width != width || back.height != height) {
      glTexImage2D(back.target, 0, GL_RGBA8, width, height, 0, transfer.format, transfer.type, picture->data());
      back.width = width;
      back.height = height;
    } else {
      glTexSubImage2D(back.target, 0, 0, 0, width, height, transfer.format, transfer.type, picture->data());
    }
    glBindTexture(back.target, 0);
  }
  showBackSlot(frame->PTS());
  return true;
}

bool TextureSourceMovie::uploadPixelBufferUsingPBO(const CachedFrame& frame) {
  std::shared_ptr<const Picture> picture = frame->cvpb();
  if (!picture) return false;
  const PixelTransfer transfer = transferFor(*picture, true);
  if (transfer.format == 0) return false;
  const int width = picture->width();
  const int height = picture->height();
  const size_t bytes = picture->dataSize();
  MovieTextureSlot& back = slots_[backBuffer_];
  back.valid = false;
  back.target = GL_TEXTURE_RECTANGLE;
  bool filled = false;
  {
    UploadStateGuard guard;
    glActiveTexture(GL_TEXTURE0);
    glEnable(back.target);
    if (!back.name) back.name = GLTexture::generate();
    if (!back.pixelBuffer) back.pixelBuffer = GLBuffer::generate();
    glBindTexture(back.target, back.name.name());
    setLinearClampSampling(back.target);
    const bool inPlace = readInPlace(back, picture, &pinnedMemory_, *this);
    filled = inPlace;
    if (!inPlace) {
      glBindBuffer(GL_PIXEL_UNPACK_BUFFER, back.pixelBuffer.name());
      // Storage is made once per size; each slot has its own buffer, last used two uploads ago,
      // and invalidating it on mapping lets the driver hand out fresh memory if that is still busy.
      if (back.pixelBufferBytes != bytes) {
        glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_DRAW);
        back.pixelBufferBytes = bytes;
      }
      void* mapped = glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes),
                                      GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
      if (mapped) {
        std::memcpy(mapped, picture->data(), bytes);
        filled = glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER) == GL_TRUE;
      }
    }
    if (filled) {
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(picture->bytesPerRow() / 4));
      glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
      if (back.width != width || back.height != height) {
        glTexImage2D(back.target, 0, GL_RGBA8, width, height, 0, transfer.format, transfer.type, nullptr);
        back.width = width;
        back.height = height;
      } else {
        glTexSubImage2D(back.target, 0, 0, 0, width, height, transfer.format, transfer.type, nullptr);
      }
      // The picture stays with the slot until the driver has read it.
      if (inPlace) back.pinnedFence = GLFence::insert();
    }
    glBindTexture(back.target, 0);
  }
  if (!filled) {
    LogFormat("%s: pixel buffer upload failed", description().c_str());
    return false;
  }
  setSizes(width, height);
  showBackSlot(frame->PTS());
  return true;
}

bool TextureSourceMovie::bindTextureForTime(const MediaTime& time, GLenum textureUnit) {
  auto cache = this->cache();
  CachedFrame sample = cache ? sampleForTime(*cache, time) : nullptr;
  CachedFrame chosen;
  BindStatus outcome = BindStatus::kNotInRAM;
  if (sample) {
    if (sample->inRAM()) {
      chosen = sample;
      outcome = BindStatus::kBound;
    } else if (CachedFrame next = sample->nextSample(); next && next->inRAM()) {
      chosen = std::move(next);
      outcome = BindStatus::kNextUsed;
    } else if (CachedFrame previous = sample->previousSample(); previous && previous->inRAM()) {
      chosen = std::move(previous);
      outcome = BindStatus::kPreviousUsed;
    }
  }
  if (chosen && !(chosen->PTS() == slots_[frontBuffer_].PTS && slots_[frontBuffer_].valid)) uploadPixelBuffer(chosen);

  if (fixedFunctionUnits_ == 0) glGetIntegerv(GL_MAX_TEXTURE_UNITS, &fixedFunctionUnits_);
  // Units past the fixed-function ones take no enable or environment state (GL refuses it).
  const bool fixedFunction = textureUnit < GL_TEXTURE0 + static_cast<GLenum>(fixedFunctionUnits_);
  const MovieTextureSlot& front = slots_[frontBuffer_];
  glActiveTexture(textureUnit);
  bool bound = false;
  if (front.valid) {
    if (fixedFunction) glEnable(front.target);
    glBindTexture(front.target, front.name.name());
    setLinearClampSampling(front.target);
    if (fixedFunction) glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glActiveTexture(GL_TEXTURE0);
    bound = true;
  } else {
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  if (outcome == BindStatus::kBound && !front.valid) outcome = BindStatus::kInRAMNotBound;
  countBind(outcome);
  return bound;
}

MediaTime TextureSourceMovie::shownTime() const {
  const MovieTextureSlot& front = slots_[frontBuffer_];
  return front.valid ? front.PTS : MediaTime::invalid();
}

void TextureSourceMovie::setRenderer(int) {}

void TextureSourceMovie::deleteTexture() {
  for (MovieTextureSlot& slot : slots_) {
    if (slot.name && GLContext::current()) glBindTexture(slot.target, 0);
    slot.name.reset();
    releasePixelBuffer(slot);
    slot.valid = false;
    slot.width = slot.height = 0;
    slot.target = 0;
  }
  yuvPass_.reset();
}

bool TextureSourceMovie::freeCPUResources() { return TextureSourcePlayers::freeCPUResources(); }

bool TextureSourceMovie::freeUnusedData() {
  TextureSourcePlayers::freeUnusedData();
  return true;
}

}  // namespace tolvane
