/*
 * Keeps a still image as one RGBA texture and binds it. Each load decodes and prepares the pixels,
 * uploads them in the source's own context under glMutex_, and only then swaps the new texture and
 * its fence in under textureMutex_. Binds read that pair under the same lock and wait on the fence
 * on the GPU, so a replacement queued by replaceFile() is never seen half-written. The destructor
 * ends the loader queue before deleting the texture.
 */
#include "engine/sources/TextureSourceImage.h"

#include "engine/platform/Log.h"
#include "engine/render/GLState.h"

namespace tolvane {
namespace {

GLint fixedFunctionUnits() {
  // Queried once, on the first bind, in whatever context is current then; later calls reuse the
  // value.
  static const GLint units = [] {
    GLint n = 0;
    glGetIntegerv(GL_MAX_TEXTURE_UNITS, &n);
    return n;
  }();
  return units;
}

}  // namespace

TextureSourceImage::TextureSourceImage(const std::filesystem::path& url, GLContext* parentContext)
    : TextureSourceImage(std::shared_ptr<const MediaFile>(), parentContext) {
  if (load(url)) setIsReadyToDraw(true);
}

// With a null file nothing loads and the source stays not ready; the parent context is not used.
TextureSourceImage::TextureSourceImage(std::shared_ptr<const MediaFile> file, GLContext*) {
  setSubType(TextureSourceSubType::kImage);
  setFlipVertical(true);
  setIsReadyToDraw(false);
  setCodecSubType(kCodecRGBA);
  setNeedsAspectFit(true);
  if (file && load(file)) setIsReadyToDraw(true);
}

TextureSourceImage::~TextureSourceImage() {
  loaderQueue_.reset();  // a running replacement finishes first
  std::lock_guard gl(glMutex_);
  // Deleted at once when a context is current here, else by the own context as it goes.
  deleteTexture();
  ownContext_.reset();
  postDeallocNotification();
}

std::string TextureSourceImage::description() const {
  return stringFormat("<TextureSourceImage: %p>", static_cast<const void*>(this));
}

void TextureSourceImage::setRenderer(int) {}

GLuint TextureSourceImage::name() const {
  std::lock_guard lock(textureMutex_);
  return texture_.name();
}

void TextureSourceImage::deleteTexture() {
  std::lock_guard lock(textureMutex_);
  texture_.reset();
  fence_.reset();
}

uint64_t TextureSourceImage::allocationBytes(const DecodedImage& image) {
  // Widened to 64 bits before multiplying, e.g. 1920 x 1080 at 32 bits per pixel gives 1920 * 1080
  // * 32 / 8 = 8,294,400 bytes.
  return uint64_t{image.width} * image.height * static_cast<uint64_t>(image.bitsPerPixel) / 8;
}

bool TextureSourceImage::prepareForUpload(DecodedImage& image, uint32_t& format) {
  auto chosen = imageFormatForLayout(image.samplesPerPixel, image.bitsPerPixel);
  if (!chosen) {
    LogFormat("Unsupported image spp=%li bpp=%li", static_cast<long>(image.samplesPerPixel),
              static_cast<long>(image.bitsPerPixel));
    return false;
  }
  format = *chosen;
  // Done before the padding step, which only touches 3-sample layouts.
  if (image.samplesPerPixel == 4 && image.alphaFirst) moveAlphaLast(image);
  if (image.samplesPerPixel == 3 && image.bitsPerPixel == 32) {
    // The fourth byte is padding, but GL_RGBA reads it as alpha.
    for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 0xFF;
  }
  return true;
}

bool TextureSourceImage::load(const std::filesystem::path& url) {
  // An empty path fails without a log line.
  if (url.empty()) return false;
  MediaFileKind kind = MediaFileKind::kMissing;
  std::string error;
  const std::shared_ptr<const MediaFile> file = MediaFile::open(url.string(), kind, error);
  if (!file) {
    LogFormat("%s: cannot load image %s: cannot open: %s", description().c_str(), url.c_str(), error.c_str());
    return false;
  }
  return load(file);
}

bool TextureSourceImage::load(const std::shared_ptr<const MediaFile>& file) {
  // The file must be non-null: it is dereferenced here.
  const std::string& url = file->path();
  std::string error;
  std::optional<DecodedImage> image = decodeImageFile(file, error);
  if (!image) {
    LogFormat("%s: cannot load image %s: %s", description().c_str(), url.c_str(), error.c_str());
    return false;
  }
  uint32_t format = 0;
  if (!prepareForUpload(*image, format)) return false;

  std::lock_guard gl(glMutex_);
  // The context is made on the first load and kept for later ones; if it cannot be made, the load
  // fails without a log line.
  if (!ownContext_) {
    ownContext_ = GLContext::create(stringFormat("ImageLoader-%s", description().c_str()));
    if (!ownContext_) return false;
  }
  ScopedGLContext scope(*ownContext_);
  if (!scope.ok()) return false;
  GLint maxSide = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
  // Checked before a texture name is generated, so an oversized image leaves nothing to delete.
  if (image->width > static_cast<uint32_t>(maxSide) || image->height > static_cast<uint32_t>(maxSide)) {
    LogFormat("%s: image %s of %ux%u is larger than GL allows (%d)", description().c_str(), url.c_str(),
              image->width, image->height, maxSide);
    return false;
  }
  GLTexture texture = GLTexture::generate();
  if (!texture) {
    LogFormat("%s: GL gave no texture name for %s", description().c_str(), url.c_str());
    return false;
  }
  // Posted before the upload, so the notice goes out even when GL then refuses the image.
  postGPUAllocNotification(allocationBytes(*image));

  // Saved and restored so the upload's enables, binding and unpack settings do not leak into the
  // own context's later uses.
  glPushAttrib(GL_ENABLE_BIT | GL_TEXTURE_BIT);
  glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
  glActiveTexture(GL_TEXTURE0);
  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, texture.name());
  setLinearClampSampling();
  // Rows are tightly packed: an RGB row need not be a multiple of 4 bytes.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // Clears earlier errors so the check after glTexImage2D sees only this upload's result.
  while (glGetError() != GL_NO_ERROR) {
  }
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image->width), static_cast<GLsizei>(image->height), 0,
               format, GL_UNSIGNED_BYTE, image->pixels.data());
  const GLenum glError = glGetError();
  glPopClientAttrib();
  glPopAttrib();
  if (glError != GL_NO_ERROR) {
    LogFormat("%s: GL refused image %s: error 0x%04X", description().c_str(), url.c_str(), glError);
    return false;
  }
  auto fence = std::make_shared<GLFence>(GLFence::insert());  // also flushes
  {
    // Texture and fence change together, so a bind never pairs a new texture with an old fence.
    std::lock_guard lock(textureMutex_);
    texture_ = std::move(texture);
    fence_ = std::move(fence);
  }
  const SizeD size{static_cast<double>(image->width), static_cast<double>(image->height)};
  setImageSize(size);
  setTextureSize(size);
  setAspect(size.width / size.height);
  setUsesNormalizedCoords(true);
  setFlipVertical(true);
  setCodecSupportsAlpha(true);
  return true;
}

