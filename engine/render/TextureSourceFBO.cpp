/*
 * Implements the render target. The constructor records the size and the pixel formats and posts
 * the expected byte total without touching GL. BindFBO, bindFBOForOverwrite and copyContentToFBO
 * make, remake or re-wrap the texture and framebuffer in the current context when they are first
 * needed. width_ and height_ are the requested size; internalWidth_ and internalHeight_ are the
 * size the texture was last allocated at. needsRebuild_, or any difference between the two sizes,
 * triggers a full remake at the next bind. postedBytes_ keeps the last reported total, so an
 * in-place reallocation posts a notice only when that total changes.
 */
#include "engine/render/TextureSourceFBO.h"

#include "engine/platform/Log.h"
#include "engine/render/GLState.h"

namespace tolvane {
namespace {

// Units up to here have fixed-function texturing state the target may set.
constexpr GLenum kLastFixedFunctionUnit = GL_TEXTURE5;

// GL calls without a current context would abort in libepoxy; a caller that forgot its context
// gets a log line instead.
bool haveContext(const TextureSourceFBO& target, const char* operation) {
  if (GLContext::current() != nullptr) return true;
  LogFormat("%s: %s without a current GL context", target.description().c_str(), operation);
  return false;
}

}  // namespace

TextureSourceFBO::TextureSourceFBO(uint32_t width, uint32_t height, bool floatingPoint)
    : floatingPoint_(floatingPoint), width_(width), height_(height) {
  // A float target stores four 32-bit floats per pixel, matching the 16 bytes per pixel in
  // bytesForSize.
  internalFormatGL_ = floatingPoint ? GL_RGBA32F : GL_RGBA;
  typeGL_ = floatingPoint ? GL_FLOAT : GL_UNSIGNED_BYTE;
  setSubType(TextureSourceSubType::kRenderTarget);
  setCodecSubType(kCodecRGBA);
  setUsesNormalizedCoords(true);
  setCodecSupportsAlpha(true);
  description_ = stringFormat("generic fbo(%u,%u)", width, height);
  // Posted before any GL object exists, so the tracker sees the size the target will hold: an
  // 8-bit 1920 x 1080 target reports 8,294,400 bytes.
  postAllocation(bytesForSize(width, height));
}

TextureSourceFBO::~TextureSourceFBO() {
  destroyFBO();
  postDeallocNotification();
}

uint64_t TextureSourceFBO::bytesForSize(uint32_t width, uint32_t height) const {
  // The width is widened to 64 bits before the multiply. A 16384 x 16384 float target is
  // 4,294,967,296 bytes, which is one more than a 32-bit value can hold.
  return static_cast<uint64_t>(width) * height * (floatingPoint_ ? 16u : 4u);
}

void TextureSourceFBO::postAllocation(uint64_t bytes) {
  // postedBytes_ lets resizeRenderTextureToWidth skip a notice whose total has not changed.
  postedBytes_ = bytes;
  postGPUAllocNotification(bytes);
}

void TextureSourceFBO::calculateAspectRatio() {
  const SizeD size = imageSize();
  // An empty target keeps aspect 1 rather than dividing by zero.
  setAspect(size.height > 0.0 ? size.width / size.height : 1.0);
}

void TextureSourceFBO::allocateTexture(uint32_t width, uint32_t height) {
  // A pixel-unpack buffer left bound by an upload would turn the null data into an offset.
  GLint unpackBuffer = 0;
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer);
  if (unpackBuffer != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // The null data only allocates storage; the texture's pixels stay undefined until something
  // draws into it.
  glTexImage2D(GL_TEXTURE_2D, 0, internalFormatGL_, static_cast<GLsizei>(width),
               static_cast<GLsizei>(height), 0, GL_RGBA, typeGL_, nullptr);
  if (unpackBuffer != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer));
  // The allocated size is recorded so that bindForDrawing can see when width_ or height_ have
  // moved away from it.
  internalWidth_ = width;
  internalHeight_ = height;
}

