#include "engine/sources/Picture.h"

extern "C" {
#include <libavutil/buffer.h>
}

#include <array>
#include <utility>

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

std::shared_ptr<Picture> Picture::allocate(int width, int height, uint32_t pixelFormat, size_t bytesPerRow) {
  const int bpp = bytesPerPixel(pixelFormat);
  if (width <= 0 || height <= 0 || (bpp == 0 && bytesPerRow == 0)) return nullptr;
  const size_t tight = static_cast<size_t>(width) * static_cast<size_t>(bpp);
  if (bytesPerRow < tight) bytesPerRow = tight;
  std::shared_ptr<Picture> picture(new Picture);
  // av_buffer_alloc aligns for SIMD; the padding lets vector code read past the last row.
  picture->buffer_ = av_buffer_alloc(bytesPerRow * static_cast<size_t>(height) + 64);
  if (!picture->buffer_) return nullptr;
  picture->data_ = picture->buffer_->data;
  picture->width_ = width;
  picture->height_ = height;
  picture->bytesPerRow_ = bytesPerRow;
  picture->pixelFormat_ = pixelFormat;
  return picture;
}

Picture::~Picture() { av_buffer_unref(&buffer_); }

}  // namespace tolvane
