#pragma once
// TextureSourceColor: a texture of one solid colour, held in an 8-bit render target
// (TextureSourceFBO) that is cleared to the colour. The clear runs in a GL context of the
// source's own, made current for the duration on the calling thread; a fence hands the result to
// the context that binds it.
//
// Threads: construction and make() on the caller's thread (one at a time); binds on the render
// queue. Destruction deletes the render target (its framebuffer in the own context) and posts the
// deallocation notice.
// Failure: without a GL context make() returns false and the source stays not ready.

#include <array>
#include <memory>
#include <mutex>

#include "engine/platform/GLContext.h"
#include "engine/render/GLObjects.h"
#include "engine/render/TextureSourceFBO.h"
#include "engine/sources/TextureSourceStill.h"

namespace tolvane {

class TextureSourceColor final : public TextureSourceStill {
 public:
  using Color = std::array<float, 4>;  // red, green, blue, alpha

  // initWithColor:andSize:OnParentContext:: draws the colour at once; ready when it was drawn.
  TextureSourceColor(const Color& color, SizeD size, GLContext* parentContext);
  ~TextureSourceColor() override;

  // (Re)draws the colour at textureSize (width and height truncated to integers): makes the
  // render target or resizes it (forced rebuild) when the size changed, clears it to the colour.
  // Posts width x height x 4 bytes. False without a GL context.
  bool make();
  // Binds the render target's texture through TextureSourceFBO's own bind.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  // The engine's contexts share one group on one device: nothing to move.
  void setRenderer(int virtualScreen) override;
  std::string description() const override;

  const Color& color() const { return color_; }
  void setColor(const Color& color) { color_ = color; }
  TextureSourceFBO* fbo() const { return fbo_.get(); }

 private:
  Color color_;
  std::mutex mutex_;  // make() against binds
  std::unique_ptr<GLContext> ownContext_;
  std::unique_ptr<TextureSourceFBO> fbo_;
  std::shared_ptr<GLFence> fence_;
};

}  // namespace tolvane
