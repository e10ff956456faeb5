// The 10-bit planar YUV converter: known colours and random pictures against the BT.709, BT.601
// and BT.2020 equations.

#include "engine/sources/PlanarToPacked.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace tolvane {
namespace {

// A planar picture held in vectors.
struct Planes {
  int width;
  int height;
  // Horizontal chroma subsampling: 1 halves the chroma width, 0 keeps it; the chroma planes always
  // have full height.
  int chromaShift;
  // Y, Cb and Cr planes, one 16-bit sample each, rows packed with no padding.
  std::array<std::vector<uint16_t>, 3> samples;
  // Rounds up: width 5 with shift 1 gives (5+1)>>1 = 3 chroma columns.
  int chromaWidth() const { return (width + (1 << chromaShift) - 1) >> chromaShift; }
  PlanarPicture view() const {
    PlanarPicture p;
    for (int i = 0; i < 3; ++i) {
      p.planes[i] = reinterpret_cast<const uint8_t*>(samples[static_cast<size_t>(i)].data());
      // Strides are in bytes, two per sample, matching the packed vectors.
      p.strides[i] = (i == 0 ? width : chromaWidth()) * 2;
    }
    p.width = width;
    p.height = height;
    p.chromaShiftX = chromaShift;
    return p;
  }
};

Planes filled(int width, int height, int chromaShift, uint16_t y, uint16_t cb, uint16_t cr) {
  Planes p{width, height, chromaShift, {}};
  p.samples[0].assign(static_cast<size_t>(width * height), y);
  // Chroma has every row, since only the width is subsampled.
  p.samples[1].assign(static_cast<size_t>(p.chromaWidth() * height), cb);
  p.samples[2].assign(static_cast<size_t>(p.chromaWidth() * height), cr);
  return p;
}

std::vector<uint8_t> convert(const Planes& p, int colorspace, bool fullRange, bool rgba) {
  std::vector<uint8_t> out(static_cast<size_t>(p.width * p.height * 4));
  // Converts rows 0 to height into a buffer of four bytes per pixel with no row padding.
  convertPlanar10ToPacked(p.view(), yuvToRgbCoefficients(sws_getCoefficients(colorspace), fullRange), rgba, 0,
                          p.height, out.data(), static_cast<size_t>(p.width) * 4);
  return out;
}

struct ColourCase {
  const char* name;
  int colorspace;
  bool fullRange;
  uint16_t y, cb, cr;  // 10-bit
  int r, g, b;         // from the standard's equations
};

// Limited range: Y 64..940, chroma 64..960 around 512. Primaries from E'R = Y + 1.5748 Cr etc.
// (BT.709) and E'R = Y + 1.402 Cr (BT.601), scaled to 255.
const ColourCase kColours[] = {
    {"709 black", SWS_CS_ITU709, false, 64, 512, 512, 0, 0, 0},
    {"709 white", SWS_CS_ITU709, false, 940, 512, 512, 255, 255, 255},
    {"709 grey", SWS_CS_ITU709, false, 502, 512, 512, 127, 127, 127},
    {"709 red", SWS_CS_ITU709, false, 250, 409, 960, 255, 0, 0},
    {"709 green", SWS_CS_ITU709, false, 691, 167, 105, 0, 255, 0},
    {"709 blue", SWS_CS_ITU709, false, 127, 960, 471, 0, 0, 255},
    {"601 red", SWS_CS_ITU601, false, 326, 361, 960, 255, 0, 0},
    {"601 white", SWS_CS_ITU601, false, 940, 512, 512, 255, 255, 255},
    {"709 full black", SWS_CS_ITU709, true, 0, 512, 512, 0, 0, 0},
    {"709 full white", SWS_CS_ITU709, true, 1023, 512, 512, 255, 255, 255},
    {"out of range clips", SWS_CS_ITU709, false, 1023, 1023, 1023, 255, 200, 255},
};

TEST(PlanarToPacked, KnownColoursInBothByteOrdersAndChromaLayouts) {
  for (const ColourCase& c : kColours) {
    // Width 6 gives 3 chroma columns with shift 1 and 6 with shift 0.
    for (int shift : {1, 0}) {
      const Planes planes = filled(6, 2, shift, c.y, c.cb, c.cr);
      for (bool rgba : {true, false}) {
        const std::vector<uint8_t> out = convert(planes, c.colorspace, c.fullRange, rgba);
        for (size_t px = 0; px < out.size(); px += 4) {
          // In BGRA output, red and blue swap places at bytes 0 and 2.
          const int r = out[px + (rgba ? 0 : 2)], g = out[px + 1], b = out[px + (rgba ? 2 : 0)];
          // The out-of-range case only checks that red and blue clip to 255.
          const bool greenFree = c.g == 200;
          EXPECT_NEAR(r, c.r, 1) << c.name << " shift " << shift << " rgba " << rgba;
          if (!greenFree) {
            EXPECT_NEAR(g, c.g, 1) << c.name;
          }
          EXPECT_NEAR(b, c.b, 1) << c.name;
          // Alpha is opaque in every case.
          EXPECT_EQ(out[px + 3], 255) << c.name;
        }
      }
    }
  }
}

// The standard's equations for limited-range 10-bit samples, in floating point, rounded.
std::array<int, 3> byTheRule(double kr, double kb, int y, int cb, int cr) {
  const double kg = 1 - kr - kb;
  // Limited range: luma spans 876 steps above 64, chroma 896 steps around 512; y = 940 gives luma
  // 1.0, which is 255.
  const double luma = (y - 64) / 876.0, pb = (cb - 512) / 896.0, pr = (cr - 512) / 896.0;
  // Green is derived from kr and kb with kg = 1 - kr - kb, the standard's own form.
  const double rgb[3] = {luma + 2 * (1 - kr) * pr, luma - 2 * kb * (1 - kb) / kg * pb - 2 * kr * (1 - kr) / kg * pr,
                         luma + 2 * (1 - kb) * pb};
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i)
    out[static_cast<size_t>(i)] = std::clamp(static_cast<int>(std::lround(rgb[i] * 255)), 0, 255);
  return out;
}

