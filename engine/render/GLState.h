#pragma once
// Small value objects sent to GL in full at every use (nothing is cached between calls):
// glState, the blend state of one drawable, and glTextureState, the texture-unit state with
// which the compositor unbinds units. Used on the thread whose context is current (render queue).

#include <epoxy/gl.h>

#include <string>

namespace tolvane {

class glState {
 public:
  // Blending off, GL_SRC_ALPHA / GL_ONE_MINUS_SRC_ALPHA, GL_FUNC_ADD.
  glState() = default;
  // Blending on, GL_SRC_ALPHA / GL_ONE_MINUS_SRC_ALPHA, GL_FUNC_ADD.
  static glState defaultState();
  // Blending off, GL_SRC_ALPHA / GL_ONE, GL_FUNC_ADD.
  static glState defaultStateNoBlending();

  void setBlending(bool enable) { blendEnable_ = enable; }
  void setBlendSrc(GLenum factor) { blendSrc_ = factor; }
  void setBlendDst(GLenum factor) { blendDst_ = factor; }
  bool blendEnable() const { return blendEnable_; }
  GLenum blendSrc() const { return blendSrc_; }
  GLenum blendDst() const { return blendDst_; }
  GLenum blendEquation() const { return blendEquation_; }

  // GL_BLEND on or off, then glBlendFunc and glBlendEquation.
  void sendToGL() const;
  // "blend enabe=%u, blend_src=%u, blend_dst=%u"
  std::string description() const;

 private:
  GLenum blendSrc_ = GL_SRC_ALPHA;
  GLenum blendDst_ = GL_ONE_MINUS_SRC_ALPHA;
  bool blendEnable_ = false;
  GLenum blendEquation_ = GL_FUNC_ADD;
};

class glTextureState {
 public:
  // GL_REPLACE, GL_TEXTURE_2D, GL_TEXTURE0.
  glTextureState() = default;
  static glTextureState defaultState() { return glTextureState(); }

  GLenum EnvMode() const { return envMode_; }
  GLenum target() const { return target_; }
  GLenum nr() const { return nr_; }

  // glEnable(target), glActiveTexture(nr), texture environment mode EnvMode.
  void sendToGL() const;
  // For every unit from `last` down to `first`: make it active and bind texture 0 to `target`;
  // `first` ends up active. Nothing when last < first. Units past the implementation's last
  // texture unit are skipped (GL would refuse them).
  void unbindAllTexturesStartingFrom(GLenum first, GLenum last) const;
  // GL_TEXTURE0 to GL_TEXTURE31.
  void unbindAllTextures() const;
  // GL_TEXTURE0 and GL_TEXTURE1.
  void unbindFirstTwoTextures() const;
  // "envmode=%u"
  std::string description() const;

 private:
  GLenum envMode_ = GL_REPLACE;
  GLenum target_ = GL_TEXTURE_2D;
  GLenum nr_ = GL_TEXTURE0;
};

// How every texture the engine draws from is sampled: linear filtering both ways, clamped to the
// edge. Sets the texture bound to `target` on the active unit.
void setLinearClampSampling(GLenum target = GL_TEXTURE_2D);

// Switches fixed-function texturing (GL_TEXTURE_2D and GL_TEXTURE_RECTANGLE) off on every unit
// from `first` on that has it (below GL_MAX_TEXTURE_UNITS); `first` ends up active. A
// fixed-function draw after binds that left units enabled (TextureSourceFBO enables units up to
// 5) would otherwise combine their textures with its own.
void disableFixedFunctionTexturingFrom(GLenum first);

// Identity texture, model-view and projection matrices (model-view left current), then one white
// quad over the whole viewport with texture coordinates from (0, 0) to (texRight, texTop): 1 for
// 2D textures, the size in pixels for rectangle textures. The caller saves the matrices it keeps.
void drawFullScreenQuad(float texRight = 1.0f, float texTop = 1.0f);

}  // namespace tolvane