bool TextureSourceImage::replaceFile(const std::filesystem::path& url) {
  // Created on first use with room for 16 waiting replacements; a refused one is only logged and
  // the call still returns true.
  if (!loaderQueue_) loaderQueue_ = std::make_unique<SerialQueue>(stringFormat("ImageLoadQueue-%s", description().c_str()), 16);
  if (!loaderQueue_->async([this, url] { load(url); })) {
    LogFormat("%s: replacement by %s dropped, too many are waiting", description().c_str(), url.c_str());
  }
  return true;
}

void TextureSourceImage::waitForReplacements() {
  if (loaderQueue_) loaderQueue_->drain();
}

bool TextureSourceImage::bindTextureForTime(const MediaTime&, GLenum textureUnit) {
  GLuint texture = 0;
  std::shared_ptr<GLFence> fence;
  {
    std::lock_guard lock(textureMutex_);
    // Copied under the lock so the GPU wait below runs without holding it.
    texture = texture_.name();
    fence = fence_;
  }
  if (fence) fence->waitOnGPU();
  glActiveTexture(textureUnit);
  // Units beyond the fixed-function count take no enable or environment state.
  const bool fixedFunction = static_cast<GLint>(textureUnit - GL_TEXTURE0) < fixedFunctionUnits();
  if (fixedFunction) glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Binding 0 first clears the unit even when there is no texture to show.
  if (texture == 0) return false;
  setLinearClampSampling();
  if (fixedFunction) glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  return true;
}

}  // namespace tolvane
