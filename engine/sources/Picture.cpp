#include "engine/sources/Picture.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

struct FormatBytes {
  uint32_t format;
  int bytes;
};
constexpr std::array<FormatBytes, 6> kFormatBytes{{
    {kPixelFormat24RGB, 3},
    {kPixelFormat24BG, 3},
    {kPixelFormat32ARGB, 4},
    {kPixelFormatABGR, 4},
    {kPixelFormatRGBA, 4},
    {kPixelFormatBGRA, 4},
}};

// Pictures of 2 MiB and more get memory of their own from the system, in 2 MiB-aligned blocks
// that the kernel may back with huge pages (transparent huge pages, on request): a new 1080p RGBA
// picture is then a handful of page faults instead of two thousand. Faults are what a new picture
// costs (zeroed pages, and the address-space lock that every faulting thread of the process
// takes), so with 4 KiB pages a decoder filling its first pictures while other clips start, or
// on a virtual machine where a fault is dear, spends as long on them as on decoding.
constexpr size_t kHugePageBytes = size_t{2} << 20;

size_t mappedBytes(size_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

uint8_t* allocatePixels(size_t bytes) {
  if (bytes < kHugePageBytes) return static_cast<uint8_t*>(av_malloc(bytes));
  const size_t size = mappedBytes(bytes);
  // Map one huge page more, then give back what lies outside the aligned block.
  void* mapped = mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (aligned > start) munmap(mapped, aligned - start);
  const size_t tail = start + size + kHugePageBytes - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // advice only: may be refused
  return reinterpret_cast<uint8_t*>(aligned);
}

void freePixels(uint8_t* data, size_t bytes) {
  if (!data) return;
  if (bytes < kHugePageBytes)
    av_free(data);
  else
    munmap(data, mappedBytes(bytes));
}

void freeUnpooled(void* opaque, uint8_t* data) { freePixels(data, reinterpret_cast<uintptr_t>(opaque)); }

}  // namespace

int Picture::bytesPerPixel(uint32_t pixelFormat) {
  for (const auto& entry : kFormatBytes)
    if (entry.format == pixelFormat) return entry.bytes;
  return 0;
}

struct PicturePool::State {
  std::mutex mutex;
  size_t maxIdle = 0;
  size_t bytes = 0;  // the size of the buffers in idle
  std::vector<uint8_t*> idle;

  ~State() {
    for (uint8_t* data : idle) freePixels(data, bytes);
  }
  uint8_t* take(size_t size) {
    {
      std::lock_guard lock(mutex);
      if (size != bytes) {
        for (uint8_t* data : idle) freePixels(data, bytes);
        idle.clear();
        bytes = size;
      }
      if (!idle.empty()) {
        uint8_t* data = idle.back();
        idle.pop_back();
        return data;
      }
    }
    return allocatePixels(size);
  }
  void give(uint8_t* data, size_t size) {
    {
      std::lock_guard lock(mutex);
      if (size == bytes && idle.size() < maxIdle) {
        idle.push_back(data);
        return;
      }
    }
    freePixels(data, size);
  }
};

PicturePool::PicturePool(size_t maxIdle) : state_(std::make_shared<State>()) { state_->maxIdle = maxIdle; }

PicturePool::~PicturePool() = default;

size_t PicturePool::idleCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

namespace {

// What a pooled buffer holds on to until it comes back: the pool's state and its size.
struct PooledBuffer {
  std::shared_ptr<PicturePool::State> state;
  size_t bytes;
};

void returnToPool(void* opaque, uint8_t* data) {
  auto* pooled = static_cast<PooledBuffer*>(opaque);
  pooled->state->give(data, pooled->bytes);
  delete pooled;
}

}  // namespace

std::shared_ptr<Picture> Picture::allocate(int width, int height, uint32_t pixelFormat, size_t bytesPerRow) {
  return allocateWith(nullptr, width, height, pixelFormat, bytesPerRow);
}

std::shared_ptr<Picture> Picture::allocate(PicturePool& pool, int width, int height, uint32_t pixelFormat,
                                           size_t bytesPerRow) {
  return allocateWith(&pool, width, height, pixelFormat, bytesPerRow);
}

std::shared_ptr<Picture> Picture::allocateWith(PicturePool* pool, int width, int height, uint32_t pixelFormat,
                                               size_t bytesPerRow) {
  const int bpp = bytesPerPixel(pixelFormat);
  if (width <= 0 || height <= 0 || (bpp == 0 && bytesPerRow == 0)) return nullptr;
  const size_t tight = static_cast<size_t>(width) * static_cast<size_t>(bpp);
  if (bytesPerRow < tight) bytesPerRow = tight;
  std::shared_ptr<Picture> picture(new Picture);
  // The pixels start on a page boundary, so that a GL driver can read them in place
  // (GL_AMD_pinned_memory); the padding lets vector code read past the last row.
  const size_t bytes = bytesPerRow * static_cast<size_t>(height) + kPageBytes + 64;
  if (pool) {
    uint8_t* data = pool->state_->take(bytes);
    if (!data) return nullptr;
    auto* pooled = new PooledBuffer{pool->state_, bytes};
    picture->buffer_ = av_buffer_create(data, bytes, &returnToPool, pooled, 0);
    if (!picture->buffer_) {
      delete pooled;
      freePixels(data, bytes);
      return nullptr;
    }
  } else {
    uint8_t* data = allocatePixels(bytes);
    if (!data) return nullptr;
    picture->buffer_ = av_buffer_create(data, bytes, &freeUnpooled, reinterpret_cast<void*>(uintptr_t{bytes}), 0);
    if (!picture->buffer_) {
      freePixels(data, bytes);
      return nullptr;
    }
  }
  const auto start = reinterpret_cast<uintptr_t>(picture->buffer_->data);
  picture->data_ = picture->buffer_->data + ((kPageBytes - start % kPageBytes) % kPageBytes);
  picture->width_ = width;
  picture->height_ = height;
  picture->bytesPerRow_ = bytesPerRow;
  picture->pixelFormat_ = pixelFormat;
  return picture;
}

std::shared_ptr<Picture> Picture::wrapPlanar(const AVFrame* frame, const PlanarLayout& layout) {
  if (!frame || frame->width <= 0 || frame->height <= 0) return nullptr;
  std::shared_ptr<Picture> picture(new Picture);
  picture->frame_ = av_frame_clone(frame);
  if (!picture->frame_) return nullptr;
  picture->width_ = frame->width;
  picture->height_ = frame->height;
  picture->pixelFormat_ = kPixelFormatPlanarYUV;
  picture->planar_ = layout;
  size_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    // The clone shares the frame's buffers, so the planes are where they were.
    picture->planar_.planes[i] = picture->frame_->data[i];
    picture->planar_.strides[i] = picture->frame_->linesize[i];
    const int rows = i == 0 ? frame->height : -((-frame->height) >> layout.chromaShiftY);
    bytes += static_cast<size_t>(std::abs(frame->linesize[i])) * static_cast<size_t>(rows);
  }
  picture->planarBytes_ = bytes;
  return picture;
}

Picture::~Picture() {
  av_buffer_unref(&buffer_);
  av_frame_free(&frame_);
}

}  // namespace tolvane
