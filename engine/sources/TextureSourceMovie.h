#pragma once
// TextureSourceMovie: what the two FFmpeg movie players (TextureSourceAVF, TextureSourceVT) share
// on top of the player base: two decoders (player 0 on the generator queue for the playhead,
// player 1 on the preload queue for everything pinned ahead of time), the two texture slots with
// their two upload paths, and the bind.
//
// Pictures are 8-bit RGB with alpha, rows tightly packed, and become GL rectangle textures (pixel
// coordinates, codec 'xRCT', drawn flipped, internal format GL_RGBA8). Their byte order is the one
// the GL driver takes without reordering: 'RGBA' where the driver says it prefers GL_RGBA (Mesa:
// ten times faster to upload than GL_BGRA on the software renderer), 'BGRA' otherwise; the
// texture holds the same colours either way. Upload paths, fixed per instance at creation:
// - accelerated: through a pixel-buffer object per slot; the texture has the picture's width.
//   Where the driver has GL_AMD_pinned_memory the buffer is made over the picture's own memory
//   (no copy on the render queue; the slot holds the picture until a fence says the driver has
//   read it, and an upload whose slot's fence has not signalled yet takes the copying way
//   instead of waiting); otherwise the buffer is mapped with invalidation and refilled per upload,
//   so the driver copies to the GPU asynchronously;
// - CPU: straight from the picture's memory with glTexImage2D (glTexSubImage2D while the size
//   stays); the texture is as wide as a row of the picture's memory holds pixels (bytes per
//   row / 4).
// Planar YUV pictures (the decoders' 8-bit and 10..16-bit 4:2:0, 4:2:2 and 4:4:4 frames, see
// PictureConverter.h, when the source converts on the GPU: setConversion()) take neither path: their planes are uploaded straight from the
// decoder's frame and converted into the slot's RGBA texture on the GPU (YuvToRgbaPass); the
// texture has the picture's width and holds the same picture as after a CPU conversion. When the
// driver cannot convert them, the decoders go back to packed pictures and the planar pictures
// already decoded are converted on the render queue once each, on their upload.
// A bind uploads only when the chosen frame differs from the shown one, so a paused clip costs
// no upload. Each upload fills the back slot, which then becomes the front slot. Before a clip
// starts, the Scene uploads its start frame between frames (prepareStartFrame, one upload per
// frame: the front slot, then the other slot made at the picture's size; StartPreparation.h), so
// that the start's first bind uploads nothing and makes no texture or buffer.
//
// Look-ahead and the warm start of the playhead decoder: TextureSourcePlayers.h.
//
// Threads: construction and binds on the render queue; uploads and binds need the render context
// (or any context of the engine's share group) current. Decodes run on the source's own queues
// and never on the render queue; the render queue never waits for them. Textures are GL objects
// of the share group, deleted with whatever context is current or deferred (GLObjects.h).

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/platform/GLContext.h"
#include "engine/render/GLObjects.h"
#include "engine/sources/MovieDecoder.h"
#include "engine/sources/PictureConverter.h"
#include "engine/sources/TextureSourcePlayers.h"
#include "engine/sources/YuvToRgbaPass.h"

namespace tolvane {

inline constexpr FourCC kCodecRectangle = fourCC("xRCT");

// One texture slot.
struct MovieTextureSlot {
  bool valid = false;                    // holds a picture that may be drawn
  GLenum target = GL_TEXTURE_RECTANGLE;  // target of the slot's texture
  GLTexture name;                        // made by the slot's first upload
  GLBuffer pixelBuffer;                  // the accelerated path's pixel-buffer object
  size_t pixelBufferBytes = 0;           // its own storage's size; 0 while it reads a picture in place
  // With GL_AMD_pinned_memory the pixel buffer reads the picture's memory in place; the picture is
  // held until the fence after its upload has signalled.
  std::shared_ptr<const Picture> pinnedPicture;
  GLFence pinnedFence;
  int width = 0;                         // the size the texture was allocated with
  int height = 0;
  MediaTime PTS;                         // presentation time of the frame in the slot
};

class TextureSourceMovie : public TextureSourcePlayers {
 public:
  ~TextureSourceMovie() override;

  // Queues the playhead pinning (coalesced, on the generator queue); true.
  bool updateForTime(const MediaTime& time) override;
  // Picks the frame for the time in memory (or a neighbour), uploads it when it is new, binds
  // the front slot on the unit. True when a texture was bound; counts one BindStatus.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  MediaTime shownTime() const override;
  // The source has no GL context of its own: nothing to move.
  void setRenderer(int virtualScreen) override;
  bool freeCPUResources() override;
  bool freeUnusedData() override;
  std::string description() const override;

  // None until the first load has ended (the sizes and the upload path are known then).
  std::optional<StartFrame> startFrameToPrepare() const override;

  bool assingNewDataToCachedFrame(const CachedFrame& frame, int32_t player) override;
  bool deallocCachedFrameData(const CachedFrame& frame) override;
  uint64_t getCPUDataSizeForBuffer(const CachedFrame& frame) const override;

