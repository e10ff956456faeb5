#pragma once
// A decoded picture in memory: one plane of packed pixels, 8 bits per channel. The movie decoders
// deliver 'BGRA' or 'RGBA' pictures whose rows are tightly packed (bytesPerRow == width * 4), so
// that the width derived from the row length is the picture's real width.
//
// Or a planar YUV picture ('yuvP'): the decoder's own frame, held by reference (no copy), with
// the layout of its three planes and the colour conversion that turns it into RGB. The render
// queue uploads its planes and converts them on the GPU (YuvToRgbaPass); data() is nullptr and
// bytesPerRow() 0 for such a picture, dataSize() the bytes of its planes.
//
// Ownership: a picture is immutable once its decoder has filled it and is shared by reference
// (std::shared_ptr<const Picture>) between the frame cache, the decode queues and the render
// queue; its memory goes with the last holder, so a picture being uploaded on the render queue
// stays valid even when the frame cache lets go of it meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/platform/MediaTime.h"
#include "engine/sources/PlanarToPacked.h"

struct AVBufferRef;
struct AVFrame;

namespace tolvane {

// Four-character codes of picture formats (most significant byte first).
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'
inline constexpr uint32_t kPixelFormatRGBA = 0x52474241;  // 'RGBA'
inline constexpr uint32_t kPixelFormatABGR = 0x41424752;  // 'ABGR'
inline constexpr uint32_t kPixelFormat24BG = 0x32344247;  // '24BG'
inline constexpr uint32_t kPixelFormat24RGB = 24;         // packed RGB, format type 24
inline constexpr uint32_t kPixelFormat32ARGB = 32;        // packed ARGB, format type 32
inline constexpr uint32_t kPixelFormatPlanarYUV = 0x79757650;  // 'yuvP': planar YUV, see PlanarLayout

// The planes of a planar YUV picture: Y, U (Cb), V (Cr), each row y of plane i at
// planes[i] + y * strides[i]; chroma planes have (width >> chromaShiftX) columns (rounded up) and
// (height >> chromaShiftY) rows (rounded up). Samples of 8 bits take one byte; of 9 to 16 bits two
// (little-endian, the value in the low bits).
struct PlanarLayout {
  const uint8_t* planes[3] = {};
  int strides[3] = {};
  int bytesPerSample = 1;
  int bitDepth = 8;
  int chromaShiftX = 1;
  int chromaShiftY = 1;
  // The conversion to RGB, in 8-bit levels (PlanarToPacked.h): the same as the CPU conversion's.
  YuvToRgbCoefficients coefficients;
};

class PicturePool;

class Picture {
 public:
  // A picture with uninitialised pixels; bytesPerRow 0 means tightly packed for the format.
  // nullptr when the size is not positive, memory runs out, or the format is unknown and no
  // bytesPerRow is given.
  static std::shared_ptr<Picture> allocate(int width, int height, uint32_t pixelFormat = kPixelFormatBGRA,
                                           size_t bytesPerRow = 0);
  // The same, with memory recycled through the pool (see PicturePool).
  static std::shared_ptr<Picture> allocate(PicturePool& pool, int width, int height, uint32_t pixelFormat,
                                           size_t bytesPerRow = 0);
  // A planar picture holding a new reference to the frame's buffers; nullptr without memory.
  static std::shared_ptr<Picture> wrapPlanar(const AVFrame* frame, const PlanarLayout& layout);
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  // Bytes of pixel data (bytesPerRow * height; a planar picture's: of its planes).
  size_t dataSize() const { return bytesPerRow_ * static_cast<size_t>(height_) + planarBytes_; }
  // A planar picture's layout and frame; nullptr for a packed picture.
  const PlanarLayout* planar() const { return frame_ ? &planar_ : nullptr; }
  const AVFrame* frame() const { return frame_; }
  // The buffer that holds the pixels (for FFmpeg calls that write into it); they start at data(),
  // which need not be the buffer's start.
  AVBufferRef* buffer() const { return buffer_; }

  // The presentation time of the sample it shows.
  MediaTime pts;

  // Pixel memory starts on a page boundary.
  static constexpr size_t kPageBytes = 4096;

  // Bytes per pixel of a packed format; 0 for a format this engine does not read.
  static int bytesPerPixel(uint32_t pixelFormat);

 private:
  Picture() = default;
  static std::shared_ptr<Picture> allocateWith(PicturePool* pool, int width, int height, uint32_t pixelFormat,
                                               size_t bytesPerRow);
  int width_ = 0;
  int height_ = 0;
  size_t bytesPerRow_ = 0;
  uint32_t pixelFormat_ = kPixelFormatBGRA;
  AVBufferRef* buffer_ = nullptr;
  uint8_t* data_ = nullptr;
  AVFrame* frame_ = nullptr;  // planar pictures only
  PlanarLayout planar_;
  size_t planarBytes_ = 0;
};

// Keeps the memory of a few released pictures for the next ones of the same size, so that a
// decoder that makes a picture per frame does not map, fault in and zero fresh memory per frame.
// At most maxIdle buffers wait for reuse; more are freed, and a size change frees them all.
// Thread-safe: pictures may be released on any thread and may outlive the pool.
class PicturePool {
 public:
  explicit PicturePool(size_t maxIdle = 2);
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  // Buffers waiting for reuse (tests).
  size_t idleCount() const;

  struct State;

 private:
  friend class Picture;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane
