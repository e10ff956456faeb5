#pragma once
// GL side of the Hap source: a texture slot (one or two block-compressed 2D textures holding one
// frame's planes) and the compressed upload of a decoded HapFrame into a slot. Planes go to GL as
// they are (S3TC DXT1/DXT5, RGTC1): nothing is expanded to pixels on the CPU.
//
// Threads: upload and bind need an engine GL context current on the calling thread (the render
// queue's in the asynchronous mode). A slot's textures are shared objects of the share group;
// they die like every GLTexture (at once with a context current, else deferred).
// Failure: a frame whose plane size is not a multiple of 4, whose plane format is outside the
// plane table, whose plane is shorter than its size needs, or that has more planes than a slot
// holds is refused with one log line; the slot is then not valid and its textures stay as they
// were (the caller keeps showing its other slot).

#include <array>
#include <cstdint>

#include "engine/platform/MediaTime.h"
#include "engine/render/GLObjects.h"
#include "engine/sources/HapFrame.h"

namespace tolvane {

// One texture slot (the engine's HapTextureDescription_t).
struct HapTextureDescription {
  GLenum target = 0;  // GL_TEXTURE_2D once filled
  std::array<uint32_t, kHapMaxPlanes> backingHeights{};
  std::array<uint32_t, kHapMaxPlanes> backingWidths{};
  std::array<uint32_t, kHapMaxPlanes> internalFormats{};
  std::array<GLTexture, kHapMaxPlanes> textures;
  int32_t textureCount = 0;
  bool valid = false;
  MediaTime PTS = MediaTime::invalid();

  // Bytes of GPU memory the slot's textures hold.
  uint64_t gpuBytes() const;
  // Deletes the textures and clears every field.
  void clear();
};

struct HapUploadResult {
  bool ok = false;
  bool textureMade = false;  // some plane's texture was (re)made at the frame's plane size
};

// Uploads the frame's planes into the slot and stamps it with `time`. A plane reuses its texture
// (glCompressedTexSubImage2D) when the size and internal format are the ones it was made with;
// otherwise the texture is made anew at the frame's plane size, so that a texture never holds
// more than the frame (a smaller frame does not leave the old picture around its edges).
// Planes are uploaded on GL_TEXTURE0; the texture bindings and enables are restored afterwards.
HapUploadResult uploadHapFrame(const HapFrame& frame, const MediaTime& time, HapTextureDescription& slot);

// Binds the slot's planes: plane p on textureUnit + p (2D enabled there, clamp to edge, linear
// filters, GL_MODULATE). The last plane's unit stays active. False (and texture 0 bound on
// textureUnit) when the slot is not valid.
bool bindHapSlot(const HapTextureDescription& slot, GLenum textureUnit);

}  // namespace tolvane
