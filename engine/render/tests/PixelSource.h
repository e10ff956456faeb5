#pragma once
// A texture source over pixels given in code: a 2D RGBA texture whose first row is the top of the
// picture, drawn without a codec program ('RGBA'), with alpha, ready at once. Made and used with
// a GL context current (tests and benchmarks).

#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/render/GLObjects.h"
#include "engine/render/TextureSource.h"

namespace tolvane::testing {

class PixelSource : public TextureSource {
 public:
  using Texel = std::array<uint8_t, 4>;

  // `filter` GL_NEAREST shows every texel as its own block; GL_LINEAR as a picture is sampled.
  PixelSource(int width, int height, const std::vector<Texel>& texels, GLint filter = GL_NEAREST) {
    texture_ = GLTexture::generate();
    glBindTexture(GL_TEXTURE_2D, texture_.name());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    const SizeD size{static_cast<double>(width), static_cast<double>(height)};
    setImageSize(size);
    setTextureSize(size);
    setAspect(size.width / size.height);
    setCodecSubType(kCodecRGBA);
    setCodecSupportsAlpha(true);
    setIsReadyToDraw(true);
  }

  bool bindTextureForTime(const MediaTime& /*time*/, GLenum unit) override {
    glActiveTexture(unit);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture_.name());
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    return true;
  }

 private:
  GLTexture texture_;
};

}  // namespace tolvane::testing
