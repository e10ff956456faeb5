#pragma once
// The test pattern the sharing tests and their producer program both know: RGBA of pixel (x, y),
// y counted from the top; red rises left to right, green top to bottom, blue carries the frame
// number, so orientation and freshness both show.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::sharingtest {

inline std::vector<uint8_t> patternFrame(int32_t width, int32_t height, uint8_t frameNumber) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = rgba.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = frameNumber;
      p[3] = 255;
    }
  return rgba;
}

}  // namespace tolvane::sharingtest