void TextureSourceFBO::attachNewFramebuffer() {
  frameBuffer_ = GLFramebuffer::generate();
  glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer_.name());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, renderTexture_.name(), 0);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  // An incomplete framebuffer is only logged; the callers still bind it and mark the target ready.
  if (status != GL_FRAMEBUFFER_COMPLETE) LogFormat("Incomplete renderer FBO: 0x%04X", status);
}

void TextureSourceFBO::createFBO() {
  if (!haveContext(*this, "createFBO")) return;
  // The ready flag stays false while the objects are being remade. It is set true again, with
  // release order, only after the sizes and aspect are stored.
  setIsReadyToDraw(false);
  glActiveTexture(GL_TEXTURE0);
  glEnable(GL_TEXTURE_2D);
  renderTexture_ = GLTexture::generate();
  glBindTexture(GL_TEXTURE_2D, renderTexture_.name());
  setLinearClampSampling();
  allocateTexture(width_, height_);
  glBindTexture(GL_TEXTURE_2D, 0);

  attachNewFramebuffer();

  setImageSize({static_cast<double>(width_), static_cast<double>(height_)});
  setTextureSize({static_cast<double>(width_), static_cast<double>(height_)});
  calculateAspectRatio();
  // Clearing needsRebuild_ here also covers callers that call createFBO directly.
  needsRebuild_ = false;
  setIsReadyToDraw(true);
}

void TextureSourceFBO::createFBOReusingRenderTexture() {
  // With no texture there is nothing to reuse, so this falls back to a full build.
  if (!renderTexture_) {
    createFBO();
    return;
  }
  setIsReadyToDraw(false);
  attachNewFramebuffer();  // the old framebuffer is deleted (or handed to its own context)
  setImageSize({static_cast<double>(width_), static_cast<double>(height_)});
  setTextureSize({static_cast<double>(width_), static_cast<double>(height_)});
  calculateAspectRatio();
  setIsReadyToDraw(true);
}

void TextureSourceFBO::destroyFBO() {
  // The framebuffer is released before the texture attached to it.
  frameBuffer_.reset();
  renderBuffer_.reset();
  renderTexture_.reset();
}

void TextureSourceFBO::BindFBO() {
  if (!bindForDrawing("BindFBO")) return;
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

void TextureSourceFBO::bindFBOForOverwrite() { bindForDrawing("bindFBOForOverwrite"); }

bool TextureSourceFBO::bindForDrawing(const char* operation) {
  if (!haveContext(*this, operation)) return false;
  // The checks run in order. A missing framebuffer is built. A pending rebuild or a size change
  // remakes everything, and the old pixels are lost. Otherwise, a framebuffer from another context
  // is re-wrapped around the same texture, keeping its pixels. Example: resizeWithWidth(1280, 720)
  // on a 1920 x 1080 target makes the next bind remake it at 1280 x 720.
  if (!frameBuffer_) {
    createFBO();
  } else if (needsRebuild_ || internalWidth_ != width_ || internalHeight_ != height_) {
    destroyFBO();
    createFBO();
    needsRebuild_ = false;
  } else if (!frameBuffer_.usableInCurrentContext()) {
    // Made in another context of the share group: framebuffers are not shared, textures are.
    createFBOReusingRenderTexture();
  }
  glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer_.name());
  // After the branches above, the texture matches width_ x height_, so the viewport covers exactly
  // the attachment.
  glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  return true;
}

bool TextureSourceFBO::bindTextureForTime(const MediaTime&, GLenum textureUnit) {
  if (!renderTexture_ || !haveContext(*this, "bindTextureForTime")) return false;
  glActiveTexture(textureUnit);
  // GL_TEXTURE0 to GL_TEXTURE5 are consecutive enum values, so this test selects units 0 to 5.
  const bool fixedFunction = textureUnit >= GL_TEXTURE0 && textureUnit <= kLastFixedFunctionUnit;
  if (fixedFunction) glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, renderTexture_.name());
  setLinearClampSampling();
  if (fixedFunction) glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  return true;
}

