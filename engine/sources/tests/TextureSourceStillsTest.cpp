// Still images, solid colours and the placeholder on a headless GL context: what they bind, read
// back; their fields, allocations, failures and fixed answers to the player operations.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/platform/NotificationCenter.h"
#include "engine/sources/TextureSourceColor.h"
#include "engine/sources/TextureSourceDummy.h"
#include "engine/sources/TextureSourceImage.h"
#include "engine/sources/tests/SourceTestFiles.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::boundTexture;
using testing::readTexture;

using sourcetest::Bytes;

// Collects the GPU allocations posted while it lives.
class AllocationLog {
 public:
  AllocationLog() {
    token_ = NotificationCenter::shared().addObserver<ResourceTrackerNotice>(
        [this](const ResourceTrackerNotice& notice) {
          if (!notice.gpuAllocBytes) return;
          std::lock_guard lock(mutex_);
          bytes_.push_back(*notice.gpuAllocBytes);
        });
  }
  ~AllocationLog() { NotificationCenter::shared().removeObserver(token_); }
  std::vector<uint64_t> bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  int token_;
  mutable std::mutex mutex_;
  std::vector<uint64_t> bytes_;
};

class TextureSourceStillsTest : public testing::GLTest {
 protected:
  // The RGBA pixels of the texture a source binds on `unit`.
  static Bytes boundPixels(TextureSource& source, GLenum unit) {
    // Stills ignore the time, so an invalid one must still bind. Afterwards the unit is unbound
    // and 2D texturing is switched off, and unit 0 is made active again. This way each later bind
    // starts from the same GL state. The texture is read back as 4-byte RGBA pixels.
    EXPECT_TRUE(source.bindTextureForTime(MediaTime::invalid(), unit));
    const GLuint texture = boundTexture(unit);
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
    glActiveTexture(GL_TEXTURE0);
    return readTexture(texture, GL_RGBA, 4);
  }

  // An image file made by ffmpeg from raw pixels of `rawFormat`.
  static std::filesystem::path makeImage(const testing::TempDir& dir, const std::string& name, const Bytes& raw,
                                         const std::string& rawFormat, int w, int h, const std::string& fileFormat) {
    // The raw bytes go to `name.raw`, and ffmpeg rewrites them as `name`. ffmpeg chooses the
    // container from the extension (.png, .bmp) and stores the pixels in `fileFormat`, while
    // `rawFormat` only describes how the raw input is laid out.
    const auto rawPath = dir.write(name + ".raw", std::string(raw.begin(), raw.end()));
    const auto file = dir / name;
    EXPECT_TRUE(sourcetest::runFFmpeg("-f rawvideo -pix_fmt " + rawFormat + " -s " + std::to_string(w) + "x" +
                                      std::to_string(h) + " -i " + sourcetest::quote(rawPath) + " -pix_fmt " +
                                      fileFormat + " " + sourcetest::quote(file)));
    return file;
  }
};

