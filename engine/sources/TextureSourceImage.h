#pragma once
// TextureSourceImage: a still image file shown as one GL_TEXTURE_2D texture (RGBA internal
// format). The picture is decoded with FFmpeg's image decoders (ImageDecoder.h); its layout picks
// the upload format from the format table, and layouts outside the table are converted first.
//
// GL work happens in a context of the source's own (the engine's share group), made current for
// the duration on the calling thread and given back afterwards; a fence hands each new texture to
// the context that binds it. A replacement (replaceFile) decodes and uploads on a loader queue of
// the source's own into a new texture, then swaps it in, so the render queue never samples a
// half-written texture.
//
// Threads: construction and load() on the caller's thread; replaceFile() returns at once; binds
// on the render queue. Destruction waits for a running replacement, deletes the texture and posts
// the deallocation notice.
// Failure: an empty address, a file that cannot be read as an image, or a texture GL refuses
// makes load() return false (one log line) and the source stays not ready.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "engine/platform/GLContext.h"
#include "engine/render/GLObjects.h"
#include "engine/sources/ImageDecoder.h"
#include "engine/sources/TextureSourceStill.h"

namespace tolvane {

class TextureSourceImage final : public TextureSourceStill {
 public:
  // initWithURL:OnParentContext:: loads the image on the calling thread; ready when it loaded.
  TextureSourceImage(const std::filesystem::path& url, GLContext* parentContext);
  // The same from the file a load checked and opened (SourceLoader.h): its descriptor is read,
  // never the path again.
  TextureSourceImage(std::shared_ptr<const MediaFile> file, GLContext* parentContext);
  ~TextureSourceImage() override;

  // Decodes the file and uploads it into a new texture in the own context, which then replaces
  // the current one; false (logged) on failure, the current texture staying. The path is opened
  // and checked once (MediaFile): anything but a readable regular file is refused without waiting.
  bool load(const std::filesystem::path& url);
  bool load(const std::shared_ptr<const MediaFile>& file);
  // Reloads from another file in the background; returns true at once. Readiness does not
  // change; a file that cannot be loaded leaves the current picture (logged).
  bool replaceFile(const std::filesystem::path& url) override;
  // Binds the texture on the unit (the time is not used): 2D enabled (on fixed-function units),
  // clamp to edge, linear filters, GL_MODULATE. True when there is a texture to bind.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  // The engine's contexts share one group on one device: nothing to move.
  void setRenderer(int virtualScreen) override;
  void deleteTexture();
  std::string description() const override;

  GLuint name() const;
  // Waits until replacements queued so far have run (tests).
  void waitForReplacements();

  // The bytes the allocation notice reports for a bitmap: width x height x bits per pixel / 8.
  static uint64_t allocationBytes(const DecodedImage& image);
  // The bitmap as the upload sends it: alpha-first pixels reordered to RGBA, and the padding byte
  // of 3-sample 32-bit pixels made opaque (it is uploaded as alpha). Nothing for a layout outside
  // the format table. `format` receives the GL format.
  static bool prepareForUpload(DecodedImage& image, uint32_t& format);

 private:
  std::mutex glMutex_;  // serialises the own context's use (construction, loader queue)
  std::unique_ptr<GLContext> ownContext_;
  mutable std::mutex textureMutex_;  // guards texture_ and fence_ against the render queue
  GLTexture texture_;
  std::shared_ptr<GLFence> fence_;
  std::unique_ptr<SerialQueue> loaderQueue_;
};

}  // namespace tolvane
