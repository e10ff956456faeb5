// The GPU conversion of planar YUV pictures against the CPU conversion, for every pixel format it
// takes, in both colour spaces and both ranges; a few colours against the standards' equations;
// the formats it leaves to the CPU.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/sources/FFmpegFile.h"
#include "engine/sources/PictureConverter.h"
#include "engine/sources/YuvToRgbaPass.h"
#include "testing/GLTest.h"

namespace tolvane {
namespace {

// Levels the GPU's picture may differ from the CPU's by: the GPU keeps within a level of the
// equations (checked below); swscale's vector paths round intermediate terms and sit up to three
// levels off them for 8-bit pictures, up to five for 10- and 12-bit 4:2:0 and 4:2:2 (its generic
// path); PlanarToPacked (10-bit 4:2:2, 4:4:4) within one.
constexpr int kTolerance = 5;

FramePtr makeFrame(AVPixelFormat format, int width, int height, AVColorSpace space, AVColorRange range) {
  FramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->colorspace = space;
  frame->color_range = range;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  return frame;
}

void setSample(AVFrame* frame, int plane, int x, int y, int value, int bytes) {
  uint8_t* row = frame->data[plane] + static_cast<size_t>(y) * static_cast<size_t>(frame->linesize[plane]);
  if (bytes == 1) {
    row[x] = static_cast<uint8_t>(value);
  } else {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(row + 2 * x, &v, 2);
  }
}

// Smooth ramps over the legal range of each component (luma over both axes, Cb across, Cr down;
// 16..235 and 16..240 at limited range, 0..255 at full range), so that chroma interpolation in
// the CPU path (swscale's generic path interpolates subsampled chroma) moves a pixel by less than
// a level while any error in the matrix, the range, the sample depth or the orientation moves it
// by many. Outside the legal range swscale's paths saturate their intermediate terms (several
// levels off, its 16-bit path wraps) while the GPU keeps to the equations: the colour table below
// covers those values.
void fillRamps(AVFrame* frame) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  const int depth = d->comp[0].depth;
  const int bytes = depth == 8 ? 1 : 2;
  const bool full = frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P;
  const double scale = static_cast<double>(1 << (depth - 8));
  auto ramp = [&](double lo, double hi, int i, int n) {
    return static_cast<int>(std::lround((lo + (hi - lo) * i / std::max(1, n - 1)) * scale));
  };
  const int cw = -((-frame->width) >> d->log2_chroma_w);
  const int ch = -((-frame->height) >> d->log2_chroma_h);
  for (int y = 0; y < frame->height; ++y)
    for (int x = 0; x < frame->width; ++x)
      setSample(frame, 0, x, y, ramp(full ? 0 : 16, full ? 255 : 235, x + y, frame->width + frame->height - 1), bytes);
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      setSample(frame, 1, x, y, ramp(full ? 0 : 16, full ? 255 : 240, x, cw), bytes);
      setSample(frame, 2, x, y, ramp(full ? 0 : 16, full ? 255 : 240, y, ch), bytes);
    }
}

// Draws the picture through the pass into a fresh rectangle texture and reads it back as RGBA,
// row 0 first.
std::vector<uint8_t> convertOnGPU(const Picture& picture) {
  const int w = picture.width();
  const int h = picture.height();
  GLTexture texture = GLTexture::generate();
  glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
  glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  YuvToRgbaPass pass;
  EXPECT_TRUE(pass.draw(picture, GL_TEXTURE_RECTANGLE, texture.name()));
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  return pixels;
}

struct FormatCase {
  AVPixelFormat format;
  AVColorSpace space;
  AVColorRange range;
  int width;
  int height;
};

std::string caseName(const FormatCase& c) {
  std::string name = av_get_pix_fmt_name(c.format);
  name += c.space == AVCOL_SPC_BT709 ? "_709" : c.space == AVCOL_SPC_UNSPECIFIED ? "_unspecified" : "_601";
  name += c.range == AVCOL_RANGE_JPEG ? "_full" : "_limited";
  return name + "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
}

// Sizes large enough that a chroma sample differs from its neighbour by half a level or less.
const FormatCase kFormatCases[] = {
    // H.264 and most long-GOP files: 8-bit 4:2:0, both matrices, both ranges, odd sizes.
    {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 512, 512},
    {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, 512, 512},
    {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 512, 512},
    {AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, 511, 513},
    {AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT470BG, AVCOL_RANGE_UNSPECIFIED, 512, 512},
    // An unspecified matrix: BT.709 from 720 rows on, BT.601 below.
    {AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG, 512, 720},
    {AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG, 512, 512},
    {AV_PIX_FMT_YUV422P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 512, 256},
    {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, 256, 256},
    // 10-bit: ProRes 422 and 4444, 10-bit H.264/HEVC.
    {AV_PIX_FMT_YUV422P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 512, 256},
    {AV_PIX_FMT_YUV422P10LE, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, 513, 255},
    {AV_PIX_FMT_YUV444P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 256, 256},
    {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 512, 512},
    {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, 512, 512},
    {AV_PIX_FMT_YUV422P12LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 512, 256},
};

// The standards' equations, unclipped, in 8-bit levels: R = Y' + 2(1 - Kr) Pr,
// B = Y' + 2(1 - Kb) Pb, G = (Y' - Kr R - Kb B) / Kg, with Y' from 16..235 (limited) or 0..255
// (full) and Pb, Pr from 16..240 or 0..255 around 128. Samples in 8-bit levels.
std::array<double, 3> standardRGB(bool bt709, bool full, double y, double cb, double cr) {
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  const double luma = full ? y / 255.0 : (y - 16) / 219.0;
  const double pb = (cb - 128) / (full ? 255.0 : 224.0);
  const double pr = (cr - 128) / (full ? 255.0 : 224.0);
  const double r = luma + 2 * (1 - kr) * pr;
  const double b = luma + 2 * (1 - kb) * pb;
  const double g = (luma - kr * r - kb * b) / kg;
  return {r * 255.0, g * 255.0, b * 255.0};
}

double sampleAt(const PlanarLayout& layout, int plane, int x, int y) {
  const uint8_t* row = layout.planes[plane] + static_cast<size_t>(y) * static_cast<size_t>(layout.strides[plane]);
  if (layout.bytesPerSample == 1) return row[x];
  uint16_t v;
  std::memcpy(&v, row + 2 * x, 2);
  return v / static_cast<double>(1 << (layout.bitDepth - 8));
}

class PlanarConversion : public testing::GLTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PlanarConversion, GPUGivesTheCPUConversionsPicture) {
  const FormatCase& c = GetParam();
  FramePtr frame = makeFrame(c.format, c.width, c.height, c.space, c.range);
  ASSERT_NE(frame, nullptr);
  fillRamps(frame.get());

  PictureConverter converter(1, kPixelFormatRGBA);
  std::shared_ptr<Picture> packed = converter.convert(frame.get());
  ASSERT_NE(packed, nullptr);
  std::shared_ptr<Picture> planar = wrapPlanarFrame(frame.get());
  ASSERT_NE(planar, nullptr);
  ASSERT_NE(planar->planar(), nullptr);
  EXPECT_EQ(planar->pixelFormat(), kPixelFormatPlanarYUV);
  frame.reset();  // the planar picture holds the frame's buffers itself
  const std::vector<uint8_t> gpu = convertOnGPU(*planar);

  // Every pixel against the equations (the GPU rounds once: within a level), and against the
  // CPU's picture where the colour lies inside the RGB cube. Near and beyond its faces swscale
  // saturates intermediate terms; the colour table below checks the clipped values.
  const PlanarLayout& layout = *planar->planar();
  const bool bt709 = c.space == AVCOL_SPC_BT709 || (c.space == AVCOL_SPC_UNSPECIFIED && c.height >= 720);
  const bool full = c.range == AVCOL_RANGE_JPEG || c.format == AV_PIX_FMT_YUVJ420P;
  constexpr double kMargin = 4.0;
  double worstStandard = 0;
  int worst = 0;
  int worstX = 0, worstY = 0;
  size_t compared = 0;
  for (int y = 0; y < c.height; ++y) {
    const uint8_t* cpuRow = packed->data() + static_cast<size_t>(y) * packed->bytesPerRow();
    const uint8_t* gpuRow = gpu.data() + static_cast<size_t>(y) * static_cast<size_t>(c.width) * 4;
    for (int x = 0; x < c.width; ++x) {
      const int cx = x >> layout.chromaShiftX;
      const int cy = y >> layout.chromaShiftY;
      const auto rgb = standardRGB(bt709, full, sampleAt(layout, 0, x, y), sampleAt(layout, 1, cx, cy),
                                   sampleAt(layout, 2, cx, cy));
      for (int k = 0; k < 3; ++k)
        worstStandard = std::max(worstStandard, std::abs(gpuRow[4 * x + k] - std::clamp(rgb[k], 0.0, 255.0)));
      ASSERT_EQ(gpuRow[4 * x + 3], 255);
      if (*std::min_element(rgb.begin(), rgb.end()) < kMargin || *std::max_element(rgb.begin(), rgb.end()) > 255 - kMargin)
        continue;
      ++compared;
      for (int k = 0; k < 3; ++k) {
        const int d = std::abs(cpuRow[4 * x + k] - gpuRow[4 * x + k]);
        if (d > worst) {
          worst = d;
          worstX = x;
          worstY = y;
        }
      }
    }
  }
  EXPECT_LE(worstStandard, 1.0);
  EXPECT_GT(compared, static_cast<size_t>(c.width) * static_cast<size_t>(c.height) / 8);
  const uint8_t* cpuAt = packed->data() + static_cast<size_t>(worstY) * packed->bytesPerRow() + 4 * worstX;
  const uint8_t* gpuAt = gpu.data() + (static_cast<size_t>(worstY) * static_cast<size_t>(c.width) + worstX) * 4;
  EXPECT_LE(worst, kTolerance) << "at " << worstX << "," << worstY << ": CPU " << int(cpuAt[0]) << " " << int(cpuAt[1])
                               << " " << int(cpuAt[2]) << ", GPU " << int(gpuAt[0]) << " " << int(gpuAt[1]) << " "
                               << int(gpuAt[2]);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlanarConversion, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return caseName(info.param); });

// Uniform pictures against the standards' equations (standardRGB), clipped to 0..255.
struct ColourCase {
  const char* name;
  AVPixelFormat format;
  AVColorSpace space;
  AVColorRange range;
  int y, cb, cr;  // 8-bit levels (shifted up for deeper formats)
};

const ColourCase kColourCases[] = {
    {"white_limited", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 235, 128, 128},
    {"black_limited", AV_PIX_FMT_YUV422P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 16, 128, 128},
    {"grey_full", AV_PIX_FMT_YUV444P, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, 100, 128, 128},
    {"red_709", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 63, 102, 240},
    {"red_601", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, 81, 90, 240},
    {"green_709_10bit", AV_PIX_FMT_YUV422P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 173, 42, 26},
    {"blue_601_full", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, 29, 255, 107},
    {"skin_709_full", AV_PIX_FMT_YUV444P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 160, 110, 150},
    {"cyan_709_16bit", AV_PIX_FMT_YUV444P16LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 188, 154, 16},
    {"yellow_601_12bit", AV_PIX_FMT_YUV420P12LE, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, 210, 16, 146},
    // Outside the legal range: clipped, not wrapped.
    {"beyond_blue", AV_PIX_FMT_YUV444P16LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 235, 255, 0},
    {"beyond_black", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 0, 0, 0},
};

class PlanarColour : public testing::GLTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(PlanarColour, MatchesTheStandardsEquations) {
  const ColourCase& c = GetParam();
  FramePtr frame = makeFrame(c.format, 32, 16, c.space, c.range);
  ASSERT_NE(frame, nullptr);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c.format);
  const int shift = d->comp[0].depth - 8;
  const int bytes = shift == 0 ? 1 : 2;
  for (int plane = 0; plane < 3; ++plane) {
    const int value = (plane == 0 ? c.y : plane == 1 ? c.cb : c.cr) << shift;
    const int w = plane == 0 ? 32 : 32 >> d->log2_chroma_w;
    const int h = plane == 0 ? 16 : 16 >> d->log2_chroma_h;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) setSample(frame.get(), plane, x, y, value, bytes);
  }
  std::shared_ptr<Picture> planar = wrapPlanarFrame(frame.get());
  ASSERT_NE(planar, nullptr);
  const std::vector<uint8_t> gpu = convertOnGPU(*planar);
  auto expected = standardRGB(c.space == AVCOL_SPC_BT709, c.range == AVCOL_RANGE_JPEG, c.y, c.cb, c.cr);
  for (double& v : expected) v = std::clamp(v, 0.0, 255.0);
  for (size_t i = 0; i < gpu.size(); i += 4) {
    for (size_t k = 0; k < 3; ++k)
      ASSERT_NEAR(gpu[i + k], expected[k], 1.5) << "channel " << k << " of pixel " << i / 4;
    ASSERT_EQ(gpu[i + 3], 255);
  }
}

INSTANTIATE_TEST_SUITE_P(Colours, PlanarColour, ::testing::ValuesIn(kColourCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlanarLayout, FormatsTheGPUDoesNotTakeStayOnTheCPU) {
  // Alpha, interleaved chroma, packed, big-endian, and 4:1:1 / 4:1:0 subsampling.
  for (AVPixelFormat format : {AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_NV12, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV422P10BE,
                               AV_PIX_FMT_YUV411P, AV_PIX_FMT_YUV410P, AV_PIX_FMT_GRAY8, AV_PIX_FMT_UYVY422}) {
    FramePtr frame = makeFrame(format, 32, 16, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
    ASSERT_NE(frame, nullptr) << av_get_pix_fmt_name(format);
    EXPECT_EQ(wrapPlanarFrame(frame.get()), nullptr) << av_get_pix_fmt_name(format);
  }
  FramePtr frame = makeFrame(AV_PIX_FMT_YUV422P10LE, 32, 16, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
  PlanarLayout layout;
  ASSERT_TRUE(planarLayoutOf(frame.get(), &layout));
  EXPECT_EQ(layout.bitDepth, 10);
  EXPECT_EQ(layout.bytesPerSample, 2);
  EXPECT_EQ(layout.chromaShiftX, 1);
  EXPECT_EQ(layout.chromaShiftY, 0);
}

}  // namespace
}  // namespace tolvane