TEST_F(TextureSourceStillsTest, ImageArrivesInGLAsItsPixels) {
  testing::TempDir dir;
  const int w = 7, h = 5;  // rows of RGB pixels that are not a multiple of 4 bytes
  const Bytes rgba = sourcetest::patternBytes(w * h * 4, 1);
  const Bytes rgb = sourcetest::patternBytes(w * h * 3, 2);
  const Bytes grey = sourcetest::patternBytes(w * h, 3);
  Bytes greyAlpha = sourcetest::patternBytes(w * h * 2, 4);
  // A three-channel image is expected back with an opaque alpha of 255 added to each pixel.
  auto expandRgb = [&] {
    Bytes out;
    for (size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return out;
  };
  // Each grey level is repeated into R, G and B, with opaque alpha.
  auto expandGrey = [&] {
    Bytes out;
    for (uint8_t v : grey) out.insert(out.end(), {v, v, v, 255});
    return out;
  };
  // Each two-byte grey/alpha pixel becomes grey, grey, grey, alpha.
  auto expandGreyAlpha = [&] {
    Bytes out;
    for (size_t i = 0; i < greyAlpha.size(); i += 2)
      out.insert(out.end(), {greyAlpha[i], greyAlpha[i], greyAlpha[i], greyAlpha[i + 1]});
    return out;
  };
  struct Case {
    const char* name;
    Bytes raw;
    const char* rawFormat;
    const char* fileFormat;
    Bytes expected;
    int tolerance;
  };
  // rgb48be stores 16 bits per channel, so a tolerance of one level allows for rounding back to 8
  // bits. bgra.bmp stores the channels in a different order but is still expected in RGBA order.
  const Case cases[] = {
      {"rgba.png", rgba, "rgba", "rgba", rgba, 0},
      {"rgb.png", rgb, "rgb24", "rgb24", expandRgb(), 0},
      {"grey.png", grey, "gray", "gray", expandGrey(), 0},
      {"greyalpha.png", greyAlpha, "ya8", "ya8", expandGreyAlpha(), 0},
      {"rgb48.png", rgb, "rgb24", "rgb48be", expandRgb(), 1},
      {"bgra.bmp", rgba, "rgba", "bgra", rgba, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = makeImage(dir, c.name, c.raw, c.rawFormat, w, h, c.fileFormat);
    // The log is created before the source so that the allocation posted while the source is built
    // is caught.
    AllocationLog allocations;
    TextureSourceImage image(file, context());
    ASSERT_TRUE(image.isReadyToDraw());
    // Image and texture sizes are both the odd 7x5, so the texture is not padded. The aspect is 7
    // / 5 = 1.4.
    EXPECT_EQ(image.imageSize(), (SizeD{7, 5}));
    EXPECT_EQ(image.textureSize(), (SizeD{7, 5}));
    EXPECT_DOUBLE_EQ(image.aspect(), 7.0 / 5.0);
    ASSERT_FALSE(allocations.bytes().empty());
    // A unit other than 0 checks that the bind honours the unit it is given.
    const Bytes pixels = boundPixels(image, GL_TEXTURE3);
    EXPECT_LE(sourcetest::maxDifference(pixels, c.expected), c.tolerance);
  }
}

TEST_F(TextureSourceStillsTest, ImageFieldsBindAndAllocation) {
  testing::TempDir dir;
  const auto file = makeImage(dir, "a.png", sourcetest::patternBytes(16 * 8 * 4, 9), "rgba", 16, 8, "rgba");
  AllocationLog allocations;
  TextureSourceImage image(file, context());
  EXPECT_EQ(image.subType(), TextureSourceSubType::kImage);
  EXPECT_EQ(image.codecSubType(), kCodecRGBA);
  EXPECT_TRUE(image.flipVertical());
  EXPECT_TRUE(image.needsAspectFit());
  EXPECT_TRUE(image.usesNormalizedCoords());
  EXPECT_TRUE(image.codecSupportsAlpha());
  // The one allocation is width × height × 4 = 16 × 8 × 4 = 512 bytes.
  EXPECT_EQ(allocations.bytes(), (std::vector<uint64_t>{16 * 8 * 4}));
  // The time is not used; every unit takes the texture, also past the fixed-function ones.
  for (const MediaTime& time : {MediaTime::invalid(), MediaTime::fromSeconds(3)}) {
    for (GLenum unit : {GL_TEXTURE0, GL_TEXTURE6, GL_TEXTURE12}) {
      EXPECT_TRUE(image.bindTextureForTime(time, unit));
      EXPECT_EQ(boundTexture(unit), image.name());
      glActiveTexture(unit);
      glBindTexture(GL_TEXTURE_2D, 0);
      // Only the first eight units are treated as fixed-function, so 2D texturing is switched off
      // only there.
      if (unit < GL_TEXTURE8) glDisable(GL_TEXTURE_2D);
    }
  }
  glActiveTexture(GL_TEXTURE0);

  DecodedImage hd;
  hd.width = 1920;
  hd.height = 1080;
  hd.bitsPerPixel = 32;
  // width × height × bitsPerPixel / 8: 1920 × 1080 × 32 / 8 = 8,294,400.
  EXPECT_EQ(TextureSourceImage::allocationBytes(hd), 8'294'400u);
}

TEST_F(TextureSourceStillsTest, UploadPreparationOfTableLayouts) {
  struct Case {
    const char* name;
    int samples;
    int bits;
    bool alphaFirst;
    Bytes pixels;
    bool ok;
    uint32_t format;
    Bytes uploaded;
  };
  // Alpha first is rotated to the end ({9,1,2,3} → {1,2,3,9}). A padding fourth byte in 32 bits
  // becomes opaque 255. One sample uploads as luminance. Grey plus alpha (spp=2, bpp=16) is
  // refused: its pixels stay as they were, the format stays 0, and it is logged.
  const Case cases[] = {
      {"alpha first", 4, 32, true, {9, 1, 2, 3}, true, kGLRGBA, {1, 2, 3, 9}},
      {"alpha last", 4, 32, false, {1, 2, 3, 9}, true, kGLRGBA, {1, 2, 3, 9}},
      {"3 samples in 32 bits", 3, 32, false, {1, 2, 3, 0}, true, kGLRGBA, {1, 2, 3, 255}},
      {"RGB", 3, 24, false, {1, 2, 3}, true, kGLRGB, {1, 2, 3}},
      {"grey", 1, 8, false, {7}, true, kGLLuminance, {7}},
      {"grey + alpha", 2, 16, false, {7, 8}, false, 0, {7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedImage image;
    image.width = 1;
    image.height = 1;
    image.samplesPerPixel = c.samples;
    image.bitsPerPixel = c.bits;
    image.alphaFirst = c.alphaFirst;
    // A single pixel means the row holds exactly the pixel bytes.
    image.bytesPerRow = c.pixels.size();
    image.pixels = c.pixels;
    testing::LogCapture log;
    // Starting at 0 lets a refused call, which the cases expect to leave 0, compare equal to
    // `c.format`.
    uint32_t format = 0;
    EXPECT_EQ(TextureSourceImage::prepareForUpload(image, format), c.ok);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(image.pixels, c.uploaded);
    EXPECT_EQ(log.contains("Unsupported image spp=2 bpp=16"), !c.ok);
  }
}

TEST_F(TextureSourceStillsTest, UnreadableImageIsNotReady) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path file;
  };
  // A missing file, a file of plain text, and an empty path.
  const Case cases[] = {
      {"missing", dir / "missing.png"},
      {"text", dir.write("a.png", "this is text")},
      {"empty address", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    TextureSourceImage image(c.file, context());
    EXPECT_FALSE(image.isReadyToDraw());
    EXPECT_EQ(image.name(), 0u);
    EXPECT_FALSE(image.bindTextureForTime(MediaTime::zero(), GL_TEXTURE0));
    EXPECT_EQ(image.imageSize(), (SizeD{0, 0}));
    // Only the empty path fails without logging "cannot load image".
    EXPECT_EQ(log.contains("cannot load image"), !c.file.empty());
    // Unit 0 is left with 2D texturing off for the next case, whatever the failed bind did.
    glDisable(GL_TEXTURE_2D);
  }
}

TEST_F(TextureSourceStillsTest, ReplaceFileSwapsThePictureInTheBackground) {
  testing::TempDir dir;
  const Bytes first = sourcetest::patternBytes(4 * 4 * 4, 1);
  const Bytes second = sourcetest::patternBytes(6 * 2 * 4, 2);
  const auto a = makeImage(dir, "a.png", first, "rgba", 4, 4, "rgba");
  const auto b = makeImage(dir, "b.png", second, "rgba", 6, 2, "rgba");
  TextureSourceImage image(a, context());
  ASSERT_TRUE(image.isReadyToDraw());
  // The load runs in the background, so `waitForReplacements` must return before the size and
  // pixels are checked. 6 × 2 gives an aspect of 3.
  EXPECT_TRUE(image.replaceFile(b));
  image.waitForReplacements();
  EXPECT_EQ(image.imageSize(), (SizeD{6, 2}));
  EXPECT_DOUBLE_EQ(image.aspect(), 3.0);
  // The bound texture now holds exactly the second pattern's 6 × 2 RGBA bytes.
  EXPECT_EQ(boundPixels(image, GL_TEXTURE0), second);

  // A file that cannot be read leaves the picture as it was.
  testing::LogCapture log;
  // The `true` only means the replacement was accepted; the failed load shows up in the log and
  // leaves the old picture.
  EXPECT_TRUE(image.replaceFile(dir / "missing.png"));
  image.waitForReplacements();
  EXPECT_TRUE(log.contains("cannot load image"));
  EXPECT_TRUE(image.isReadyToDraw());
  EXPECT_EQ(boundPixels(image, GL_TEXTURE0), second);
  // Nor does a FIFO in a picture's place, which is never opened for reading (nobody writes it: the
  // replacement would wait for a writer for good).
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  EXPECT_TRUE(image.replaceFile(dir / "fifo.png"));
  image.waitForReplacements();
  EXPECT_TRUE(log.contains("fifo.png: cannot open: a FIFO"));
  EXPECT_EQ(boundPixels(image, GL_TEXTURE0), second);
}

TEST_F(TextureSourceStillsTest, ColourSourceHoldsItsColour) {
  AllocationLog allocations;
  // Channels become bytes as 1.0 → 255, 0.5 → 128, 0.0 → 0 and 0.25 → 64. The texture is 640 × 480
  // × 4 = 1,228,800 bytes. That value is looked up among everything posted rather than required to
  // be the only post.
  TextureSourceColor colour({1.0f, 0.5f, 0.0f, 0.25f}, SizeD{640, 480}, context());
  EXPECT_TRUE(colour.isReadyToDraw());
  EXPECT_EQ(colour.subType(), TextureSourceSubType::kColor);
  EXPECT_EQ(colour.codecSubType(), kCodecRGBA);
  EXPECT_TRUE(colour.flipVertical());
  EXPECT_TRUE(colour.needsAspectFit());
  EXPECT_TRUE(colour.codecSupportsAlpha());
  EXPECT_EQ(colour.imageSize(), (SizeD{640, 480}));
  EXPECT_DOUBLE_EQ(colour.aspect(), 640.0 / 480.0);
  const auto posted = allocations.bytes();
  EXPECT_NE(std::find(posted.begin(), posted.end(), 1'228'800u), posted.end());

  // Counts the channels that are more than one level from `want`, so 0 means every pixel matches.
  auto uniform = [](const Bytes& pixels, std::array<uint8_t, 4> want) {
    int off = 0;
    for (size_t i = 0; i < pixels.size(); i += 4)
      for (int k = 0; k < 4; ++k) off += std::abs(int(pixels[i + k]) - int(want[k])) > 1;
    return off;
  };
  Bytes pixels = boundPixels(colour, GL_TEXTURE1);
  ASSERT_EQ(pixels.size(), 640u * 480u * 4u);
  EXPECT_EQ(uniform(pixels, {255, 128, 0, 64}), 0);

  // Redrawn at a new size and colour.
  colour.setTextureSize(SizeD{32, 16});
  // `make()` comes after both setters and before the read, and the texture is then expected at the
  // new 32 × 16 size (2048 bytes) and colour.
  colour.setColor({0.0f, 0.0f, 1.0f, 1.0f});
  EXPECT_TRUE(colour.make());
  pixels = boundPixels(colour, GL_TEXTURE1);
  ASSERT_EQ(pixels.size(), 32u * 16u * 4u);
  EXPECT_EQ(uniform(pixels, {0, 0, 255, 255}), 0);
}

TEST_F(TextureSourceStillsTest, FixedAnswersOfTheStillPlayers) {
  testing::TempDir dir;
  const auto file = makeImage(dir, "a.png", sourcetest::patternBytes(4 * 4 * 4, 1), "rgba", 4, 4, "rgba");
  TextureSourceImage image(file, context());
  // A transparent 8 × 8 colour: its colour plays no part in the fixed answers.
  TextureSourceColor colour({0, 0, 0, 0}, SizeD{8, 8}, context());
  // The placeholder takes only a path and no GL context.
  TextureSourceDummy dummy(dir / "whatever.mov");
  struct Case {
    const char* name;
    // Held through the shared `TextureSourceStill` base, so the same calls reach all three.
    TextureSourceStill& source;
    bool deallocAnswer;
  };
  // Only the placeholder answers `true` to `deallocCachedFrameData`.
  const Case cases[] = {{"image", image, false}, {"colour", colour, false}, {"placeholder", dummy, true}};
  const MediaTime t = MediaTime::fromSeconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // Stills give fixed answers to updates and frame caching, even with null arguments.
    EXPECT_TRUE(c.source.updateForTime(t));
    for (auto type : {CacheFrameType::kStartCollection, CacheFrameType::kLoopStart, CacheFrameType::kPlayhead}) {
      EXPECT_TRUE(c.source.cacheFrameType(type, t));
      EXPECT_TRUE(c.source.cacheFrameTypeSync(type, t, 1));
    }
    EXPECT_TRUE(c.source.cacheFrameCollection(FrameCollectionKind::kStart, nullptr, 1));
    EXPECT_FALSE(c.source.assingNewDataToCachedFrame(nullptr, 1));
    EXPECT_EQ(c.source.deallocCachedFrameData(nullptr), c.deallocAnswer);
    // None of these calls may log anything. A failure prints the lines that were logged.
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
  }

  EXPECT_EQ(dummy.subType(), TextureSourceSubType::kDummy);
  EXPECT_EQ(dummy.codecSubType(), kCodecNone);
  EXPECT_FALSE(dummy.isReadyToDraw());
  EXPECT_TRUE(dummy.freeCPUResources());
  EXPECT_TRUE(dummy.freeUnusedData());
  glActiveTexture(GL_TEXTURE0);
  // Unbinding first means the zero checked below shows the placeholder's failed bind left the unit
  // empty.
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_FALSE(dummy.bindTextureForTime(t, GL_TEXTURE0));
  EXPECT_EQ(boundTexture(GL_TEXTURE0), 0u);
}

}  // namespace
}  // namespace tolvane
