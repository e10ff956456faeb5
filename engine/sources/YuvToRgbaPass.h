#pragma once
// YuvToRgbaPass: turns a planar YUV picture (Picture::planar()) into RGBA on the GPU. The three
// planes are uploaded as textures of their own (one 8-bit or 16-bit channel each: about 3 MB for a
// 1080p 4:2:0 frame instead of 8 MB of RGBA) and a small draw program converts them into an RGBA
// texture through a framebuffer, so that whoever draws that texture sees a plain RGBA texture.
//
// The conversion is the CPU one's (PictureConverter.h): the picture's own coefficients, every
// sample kept at its full depth until the result is rounded, one chroma sample for the 2 or 2×2
// pixels it covers. On a software renderer (llvmpipe) the draw is CPU work like the upload, done
// by the driver's own threads.
//
// Threads: the render queue, with a context of the engine's share group current (the framebuffer
// is made and deleted per draw, so any context of the group will do). GL objects: GLObjects.h.

#include <epoxy/gl.h>

#include <array>

#include "engine/render/GLObjects.h"
#include "engine/sources/Picture.h"

namespace tolvane {

class YuvToRgbaPass {
 public:
  // Uploads the picture's planes and draws them, converted, into level 0 of the texture (target
  // GL_TEXTURE_RECTANGLE or GL_TEXTURE_2D, GL_RGBA8, at least the picture's size): texel (x, y)
  // gets pixel x of row y, row 0 being the picture's first row, as an upload of the packed picture
  // would put it. The GL state is left as it was found. False, with the texture unchanged, when
  // the picture is not planar or the driver cannot do it (no GLSL 1.30, the program does not
  // build, the framebuffer is incomplete); the first such failure is logged and every later draw
  // fails at once.
  bool draw(const Picture& picture, GLenum target, GLuint texture);
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State { kUnbuilt, kReady, kFailed };
  bool build();
  void fail(const char* why);

  State state_ = State::kUnbuilt;
  GLProgram program_;
  GLint lumaScale_ = -1;
  GLint chromaScale_ = -1;
  GLint chromaStep_ = -1;
  GLint sampleScale_ = -1;
  GLint luma_ = -1;
  GLint chroma_ = -1;
  struct Plane {
    GLTexture texture;
    int width = 0;
    int height = 0;
    int bytesPerSample = 0;
  };
  std::array<Plane, 3> planes_;
};

}  // namespace tolvane
