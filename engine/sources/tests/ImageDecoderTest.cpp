// Still-image decoding: the format table, the layouts decoders hand out and their conversion,
// and files that are not images.

#include "engine/sources/ImageDecoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/sources/tests/SourceTestFiles.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using sourcetest::Bytes;

// Only four (samples, bits) pairs map to a GL format. Everything else gives nullopt, including
// every 16-bit-per-channel layout and mismatched pairs such as 4 samples in 24 bits. Three samples
// in 32 bits also maps to kGLRGBA.
TEST(ImageFormatTableTest, IsAFunctionOfSamplesAndBitsPerPixel) {
  struct Case {
    int samples;
    int bits;
    std::optional<uint32_t> format;
  };
  const Case cases[] = {
      {1, 8, kGLLuminance}, {4, 32, kGLRGBA},     {3, 24, kGLRGB},       {3, 32, kGLRGBA},
      {2, 16, std::nullopt}, {1, 16, std::nullopt}, {3, 48, std::nullopt}, {4, 64, std::nullopt},
      {4, 24, std::nullopt}, {0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imageFormatForLayout(c.samples, c.bits), c.format) << c.samples << " samples, " << c.bits << " bits";
  }
}

// Worked case: the first pixel's bytes 10,1,2,3 become 1,2,3,10, because each pixel's first byte
// moves to its end. The flag is cleared, so the image describes its new order.
TEST(ImageDecoderTest, MoveAlphaLastReordersArgbPixels) {
  DecodedImage image;
  image.width = 2;
  image.height = 1;
  image.samplesPerPixel = 4;
  image.bitsPerPixel = 32;
  image.alphaFirst = true;
  image.bytesPerRow = 8;
  image.pixels = {10, 1, 2, 3, 20, 4, 5, 6};
  moveAlphaLast(image);
  EXPECT_EQ(image.pixels, (Bytes{1, 2, 3, 10, 4, 5, 6, 20}));
  EXPECT_FALSE(image.alphaFirst);
}