TEST(PlanarToPacked, RandomPicturesFollowTheStandardWithinOneLevel) {
  // A fixed seed keeps the random pictures the same on every run.
  std::mt19937 random(7);
  struct Matrix {
    int colorspace;
    double kr, kb;
  };
  // Widths across the converter's step of 256 pixels, an odd one for 4:4:4.
  for (auto [chromaShift, width] : {std::pair{1, 300}, std::pair{0, 259}}) {
    Planes planes = filled(width, 5, chromaShift, 0, 0, 0);
    // The ranges reach past 64..940 and 64..960 so that clipping is also compared with the
    // equations.
    std::uniform_int_distribution<int> luma(40, 980), chroma(40, 990);
    for (auto& s : planes.samples[0]) s = static_cast<uint16_t>(luma(random));
    for (int i = 1; i < 3; ++i)
      for (auto& s : planes.samples[static_cast<size_t>(i)]) s = static_cast<uint16_t>(chroma(random));
    for (Matrix m : {Matrix{SWS_CS_ITU709, 0.2126, 0.0722}, Matrix{SWS_CS_ITU601, 0.299, 0.114},
                     Matrix{SWS_CS_BT2020, 0.2627, 0.0593}}) {
      for (bool rgba : {true, false}) {
        const auto out = convert(planes, m.colorspace, false, rgba);
        int worst = 0;
        for (int y = 0; y < planes.height; ++y)
          for (int x = 0; x < width; ++x) {
            // Each chroma sample covers 1 << chromaShift pixels: x = 7 with shift 1 reads column
            // 3.
            const size_t c = static_cast<size_t>(y * planes.chromaWidth() + (x >> chromaShift));
            const auto expected = byTheRule(m.kr, m.kb, planes.samples[0][static_cast<size_t>(y * width + x)],
                                            planes.samples[1][c], planes.samples[2][c]);
            const uint8_t* px = &out[static_cast<size_t>(y * width + x) * 4];
            const int got[3] = {px[rgba ? 0 : 2], px[1], px[rgba ? 2 : 0]};
            // Keeps the largest error over every channel of every pixel, checked once per matrix
            // and byte order.
            for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(got[i] - expected[static_cast<size_t>(i)]));
            ASSERT_EQ(px[3], 255);
          }
        EXPECT_LE(worst, 1) << "chroma shift " << chromaShift << " colorspace " << m.colorspace << " rgba " << rgba;
      }
    }
  }
}

TEST(PlanarToPacked, ConvertsOnlyTheRowsAskedFor) {
  const Planes planes = filled(4, 4, 1, 940, 512, 512);
  std::vector<uint8_t> out(4 * 4 * 4, 0);
  convertPlanar10ToPacked(planes.view(), yuvToRgbCoefficients(sws_getCoefficients(SWS_CS_ITU709), false), true, 1, 3,
                          out.data(), 16);
  for (int row = 0; row < 4; ++row)
    EXPECT_EQ(out[static_cast<size_t>(row) * 16], row == 1 || row == 2 ? 255 : 0) << row;
}

}  // namespace
}  // namespace tolvane
