#pragma once
// Draw delegates: turn a plane (Drawables.h) into GL calls. One delegate serves many planes.
//
//   SimpleObjectDraw              blend state, transform, colour (the base drawing)
//   └─ SimpleObjectVBODraw        + the static quad buffer and drawVBO()
//      ├─ TexturedPlaneDraw       track planes: the texture (or its active effect chain) with
//      │                          the codec program of its four-character code and aspect fit
//      └─ TexturedPlaneWithShaderDraw   two textures through the plane's own program
//         └─ TexturedPlaneMixerDraw     the same over the whole viewport (identity matrices)
//
// The quad buffer is one GL_ARRAY_BUFFER of 160 bytes (GL_STATIC_DRAW), made when the delegate is
// made, holding five sub-arrays of four vertices of two floats:
//   0 (byte 0)   positions (-1, 1), (1, 1), (1, -1), (-1, -1)
//   1 (byte 32)  pixel texture coordinates of a 1920 x 1080 texture, upright
//   2 (byte 64)  normalised texture coordinates (0, 0), (1, 0), (1, 1), (0, 1)
//   3 (byte 96)  pixel texture coordinates, flipped vertically
//   4 (byte 128) normalised texture coordinates flipped: (0, 1), (1, 1), (1, 0), (0, 0)
// Programs that draw rectangle textures take normalised coordinates and scale them by their
// "texdim" uniform, which carries the texture's real size.
//
// Every vertex program applies the fixed-function matrices (ftransform), so a plane's transform
// and flips (a scale of -1) are kept whichever program draws it.
//
// Threads: made and used on the render queue with the render context current (the buffer and
// programs are GL objects of the share group; they are deleted, or their deletion deferred, when
// the delegate goes). Failures: a codec program that does not load or link leaves its code
// without a program (fixed-function texturing) and is tried again at the next draw; nothing is
// logged, since it would repeat every frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <epoxy/gl.h>

#include "engine/render/Drawables.h"
#include "engine/render/GLObjects.h"
#include "engine/render/KivCrypto.h"

namespace tolvane {

class SimpleObjectDraw {
 public:
  virtual ~SimpleObjectDraw() = default;
  // The base drawing, on the current modelview matrix (not saved): sends the object's blend
  // state, translates by its position, rotates by rotation.z degrees about z, scales by its
  // scale, and sets the current colour.
  virtual void draw(SimpleObject& object);
  // The transform part of the base drawing alone: translate, rotate, scale on the current
  // modelview matrix.
  static void applyTransform(const Object3D& object);
};

class SimpleObjectVBODraw : public SimpleObjectDraw {
 public:
  static constexpr size_t kSubArrayCount = 5;
  static constexpr size_t kSubArrayBytes = 4 * 2 * sizeof(float);
  static constexpr size_t kBufferBytes = kSubArrayCount * kSubArrayBytes;
  // The buffer's contents, sub-array after sub-array.
  static const std::array<float, kBufferBytes / sizeof(float)> kQuadVertices;

  // Makes the buffer; needs an engine context current.
  SimpleObjectVBODraw();
  void initVBOs();

  // Binds the buffer, takes the positions from sub-array 0 and the texture coordinates from
  // sub-array 2 (4 when flipped) for normalised coordinates, else 1 (3), enables the vertex and
  // texture-coordinate arrays and draws the four vertices as GL_QUADS. The buffer stays bound.
  void drawVBO(bool normalizedCoords, bool flip);

  GLuint verticesVBO() const { return verticesVBO_.name(); }
  uint64_t bufferSize(size_t /*subArray*/) const { return kSubArrayBytes; }
  uint64_t bufferOffset(size_t subArray) const { return subArray * kSubArrayBytes; }

 private:
  GLBuffer verticesVBO_;
};

// One codec program of TexturedPlaneDraw.
struct CodecProgramSpec {
  FourCC code;
  const char* vertexName;    // resource name without extension
  const char* fragmentName;  // resource name without extension
  std::array<const char*, 2> samplers;  // sampler on unit 0 and unit 1 (nullptr: none)
  bool rectangle;  // takes "texdim" (the texture's pixel size) at every draw
  bool mask;       // takes "texdimML" and "mlParam0" (camera with segmentation mask)
};

class TexturedPlaneDraw : public SimpleObjectVBODraw {
 public:
  // The codes with a program of their own; every other code draws with fixed-function texturing.
  static const std::array<CodecProgramSpec, 5> kCodecPrograms;

  explicit TexturedPlaneDraw(kivCrypto crypto = kivCrypto());

  // Draws a TexturedPlane: nothing at all (no GL state touched) while its texture is not ready;
  // otherwise binds the texture (or the plane's active effect chain) at the plane's draw time on
  // unit 0, makes the codec program current, fits the aspect when the texture asks for it, and
  // draws the quad. All GL attributes are restored; the program stays current. Other objects get
  // the base drawing.
  void draw(SimpleObject& object) override;

  // Whether the code draws through a program of its own (kCodecPrograms); every other code is
  // drawn with fixed-function texturing.
  static bool hasCodecProgram(FourCC code) { return indexForCode(code) >= 0; }

  // The program of the code, built on first use; 0 for codes without one or when building failed.
  GLuint shaderProgramObjectForSubtype(FourCC code);
  // Compiles the resource "<name>.vert" or "<name>.frag"; 0 on any failure (also a text that is
  // not plain ASCII).
  GLuint loadShaderOfType(GLenum type, const char* name);
  // Makes the code's program current (0 for codes without one); returns it.
  GLuint useShaderProgramForSubtype(FourCC code);

  // The quad scale of a picture of that aspect: (1, 1/a) below 1, else (a, 1); (1, 1) without
  // aspect fit.
  static glm::vec2 quadScale(bool needsAspectFit, double aspect);

 private:
  struct Program {
    GLProgram program;
    GLint texDims = -1;
    std::shared_ptr<Uniform1f> maskParam;
  };
  static int indexForCode(FourCC code);

  kivCrypto crypto_;
  std::array<Program, 5> programs_;
};

class TexturedPlaneWithShaderDraw : public SimpleObjectVBODraw {
 public:
  // Draws a TexturedPlaneWithShader: the base drawing, `texture` on unit 0 and `texture2` on
  // unit 1 (either may be absent), the plane's program with its uniform values, the quad
  // unflipped in the first texture's coordinates. GL attributes are restored.
  void draw(SimpleObject& object) override;
};

class TexturedPlaneMixerDraw : public TexturedPlaneWithShaderDraw {
 public:
  // Loads the identity into the texture, projection and modelview matrices (modelview stays
  // current), so the quad covers the whole viewport whatever the camera set up, then draws as a
  // two-texture shader plane; the plane's own transform (a flip, for example) still applies.
  void draw(SimpleObject& object) override;
};

}  // namespace tolvane