void TextureSourceFBO::resizeWithWidth(uint32_t width, uint32_t height, bool forceRebuild) {
  // A forced call with the same size still marks a rebuild and posts the same total again.
  if (width == width_ && height == height_ && !forceRebuild) return;
  width_ = width;
  height_ = height;
  setImageSize({static_cast<double>(width), static_cast<double>(height)});
  setTextureSize({static_cast<double>(width), static_cast<double>(height)});
  calculateAspectRatio();
  // No GL call is made here, so no context is needed; the next bindForDrawing remakes the objects
  // at the new size.
  needsRebuild_ = true;
  // The new total is posted at once, while the old texture stays allocated until that next bind.
  postAllocation(bytesForSize(width, height));
}

void TextureSourceFBO::resizeRenderTextureToWidth(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  setImageSize({static_cast<double>(width), static_cast<double>(height)});
  setTextureSize({static_cast<double>(width), static_cast<double>(height)});
  calculateAspectRatio();
  // Without a texture or a context, only the recorded size changes, and needsRebuild_ defers the
  // allocation to the next bind.
  if (!renderTexture_ || !haveContext(*this, "resizeRenderTextureToWidth")) {
    needsRebuild_ = true;  // nothing re-allocated; the next bind makes the objects
    return;
  }
  glActiveTexture(GL_TEXTURE0);
  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, renderTexture_.name());
  // The framebuffer stays attached to the same texture name, but the texture's storage is
  // reallocated, so its old pixels are gone.
  allocateTexture(width, height);
  glBindTexture(GL_TEXTURE_2D, 0);
  needsRebuild_ = false;
  // The tracker must see what the texture now holds.
  const uint64_t bytes = bytesForSize(width, height);
  // Example: going from 1920 x 1080 to 1080 x 1920 keeps 8,294,400 bytes, so no notice is posted.
  if (bytes != postedBytes_) postAllocation(bytes);
}

void TextureSourceFBO::copyContentToFBO(TextureSourceFBO& destination) {
  if (!haveContext(*this, "copyContentToFBO")) return;
  // A copy onto itself returns before any object is made or bound.
  if (&destination == this) return;
  // The source is not rebuilt on a pending resize; the blit reads its current internalWidth_ x
  // internalHeight_.
  if (!frameBuffer_)
    createFBO();
  else if (!frameBuffer_.usableInCurrentContext())
    createFBOReusingRenderTexture();

  if (!destination.frameBuffer_) {
    destination.createFBO();
  } else {
    // A destination with a pending rebuild is reallocated at the source's allocated size, which
    // makes the blit 1:1; its width_ and height_ follow.
    if (destination.needsRebuild_) destination.resizeRenderTextureToWidth(internalWidth_, internalHeight_);
    if (!destination.frameBuffer_.usableInCurrentContext()) destination.createFBOReusingRenderTexture();
  }

  // Separate read and draw framebuffers: on Mesa a blit between two attachments of different
  // sizes within one framebuffer gives wrong pixels.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, frameBuffer_.name());
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, destination.frameBuffer_.name());
  glDrawBuffer(GL_COLOR_ATTACHMENT0);
  // Different sizes are scaled: a 1920 x 1080 source into a 960 x 540 destination is halved with
  // linear filtering.
  glBlitFramebuffer(0, 0, static_cast<GLint>(internalWidth_), static_cast<GLint>(internalHeight_), 0, 0,
                    static_cast<GLint>(destination.internalWidth_),
                    static_cast<GLint>(destination.internalHeight_), GL_COLOR_BUFFER_BIT, GL_LINEAR);
  // Binding to GL_FRAMEBUFFER replaces both the read and draw bindings, leaving this target bound
  // for both.
  glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer_.name());
}

}  // namespace tolvane
