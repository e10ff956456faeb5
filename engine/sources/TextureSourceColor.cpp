/*
 * Makes a texture of one solid colour. The constructor sets the source's flags and sizes, then
 * calls make(). make() creates a private GL context once, clears a TextureSourceFBO of textureSize
 * to color_ and inserts a fence. Readiness is set only when make() succeeds. Binds take the same
 * mutex, wait on the fence on the GPU and hand off to the FBO.
 */
#include "engine/sources/TextureSourceColor.h"

#include "engine/platform/Log.h"

namespace tolvane {

TextureSourceColor::TextureSourceColor(const Color& color, SizeD size, GLContext*) : color_(color) {
  setSubType(TextureSourceSubType::kColor);
  setFlipVertical(true);
  setNeedsAspectFit(true);
  setCodecSubType(kCodecRGBA);
  setUsesNormalizedCoords(true);
  setCodecSupportsAlpha(true);
  setImageSize(size);
  setTextureSize(size);
  // Aspect is set only for a positive height; a zero-height size would divide by zero.
  if (size.height > 0.0) setAspect(size.width / size.height);
  if (make()) setIsReadyToDraw(true);
}

TextureSourceColor::~TextureSourceColor() {
  std::lock_guard lock(mutex_);
  // Fence, framebuffer and context are dropped in this order, all under the mutex.
  fence_.reset();
  // The framebuffer belongs to the own context: deleted at once when it is current, else by the
  // context as it goes; the texture by whatever context is current (or deferred).
  fbo_.reset();
  ownContext_.reset();
  postDeallocNotification();
}

std::string TextureSourceColor::description() const {
  return stringFormat("<TextureSourceColor: %p>", static_cast<const void*>(this));
}

void TextureSourceColor::setRenderer(int) {}

bool TextureSourceColor::make() {
  std::lock_guard lock(mutex_);
  if (!ownContext_) {
    ownContext_ = GLContext::create(stringFormat("ColorGenerator-%s", description().c_str()));
    if (!ownContext_) return false;
    ScopedGLContext first(*ownContext_);
    // The swap interval is set only when the context is first created.
    if (first.ok()) ownContext_->setSwapInterval(0);
  }
  ScopedGLContext scope(*ownContext_);
  if (!scope.ok()) return false;
  const SizeD size = textureSize();
  // Truncated: a width of 640.7 gives 640.
  const auto width = static_cast<uint32_t>(size.width);
  const auto height = static_cast<uint32_t>(size.height);
  if (!fbo_) {
    fbo_ = std::make_unique<TextureSourceFBO>(width, height, false);
  } else if (fbo_->textureSize() != size) {
    // Resized only when the size changed; an unchanged size reuses the target.
    fbo_->resizeWithWidth(width, height, true);
  }
  fbo_->BindFBO();
  glClearColor(color_[0], color_[1], color_[2], color_[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  // Unbinds the framebuffer so later drawing in this context does not land in it.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  fence_ = std::make_shared<GLFence>(GLFence::insert());  // also flushes
  // 4 bytes a pixel, posted on every redraw: 256 x 256 gives 262,144 bytes.
  postGPUAllocNotification(uint64_t{width} * height * 4);
  return true;
}

bool TextureSourceColor::bindTextureForTime(const MediaTime& time, GLenum textureUnit) {
  std::lock_guard lock(mutex_);
  if (!fbo_) return false;
  // The bind waits on the GPU until the clear has run.
  if (fence_) fence_->waitOnGPU();
  return fbo_->bindTextureForTime(time, textureUnit);
}

}  // namespace tolvane
