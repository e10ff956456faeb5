#pragma once
// Conversion of 10-bit planar YUV pictures (4:2:2 and 4:4:4, as ProRes 422 and 4444 without alpha
// decode) to packed 8-bit RGB with opaque alpha, in 'RGBA' or 'BGRA' byte order.
//
// swscale takes a generic path for these formats (about 2.5 ns a pixel on one core here, more than
// decoding the picture costs); this one is about three times faster and keeps all ten bits of
// each sample until the result is rounded, so each channel is within one level of the standard's
// equations (swscale's path loses precision on the way and sits up to three levels off). A
// chroma sample serves both pixels of a 4:2:2 pair, as in swscale's path.
//
// Threads: pure functions; rows may be converted on several threads at once.

#include <cstddef>
#include <cstdint>

namespace tolvane {

// 16.16 fixed-point coefficients of one YUV to RGB conversion.
struct YuvToRgbCoefficients {
  int32_t cy = 0;   // luma scale
  int32_t oy = 0;   // luma offset (8-bit levels)
  int32_t crv = 0;  // V to red
  int32_t cbu = 0;  // U to blue
  int32_t cgu = 0;  // U to green (subtracted)
  int32_t cgv = 0;  // V to green (subtracted)
};

// The coefficients for an inverse table as swscale gives it (sws_getCoefficients: crv, cbu, cgu,
// cgv for limited-range chroma, 16.16) and the source range.
YuvToRgbCoefficients yuvToRgbCoefficients(const int* invTable, bool fullRange);

struct PlanarPicture {
  const uint8_t* planes[3] = {};  // Y, U (Cb), V (Cr): 16-bit little-endian samples, 10 bits used
  int strides[3] = {};            // bytes per row of each plane
  int width = 0;
  int height = 0;
  int chromaShiftX = 1;           // 1: 4:2:2 (a chroma sample per two pixels), 0: 4:4:4
};

// Converts rows [rowBegin, rowEnd) into dst (row y at dst + y * dstBytesPerRow, 4 bytes a pixel).
void convertPlanar10ToPacked(const PlanarPicture& source, const YuvToRgbCoefficients& coefficients, bool rgbaOrder,
                             int rowBegin, int rowEnd, uint8_t* dst, size_t dstBytesPerRow);

}  // namespace tolvane
