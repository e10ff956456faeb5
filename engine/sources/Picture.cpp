#include "engine/sources/Picture.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <array>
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
    for (uint8_t* data : idle) av_free(data);
  }
  uint8_t* take(size_t size) {
    {
      std::lock_guard lock(mutex);
      if (size != bytes) {
        for (uint8_t* data : idle) av_free(data);
        idle.clear();
        bytes = size;
      }
      if (!idle.empty()) {
        uint8_t* data = idle.back();
        idle.pop_back();
        return data;
      }
    }
    return static_cast<uint8_t*>(av_malloc(size));
  }
  void give(uint8_t* data, size_t size) {
    {
      std::lock_guard lock(mutex);
      if (size == bytes && idle.size() < maxIdle) {
        idle.push_back(data);
        return;
      }
    }
    av_free(data);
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
      av_free(data);
      return nullptr;
    }
  } else {
    picture->buffer_ = av_buffer_alloc(bytes);
    if (!picture->buffer_) return nullptr;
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
