#pragma once
// TextureSourceFBO: the engine's render target, an off-screen RGBA framebuffer with one colour
// texture (8 bits per channel, or 32-bit float), itself a texture source so that what was
// rendered into it can be drawn like any picture.
//
// GL objects are made lazily, in the context current at the first BindFBO() (or copy), and
// remade when the size changes; resizeWithWidth() only records the new size. The framebuffer
// belongs to the context that made it: binding the target in another context of the share group
// makes a new framebuffer there around the same texture.
//
// Threads: the render queue (or whichever thread has the target's context current); the GL
// operations need an engine context current. Not thread-safe apart from the TextureSource
// property accessors. Every allocation posts "kResourceTrackerNotification" with the target's
// new total (width x height x 4 bytes, x 16 for floating point); destruction posts the
// deallocation notice and deletes the GL objects (deferred to their context's thread when that
// context is not current here).

#include <cstdint>
#include <string>

#include "engine/render/GLObjects.h"
#include "engine/render/TextureSource.h"

namespace tolvane {

class TextureSourceFBO : public TextureSource {
 public:
  // initWithWidth:andHeight:floatingPoint:. No GL object is made yet.
  TextureSourceFBO(uint32_t width, uint32_t height, bool floatingPoint);
  ~TextureSourceFBO() override;

  // Makes the target the current render destination: (re)makes the GL objects when needed,
  // binds the framebuffer, sets the viewport to the whole target and clears it to transparent
  // black (every bind for drawing starts from a cleared target).
  void BindFBO();
  // The same without the clear, for a pass that writes every pixel of the target with blending
  // off: the old pixels are overwritten anyway, and on a software renderer the clear is a
  // full-frame write of its own. A target just made holds undefined pixels until drawn.
  void bindFBOForOverwrite();
  // Binds the colour texture on the unit (the time is not used). Units GL_TEXTURE0..5 also get
  // GL_TEXTURE_2D enabled and GL_REPLACE; higher units only the binding, filters and wrapping.
  // False when there is no texture yet.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  // Records a new size (or forces a rebuild): sizes, aspect, needsRebuild, allocation notice.
  // Nothing when the size is the same and no rebuild is forced.
  void resizeWithWidth(uint32_t width, uint32_t height, bool forceRebuild);
  // Re-allocates the colour texture at this size in place, keeping the framebuffer, and clears
  // needsRebuild.
  void resizeRenderTextureToWidth(uint32_t width, uint32_t height);
  // Copies this target's picture into the destination, scaled with linear filtering. A
  // destination without GL objects gets them at its own size; one with a pending rebuild is
  // re-allocated at this target's size. This target's framebuffer is left bound.
  void copyContentToFBO(TextureSourceFBO& destination);

  void createFBO();
  void createFBOReusingRenderTexture();
  void destroyFBO();
  void calculateAspectRatio();

  GLuint RenderTexture() const { return renderTexture_.name(); }
  void setRenderTexture(GLTexture texture) { renderTexture_ = std::move(texture); }
  GLuint FrameBuffer() const { return frameBuffer_.name(); }
  void setFrameBuffer(GLFramebuffer framebuffer) { frameBuffer_ = std::move(framebuffer); }
  // No renderbuffer is ever made; kept for completeness.
  GLuint RenderBuffer() const { return renderBuffer_.name(); }
  void setRenderBuffer(GLRenderbuffer renderbuffer) { renderBuffer_ = std::move(renderbuffer); }
  uint32_t Width() const { return width_; }
  void setWidth(uint32_t width) { width_ = width; }
  uint32_t Height() const { return height_; }
  void setHeight(uint32_t height) { height_ = height; }
  bool needsRebuild() const { return needsRebuild_; }
  void setNeedsRebuild(bool v) { needsRebuild_ = v; }
  uint32_t internalWidth() const { return internalWidth_; }
  uint32_t internalHeight() const { return internalHeight_; }
  bool floatingPoint() const { return floatingPoint_; }

  // "generic fbo(%u,%u)" unless the owner sets another label.
  std::string description() const override { return description_; }
  void setDescription(std::string description) { description_ = std::move(description); }

  // The GPU memory a target of this size holds.
  uint64_t bytesForSize(uint32_t width, uint32_t height) const;

 private:
  void postAllocation(uint64_t bytes);
  // BindFBO without its clear; false without a current context (logged).
  bool bindForDrawing(const char* operation);
  void allocateTexture(uint32_t width, uint32_t height);
  void attachNewFramebuffer();

  const bool floatingPoint_;
  uint32_t internalWidth_ = 0;
  uint32_t internalHeight_ = 0;
  bool needsRebuild_ = false;
  GLTexture renderTexture_;
  GLFramebuffer frameBuffer_;
  GLRenderbuffer renderBuffer_;
  uint32_t width_;
  uint32_t height_;
  std::string description_;
  uint64_t postedBytes_ = 0;
};

}  // namespace tolvane
