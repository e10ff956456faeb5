#include "engine/sources/PlanarToPacked.h"

#include <algorithm>
#include <cstring>

namespace tolvane {
namespace {

// Pixels converted per step: the chroma terms of one step sit in three small arrays on the stack,
// which keeps both loops simple enough for the compiler to vectorise.
constexpr int kStep = 256;
// The coefficients are 16.16 for 8-bit levels; samples keep their 10 bits (4 times the levels),
// so results carry 18 fraction bits.
constexpr int kShift = 18;
constexpr int32_t kRound = 1 << (kShift - 1);

inline int32_t sample(const uint8_t* row, int x) {
  uint16_t v;
  std::memcpy(&v, row + 2 * static_cast<size_t>(x), sizeof v);
  return v & 0x3FF;  // stray high bits (a damaged picture) must not overflow the arithmetic
}

// The row loop, compiled once per instruction set below (inlined into each).
template <int kChromaShift>
[[gnu::always_inline]] inline void convertRowBody(const uint8_t* __restrict y, const uint8_t* __restrict u,
                                                  const uint8_t* __restrict v, int width, const YuvToRgbCoefficients& k,
                                                  int redShift, int blueShift, uint32_t* __restrict out) {
  int32_t red[kStep];
  int32_t green[kStep];
  int32_t blue[kStep];
  const int32_t lumaOffset = 4 * k.oy;
  for (int x0 = 0; x0 < width; x0 += kStep) {
    const int n = std::min(kStep, width - x0);
    // Chroma terms once per chroma sample, then spread over its pixels.
    const int chromaCount = (n + (1 << kChromaShift) - 1) >> kChromaShift;
    const int c0 = x0 >> kChromaShift;
    for (int c = 0; c < chromaCount; ++c) {
      const int32_t cb = sample(u, c0 + c) - 512;
      const int32_t cr = sample(v, c0 + c) - 512;
      red[c] = cr * k.crv + kRound;
      green[c] = kRound - cb * k.cgu - cr * k.cgv;
      blue[c] = cb * k.cbu + kRound;
    }
    if constexpr (kChromaShift == 1) {
      for (int c = chromaCount; c-- > 0;) {
        red[2 * c + 1] = red[2 * c] = red[c];
        green[2 * c + 1] = green[2 * c] = green[c];
        blue[2 * c + 1] = blue[2 * c] = blue[c];
      }
    }
    for (int j = 0; j < n; ++j) {
      const int32_t luma = (sample(y, x0 + j) - lumaOffset) * k.cy;
      const uint32_t r = static_cast<uint32_t>(std::clamp((luma + red[j]) >> kShift, 0, 255));
      const uint32_t g = static_cast<uint32_t>(std::clamp((luma + green[j]) >> kShift, 0, 255));
      const uint32_t b = static_cast<uint32_t>(std::clamp((luma + blue[j]) >> kShift, 0, 255));
      out[x0 + j] = (r << redShift) | (g << 8) | (b << blueShift) | 0xFF000000u;
    }
  }
}

using RowConverter = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, int, const YuvToRgbCoefficients&, int,
                              int, uint32_t*);

template <int kChromaShift>
[[gnu::target("avx2")]] void convertRowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                                            const YuvToRgbCoefficients& k, int redShift, int blueShift, uint32_t* out) {
  convertRowBody<kChromaShift>(y, u, v, width, k, redShift, blueShift, out);
}

template <int kChromaShift>
void convertRowPlain(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, const YuvToRgbCoefficients& k,
                     int redShift, int blueShift, uint32_t* out) {
  convertRowBody<kChromaShift>(y, u, v, width, k, redShift, blueShift, out);
}

// Chosen at run time rather than by an ifunc resolver (target_clones): a resolver runs while the
// program is being loaded, before a sanitizer's runtime is up, and crashes under ThreadSanitizer.
template <int kChromaShift>
RowConverter rowConverter() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2 ? convertRowAvx2<kChromaShift> : convertRowPlain<kChromaShift>;
}

}  // namespace

YuvToRgbCoefficients yuvToRgbCoefficients(const int* invTable, bool fullRange) {
  YuvToRgbCoefficients k;
  k.crv = invTable[0];
  k.cbu = invTable[1];
  k.cgu = invTable[2];
  k.cgv = invTable[3];
  if (fullRange) {
    // The table is for limited-range chroma (224 levels); full range spans 255.
    k.crv = static_cast<int32_t>(static_cast<int64_t>(k.crv) * 224 / 255);
    k.cbu = static_cast<int32_t>(static_cast<int64_t>(k.cbu) * 224 / 255);
    k.cgu = static_cast<int32_t>(static_cast<int64_t>(k.cgu) * 224 / 255);
    k.cgv = static_cast<int32_t>(static_cast<int64_t>(k.cgv) * 224 / 255);
    k.cy = 1 << 16;
    k.oy = 0;
  } else {
    k.cy = (1 << 16) * 255 / 219;
    k.oy = 16;
  }
  return k;
}

void convertPlanar10ToPacked(const PlanarPicture& source, const YuvToRgbCoefficients& coefficients, bool rgbaOrder,
                             int rowBegin, int rowEnd, uint8_t* dst, size_t dstBytesPerRow) {
  // Little-endian words: 'RGBA' bytes are red in the low byte, 'BGRA' blue.
  const int redShift = rgbaOrder ? 0 : 16;
  const int blueShift = rgbaOrder ? 16 : 0;
  const RowConverter convert = source.chromaShiftX == 1 ? rowConverter<1>() : rowConverter<0>();
  for (int row = std::max(rowBegin, 0); row < std::min(rowEnd, source.height); ++row) {
    const size_t r = static_cast<size_t>(row);
    convert(source.planes[0] + r * static_cast<size_t>(source.strides[0]),
               source.planes[1] + r * static_cast<size_t>(source.strides[1]),
               source.planes[2] + r * static_cast<size_t>(source.strides[2]), source.width, coefficients, redShift,
               blueShift, reinterpret_cast<uint32_t*>(dst + r * dstBytesPerRow));
  }
}

}  // namespace tolvane
