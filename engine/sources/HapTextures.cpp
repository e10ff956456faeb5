/*
 * Uploads a parsed HapFrame's block-compressed planes into the GL textures of a
 * HapTextureDescription slot, and binds the slot's textures to consecutive texture units for
 * drawing. uploadHapFrame checks every plane against the plane table and the size the picture
 * needs before any GL call. It then makes a texture for each plane whose slot has none or whose
 * backing size or format differs, and otherwise rewrites the existing texture in place. The slot
 * records backing widths, heights and formats, which gpuBytes sums and clear resets. valid stays
 * false until an upload ends without a GL error, and bindHapSlot binds nothing from an invalid
 * slot.
 */
#include "engine/sources/HapTextures.h"

#include "engine/platform/Log.h"
#include "engine/render/GLState.h"

namespace tolvane {
namespace {

// The operation named in the short-plane log line.
constexpr const char* kUploadOperation = "TextureSourceHAP::sendDecodedFrameToGL";

// Fixed-function state (enables, texture environment) exists only on the first
// GL_MAX_TEXTURE_UNITS units; GL refuses it on higher ones.
GLint fixedFunctionUnits() {
  GLint units = 0;
  glGetIntegerv(GL_MAX_TEXTURE_UNITS, &units);
  return units;
}

GLint combinedUnits() {
  GLint units = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  return units;
}

}  // namespace

uint64_t HapTextureDescription::gpuBytes() const {
  uint64_t total = 0;
  for (size_t p = 0; p < kHapMaxPlanes; ++p) {
    if (!textures[p]) continue;
    // DXT1 and RGTC1 use 4 bits per pixel and DXT5 uses 8. For example, a 1920x1080 YCoCg pair
    // counts 2073600 + 1036800 = 3110400 bytes.
    const bool fourBits = internalFormats[p] == kGLCompressedRGBS3TCDXT1 || internalFormats[p] == kGLCompressedRedRGTC1;
    total += hapPlaneBytes(fourBits ? 4 : 8, backingWidths[p], backingHeights[p]);
  }
  return total;
}

void HapTextureDescription::clear() {
  for (auto& texture : textures) texture.reset();
  target = 0;
  backingHeights = {};
  backingWidths = {};
  internalFormats = {};
  textureCount = 0;
  valid = false;
  PTS = MediaTime::invalid();
}

HapUploadResult uploadHapFrame(const HapFrame& frame, const MediaTime& time, HapTextureDescription& slot) {
  HapUploadResult result;
  // Cleared first, so every refusal below leaves the slot invalid for bindHapSlot.
  slot.valid = false;
  const uint32_t w = frame.dxtImgSize.width;
  const uint32_t h = frame.dxtImgSize.height;
  // Compressed uploads work in 4x4 blocks, so the plane size is checked here as well as in the
  // parser.
  if (w == 0 || h == 0 || w % 4 != 0 || h % 4 != 0) {
    LogFormat("Hap frame refused: plane size %ux%u is not a multiple of 4", w, h);
    return result;
  }
  const size_t planeCount = frame.planeCount();
  if (planeCount == 0 || planeCount > kHapMaxPlanes) {
    LogFormat("Hap frame refused: %zu planes, a texture slot holds 1 to %zu", planeCount, kHapMaxPlanes);
    return result;
  }

  // Check every plane before touching a texture, so that a refusal leaves the slot's textures
  // as they were.
  std::array<HapPlaneTexture, kHapMaxPlanes> formats{};
  std::array<uint64_t, kHapMaxPlanes> expected{};
  for (size_t p = 0; p < planeCount; ++p) {
    const HapPlane& plane = frame.planes[p];
    // The plane's position is passed so that a paired format gets DXT5 at 0 and RGTC1 at 1.
    auto texture = hapPlaneTexture(plane.pixelFormat, p);
    if (!texture) {
      LogFormat("Hap frame refused: plane %zu has the unknown format '%s'", p, hapCodeString(plane.pixelFormat).c_str());
      return result;
    }
    formats[p] = *texture;
    expected[p] = hapPlaneBytes(texture->bitsPerPixel, w, h);
    // GL is handed only the expected bytes, so a longer plane passes, while a shorter or null one
    // is refused.
    if (plane.data == nullptr || plane.dataSize < expected[p]) {
      LogFormat("\t\terr: new data length incorrect, %d vs %ld in %s", static_cast<int>(expected[p]),
                static_cast<long>(plane.data ? plane.dataSize : 0), kUploadOperation);
      return result;
    }
  }

  // Drains errors left by earlier GL calls, so the glGetError after the upload reports only this
  // upload's failures.
  while (glGetError() != GL_NO_ERROR) {
  }
  // Client memory, not a pixel buffer, holds the planes.
  GLint unpackBuffer = 0;
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer);
  // While a pixel unpack buffer is bound, GL reads the data pointers as offsets into it; the
  // buffer is unbound here and bound again after the upload.
  if (unpackBuffer != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // Saves the enables and the texture binding, so glPopAttrib undoes the glEnable and
  // glBindTexture calls below.
  glPushAttrib(GL_ENABLE_BIT | GL_TEXTURE_BIT);
  glActiveTexture(GL_TEXTURE0);
  glEnable(GL_TEXTURE_2D);

  slot.textureCount = static_cast<int32_t>(planeCount);
  for (size_t p = 0; p < planeCount; ++p) {
    const GLenum internalFormat = formats[p].internalFormat;
    const auto size = static_cast<GLsizei>(expected[p]);
    const void* data = frame.planes[p].data;
    GLTexture& texture = slot.textures[p];
    // A sub-image upload needs the same size and format as the existing storage, so any
    // difference, or no texture at all, makes a new one.
    if (!texture || slot.backingWidths[p] != w || slot.backingHeights[p] != h ||
        slot.internalFormats[p] != internalFormat) {
      texture = GLTexture::generate();
      glBindTexture(GL_TEXTURE_2D, texture.name());
      setLinearClampSampling();
      glCompressedTexImage2D(GL_TEXTURE_2D, 0, internalFormat, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0,
                             size, data);
      slot.backingWidths[p] = w;
      slot.backingHeights[p] = h;
      slot.internalFormats[p] = internalFormat;
      // Tells the caller that at least one plane texture was replaced by this upload.
      result.textureMade = true;
    } else {
      glBindTexture(GL_TEXTURE_2D, texture.name());
      glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h),
                                internalFormat, size, data);
    }
  }

  glPopAttrib();
  if (unpackBuffer != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer));
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    LogFormat("Hap frame upload of %ux%u failed: GL error 0x%04X", w, h, error);
    // Make the next upload remake the textures rather than trust what GL may have refused.
    slot.internalFormats = {};
    return result;
  }
  slot.target = GL_TEXTURE_2D;
  slot.PTS = time;
  slot.valid = true;
  result.ok = true;
  return result;
}