// Images written by ffmpeg from raw pixels of a known layout; decoded, every layout comes out in
// one of the table's layouts with the same picture (compared with ffmpeg's own conversion).
TEST(ImageDecoderTest, DecodesEveryLayoutIntoTheTable) {
  testing::TempDir dir;
  const int w = 6, h = 4;
  struct Case {
    const char* name;
    const char* rawFormat;  // the raw pixels' layout
    int rawBytesPerPixel;
    const char* file;
    const char* fileFormat;  // the layout stored in the file
    int samples;             // the decoded layout
    int bits;
    const char* referenceFormat;
    int tolerance;
  };
  // Tolerance 0 is used where the file already stores a table layout. Tolerance 1 is used where
  // the decoder must convert, allowing a rounding step of one: 16 to 8 bits, grey + alpha widened
  // to RGBA, or palette expanded.
  const Case cases[] = {
      {"grey", "gray", 1, "grey.png", "gray", 1, 8, "gray", 0},
      {"RGB", "rgb24", 3, "rgb.png", "rgb24", 3, 24, "rgb24", 0},
      {"RGBA", "rgba", 4, "rgba.png", "rgba", 4, 32, "rgba", 0},
      {"grey + alpha", "ya8", 2, "ya8.png", "ya8", 4, 32, "rgba", 1},
      {"16-bit grey", "gray16be", 2, "grey16.png", "gray16be", 1, 8, "gray", 1},
      {"16-bit grey + alpha", "ya16be", 4, "ya16.png", "ya16be", 4, 32, "rgba", 1},
      {"16-bit RGB", "rgb48be", 6, "rgb48.png", "rgb48be", 3, 24, "rgb24", 1},
      {"16-bit RGBA", "rgba64be", 8, "rgba64.png", "rgba64be", 4, 32, "rgba", 1},
      {"palette", "rgb24", 3, "pal8.png", "pal8", 4, 32, "rgba", 1},
      {"BGRA bitmap", "bgra", 4, "bgra.bmp", "bgra", 4, 32, "rgba", 0},
      {"TIFF RGB", "rgb24", 3, "rgb.tiff", "rgb24", 3, 24, "rgb24", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw size follows the raw layout. For 16-bit RGBA that is 6 * 4 * 8 = 192 bytes.
    const Bytes raw = sourcetest::patternBytes(static_cast<size_t>(w * h * c.rawBytesPerPixel), 7);
    const auto rawPath = dir.write(std::string(c.name) + ".raw", std::string(raw.begin(), raw.end()));
    const auto file = dir / c.file;
    // ffmpeg reads the raw bytes as rawFormat and stores them as fileFormat; the file's extension
    // chooses the container.
    ASSERT_TRUE(sourcetest::runFFmpeg("-f rawvideo -pix_fmt " + std::string(c.rawFormat) + " -s " + std::to_string(w) +
                                      "x" + std::to_string(h) + " -i " + sourcetest::quote(rawPath) + " -pix_fmt " +
                                      c.fileFormat + " " + sourcetest::quote(file)));
    std::string error;
    auto image = decodeImageFile(file, error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->width, static_cast<uint32_t>(w));
    EXPECT_EQ(image->height, static_cast<uint32_t>(h));
    EXPECT_EQ(image->samplesPerPixel, c.samples);
    EXPECT_EQ(image->bitsPerPixel, c.bits);
    EXPECT_TRUE(imageFormatForLayout(image->samplesPerPixel, image->bitsPerPixel));
    // Rows are expected tightly packed. For 4 samples at 32 bits that is 6 * 32 / 8 = 24 bytes,
    // with no padding.
    EXPECT_EQ(image->bytesPerRow, static_cast<size_t>(w * c.bits / 8));
    // The reference is ffmpeg's decode of the same file, not the raw input. Any loss from storing
    // the file, such as palette quantisation, is therefore shared by both sides.
    const Bytes reference = sourcetest::decodeWithFFmpeg(file, c.referenceFormat);
    ASSERT_EQ(image->pixels.size(), reference.size());
    EXPECT_LE(sourcetest::maxDifference(image->pixels, reference), c.tolerance);
  }
}

TEST(ImageDecoderTest, JpegComesOutAsRgb) {
  testing::TempDir dir;
  const auto file = dir / "flat.jpg";
  // JPEG is lossy and goes through YCbCr, so each channel of the flat colour is allowed to drift
  // by up to 6.
  ASSERT_TRUE(sourcetest::runFFmpeg("-f lavfi -i color=c=0x3080C0:s=16x16 -frames:v 1 -q:v 2 " + sourcetest::quote(file)));
  std::string error;
  auto image = decodeImageFile(file, error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->samplesPerPixel, 3);
  EXPECT_EQ(image->bitsPerPixel, 24);
  // The step is 3 because each pixel is 3 bytes; with 16 pixels per row there is no padding to
  // skip.
  for (size_t i = 0; i < image->pixels.size(); i += 3) {
    EXPECT_NEAR(image->pixels[i], 0x30, 6);
    EXPECT_NEAR(image->pixels[i + 1], 0x80, 6);
    EXPECT_NEAR(image->pixels[i + 2], 0xC0, 6);
  }
}

TEST(ImageDecoderTest, FilesThatAreNotImagesAreRefused) {
  testing::TempDir dir;
  const auto png = dir / "good.png";
  ASSERT_TRUE(sourcetest::runFFmpeg("-f lavfi -i color=c=red:s=32x32 -frames:v 1 " + sourcetest::quote(png)));
  std::ifstream in(png, std::ios::binary);
  // The good PNG's bytes are read back here, so the truncated case below can be cut from them.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto movie = dir / "movie.mov";
  // The Hap movie is a valid media file but not a still picture, and it must still be refused.
  ASSERT_TRUE(sourcetest::runFFmpeg("-f lavfi -i testsrc=s=32x32:r=10:d=0.2 -c:v hap " + sourcetest::quote(movie)));

  struct Case {
    const char* name;
    std::filesystem::path file;
  };
  const Case cases[] = {
      {"missing file", dir / "missing.png"},
      {"text file", dir.write("notes.txt", "not a picture\n")},
      {"empty file", dir.write("empty.png", "")},
      {"truncated PNG", dir.write("cut.png", bytes.substr(0, bytes.size() / 3))},
      {"movie", movie},
      {"folder", dir.path()},
  };
  // Every refusal must both return an empty result and give an error message.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(decodeImageFile(c.file, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(ImageDecoderTest, RefusesPicturesLargerThanTheLimit) {
  testing::TempDir dir;
  const auto png = dir / "wide.png";
  ASSERT_TRUE(sourcetest::runFFmpeg("-f lavfi -i color=c=red:s=40x8 -frames:v 1 " + sourcetest::quote(png)));
  std::string error;
  // The limit is inclusive: 40x8 is refused at 32 and accepted at 40, so a side equal to the limit
  // passes.
  EXPECT_FALSE(decodeImageFile(png, error, 32));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
  EXPECT_TRUE(decodeImageFile(png, error, 40));
}

// The size a picture file's header declares: files that ffmpeg wrote at a known size, in every
// format the reader knows, and a header declaring a picture far larger than FFmpeg will decode.
TEST(ImageDecoderTest, DeclaredPictureSizeComesFromTheHeader) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* options;  // output options for ffmpeg
  };
  const Case cases[] = {
      {"picture.png", ""},
      {"picture.gif", ""},
      {"picture.bmp", ""},
      {"picture.jpg", "-pix_fmt yuvj420p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / c.name;
    ASSERT_TRUE(sourcetest::runFFmpeg("-f lavfi -i testsrc=s=37x23 -frames:v 1 " + std::string(c.options) + " " +
                                      sourcetest::quote(file)));
    // Only the header is read, which is why a size can be reported for pictures too large to
    // decode.
    const auto size = declaredPictureSize(file);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 37u);
    EXPECT_EQ(size->height, 23u);
  }
  const auto huge = dir / "huge.png";
  ASSERT_TRUE(sourcetest::writePngDeclaring(huge, 30000, 20000));
  const auto size = declaredPictureSize(huge);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 30000u);
  EXPECT_EQ(size->height, 20000u);
  // Not a picture format the reader knows, or cut short.
  const uint8_t text[] = "just some text, not a picture";
  // `sizeof text` includes the terminating NUL byte.
  EXPECT_FALSE(declaredPictureSize(text, sizeof text));
  const Bytes png = sourcetest::readFile(huge);
  // A PNG holds an 8-byte signature and 8 bytes of IHDR length and type, then width at bytes
  // 16..19 and height at 20..23. Cut at 20 bytes, the height is missing.
  EXPECT_FALSE(declaredPictureSize(png.data(), 20));
  EXPECT_FALSE(declaredPictureSize(dir / "missing.png"));
}

TEST(ImageDecoderTest, PathWithColonIsReadAsAFile) {
  testing::TempDir dir;
  const auto png = dir / "http:odd name.png";
  // The file is written with a "file:" prefix so ffmpeg treats the "http:" in its name as part of
  // a path; the decoder must read the bare path the same way.
  ASSERT_TRUE(sourcetest::runFFmpeg("-f lavfi -i color=c=red:s=8x8 -frames:v 1 " + sourcetest::quote("file:" + png.string())));
  std::string error;
  EXPECT_TRUE(decodeImageFile(png, error)) << error;
}

}  // namespace
}  // namespace tolvane
