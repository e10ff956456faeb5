#pragma once
// Blending a track plane's layer straight from the plane's texture, in one pass.
//
// The compositor's plain order draws every plane into a picture of its own (a full-frame pass:
// the plane's texture through its transform, aspect fit, transparent black around it) and then
// blends that picture over the picture below (a second full-frame pass). For a plane whose
// picture is nothing more than its texture drawn by fixed-function texturing, the blend can
// compute that picture itself: the blend programs built with LAYER_FROM_PLANE
// (engine/resources/shaders/BlendMode.glsl, blendFromPlane.vert) are drawn with the camera and
// the plane's own transform, on the plane's own quad with its texture coordinates, so every pixel
// the quad covers reads exactly the texel the plane's own pass would have written; a ring drawn
// around the quad (with the same corner vertices, so each pixel is covered once: GL produces a
// pixel on an edge shared by two polygons for exactly one of them) gives the pixels outside the
// quad a transparent layer. Together they cover the whole target. The layer is held at 8 bits as
// the plane's picture would hold it, and the same pass writes it to the plane's picture target
// (second colour output), so the plane still owns this frame's picture afterwards: one pass
// instead of two, the same pixels. (Up to rounding: the plane's own pass and the blend compute
// texture coordinates with different rounding, so a filtered sample may differ by 1/255, and a
// nearest sample exactly on a texel boundary may take the texel on the other side. The engine's
// sources are filtered, setLinearClampSampling.) Where every pixel centre lands on a texel centre
// (samplesTexelCentres) the texture is sampled nearest, which gives the same texels for a
// quarter of the fetches.
//
// A plane qualifies (planeQualifies) when its picture is exactly that: drawn by the compositor's
// plain-plane delegate, its texture ready, no active effect chain, white colour, no blending,
// normalised texture coordinates, a codec without a program of its own, an 8-bit picture target
// kept by the plane. At draw time the blend also needs (else it draws nothing and says so, and
// the caller draws the plane's picture the plain way): the texture bound as a 2D texture shown
// with GL_REPLACE or GL_MODULATE (under the white colour both show the texel), with colour
// channels (not alpha-only, not depth); a flat affine plane matrix whose quad lies inside the
// clip depth range (ringScaleForPlaneMatrix); the blend program of the mode; target and picture of
// one size.
//
// Threads: the Scene's render queue with the render context current (as SceneGL). Nothing is
// logged per frame; a blend program that does not build is logged once and that mode then
// always takes the plain way.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/render/Camera.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/Drawables.h"
#include "engine/render/GLObjects.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/Shader.h"
#include "engine/render/TextureSourceFBO.h"

namespace tolvane {

// For a plane's matrix (projection x modelview with the quad scale, column-major as GL gives it),
// how far the ring around the plane's quad must reach, as a scale of the quad about its centre,
// so that quad and ring cover the whole viewport: 1 when the quad alone covers it (no ring). None
// when the blend cannot reproduce the plane's pass with it: a projective (not affine) map, a
// quad not flat in depth or outside the clip depth range, a degenerate (zero-area) quad, or a
// quad so small that the ring would have to reach more than kMaxRingScale times its size.
inline constexpr double kMaxRingScale = 1024.0;
std::optional<double> ringScaleForPlaneMatrix(const std::array<double, 16>& matrix);

// Whether every pixel centre of a target of targetSize, drawn with the plane's matrix (as above)
// and texture coordinates (flipped vertically or not), samples a texture of texelSize exactly at
// a texel centre, one texel per pixel (the picture unscaled, turned by a multiple of 90 degrees
// or mirrored, moved by whole texels; within 1/1000 texel anywhere on the target). There linear
// filtering gives the texel itself, so the blend samples such a texture nearest: one fetch instead
// of four, the same values.
bool samplesTexelCentres(const std::array<double, 16>& matrix, const SizeD& targetSize, const SizeD& texelSize,
                         bool flip);

class LayerFromPlaneBlender {
 public:
  // The blend programs' sources come through `crypto`; they are built on first use of a mode.
  explicit LayerFromPlaneBlender(kivCrypto crypto = kivCrypto());

  // Whether the plane's picture may be left to the blend (the checks of the header that need no
  // GL). `plainDelegate` is the delegate that draws plain track planes.
  static bool planeQualifies(const TexturedPlane& plane, const SimpleObjectDraw* plainDelegate);

  // One stack step: `out` gets the plane's layer (its picture as its own pass would draw it for
  // the frame-buffer set's size `viewSize`) over `below` (nullptr: transparent black, the first
  // layer of a stack) with the mode at the strength, and the plane's picture target, which must
  // have out's size, gets that picture. `nearestSampler` (a
  // sampler object with nearest filtering, clamped; 0 for none) serves the picture below when
  // `belowExact` says it has one texel per pixel, and the plane's texture where
  // samplesTexelCentres allows. False when the plane cannot be blended this way: then neither out
  // nor the picture holds anything of it yet. Afterwards framebuffer 0 is bound, the program is 0,
  // no sampler object is bound on units 0 and 1 and the GL attributes are as before.
  bool blend(TexturedPlane& plane, const std::shared_ptr<TextureSourceFBO>& below, TextureSourceFBO& out,
             int32_t mode, float strength, Camera& camera, const SizeD& viewSize, GLuint nearestSampler,
             bool belowExact);

 private:
  struct Program {
    std::unique_ptr<Shader> shader;
    bool tried = false;
    GLint strength = -1;
    GLint invTargetSize = -1;
  };
  // The program of the mode (mode 0's for a mode outside the list), or the one for a layer over
  // transparent black, built on first use; nullptr when it does not build.
  const Program* programFor(int32_t mode, bool overTransparent);
  // Makes the target's GL objects when it has none or they are stale (which clears it).
  static bool ensureTarget(TextureSourceFBO& target);

  kivCrypto crypto_;
  std::vector<Program> programs_;  // one per blend mode, then the one over transparent black
  GLFramebuffer framebuffer_;
};

}  // namespace tolvane