bool bindHapSlot(const HapTextureDescription& slot, GLenum textureUnit) {
  if (!slot.valid) {
    // Only textureUnit is unbound; the units that later planes would use are left as they are.
    glActiveTexture(textureUnit);
    glBindTexture(GL_TEXTURE_2D, 0);
    return false;
  }
  // Queried once, on the first bind that reaches here, which needs a current GL context; the
  // counts are reused for every slot after that.
  static const GLint fixedUnits = fixedFunctionUnits();
  static const GLint allUnits = combinedUnits();
  for (int32_t p = 0; p < slot.textureCount; ++p) {
    // Plane p goes to the unit p places after textureUnit; for example, a pair bound at
    // GL_TEXTURE2 uses units 2 and 3.
    const GLint index = static_cast<GLint>(textureUnit - GL_TEXTURE0) + p;
    if (index >= allUnits) {
      LogFormat("Hap plane %d cannot be bound: texture unit %d is past the last one (%d)", p, index, allUnits - 1);
      return false;
    }
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(index));
    // The enable and the texture environment are set only on fixed-function units; units past them
    // get just the binding and sampling.
    if (index < fixedUnits) glEnable(slot.target);
    glBindTexture(slot.target, slot.textures[p].name());
    setLinearClampSampling();
    if (index < fixedUnits) glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  }
  return true;
}

}  // namespace tolvane