  // Uploads the frame into the back slot by this instance's path; false (front slot unchanged)
  // when the frame holds no picture.
  bool uploadPixelBuffer(const CachedFrame& frame);
  bool uploadPixelBufferCPU(const CachedFrame& frame);
  bool uploadPixelBufferUsingPBO(const CachedFrame& frame);
  // A planar picture's upload and GPU conversion; false (nothing changed) when the GPU cannot.
  bool uploadPlanar(const CachedFrame& frame, const Picture& picture);
  void swapBuffers();
  // The back slot, just filled with the frame at pts, becomes the front slot.
  void showBackSlot(const MediaTime& pts);
  // Deletes both slots' textures and pixel buffers (deferred when no context is current).
  void deleteTexture();

  bool accelerated() const { return accelerated_; }
  SerialQueue* texGenQueue() const { return texGenQueue_.get(); }
  const MovieTextureSlot& textureSlot(size_t i) const { return slots_[i]; }
  uint32_t frontBuffer() const { return frontBuffer_; }
  uint32_t backBuffer() const { return backBuffer_; }
  uint64_t uploadCount() const { return uploads_.load(); }
  // The file's index (nullptr before the first load or when the file could not be read).
  std::shared_ptr<const MovieIndex> movieIndex() const;
  const std::filesystem::path& url() const { return url_; }
  // The byte order of this source's pictures (kPixelFormatRGBA or kPixelFormatBGRA).
  uint32_t pictureFormat() const { return pictureFormat_; }
  // The byte order the current GL driver prefers for GL_RGBA8 textures (asked once; 'BGRA' when
  // no context is current or the driver does not say).
  static uint32_t preferredPictureFormat();
  // Where sources made from now on convert their YUV pictures to RGB. kByRenderer (the default):
  // on the GPU unless the GL renderer is a software one (there the conversion draw costs the
  // render queue several times what the decoder's threads spend converting, see the movie
  // sources benchmark); kGPU, kCPU: always there (benchmarks and tests compare both). Any thread.
  enum class Conversion { kByRenderer, kGPU, kCPU };
  static void setConversion(Conversion conversion);
  static Conversion conversion();
  // Whether a source made now on this thread would convert on the GPU (asks the current
  // context's renderer for kByRenderer; a software renderer is assumed without a context).
  static bool convertsOnGPU();
  // This instance's choice, fixed at creation.
  bool planarPictures() const { return planarPictures_; }

 protected:
  // The frame uploaded by this instance's path (the slot's texture and buffer made at the
  // picture's size, the planar conversion's program built at the first).
  bool uploadStartFrame(const CachedFrame& frame, bool otherSlot) override;
  // kind: the source's subType; label: "AVF" or "VT" (queue names "<label>GeneratorQueue-%@",
  // "<label>PreloadQueue-%@"). file: the file the load checked and opened (SourceLoader.h), which
  // the source reads instead of opening url; null: url is opened (once) by the first load. The
  // subclass queues its first load at the end of its constructor.
  TextureSourceMovie(TextureSourceSubType kind, const char* label, std::filesystem::path url,
                     std::shared_ptr<const MediaFile> file, GLContext* parentContext, bool useAcceleration);

  // The first load's index: over the file handed in, or over url opened now. nullptr (logged)
  // when it cannot be read as a movie. Preload queue.
  std::shared_ptr<const MovieIndex> openMovieIndexOfFile() const;

  // Opens both decoders on the index and makes the frame cache; false (no cache) when a decoder
  // cannot be opened.
  bool openFile(std::shared_ptr<const MovieIndex> index, DecodeMode mode);
  MovieDecoder* decoder(int32_t player) const;
  // Stops the generator and preload queues (after their running items). Every subclass calls it
  // first thing in its destructor.
  void stopAllQueues();
  void setSizes(int width, int height);
  // Ends the first load (on the preload queue): waits until the generator queue has run what it
  // holds, the warm-up that pinning the start collection queued, so that the source is ready to
  // draw only once the frames after the collection are decoded too; then gives the decoders
  // their running time limit. During the first load a decode may take up to
  // kFirstLoadTimeLimit: a cold decoder on a busy machine needs long for its first pictures, and
  // giving up there would only restart it.
  void finishFirstLoad();
  static constexpr std::chrono::milliseconds kFirstLoadTimeLimit{10'000};
  static constexpr std::chrono::milliseconds kDecodeTimeLimit{2'000};

  std::filesystem::path url_;
  const std::shared_ptr<const MediaFile> file_;
  GLContext* parentContext_;

 private:
  const bool accelerated_;
  const uint32_t pictureFormat_;
  const bool planarPictures_;
  std::unique_ptr<SerialQueue> texGenQueue_;
  std::array<std::unique_ptr<MovieDecoder>, 2> decoders_;  // written before setCache(), read after
  std::array<MovieTextureSlot, 2> slots_;                  // render queue only
  uint32_t frontBuffer_ = 0;
  uint32_t backBuffer_ = 1;
  std::atomic<uint64_t> uploads_{0};
  GLint fixedFunctionUnits_ = 0;
  int pinnedMemory_ = -1;  // GL_AMD_pinned_memory usable: -1 not asked yet, 0 no, 1 yes (render queue)
  std::unique_ptr<YuvToRgbaPass> yuvPass_;            // render queue only, made at the first planar upload
  std::unique_ptr<PictureConverter> fallbackConverter_;  // render queue only, when the GPU cannot convert
};

}  // namespace tolvane
