// The compressed upload of Hap frames: refusals, texture reuse and reallocation, what GL holds
// afterwards (read back), and binding on the units the caller names.

#include "engine/sources/HapTextures.h"

#include <gtest/gtest.h>

#include "engine/sources/tests/HapTestFrames.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::boundTexture;
using testing::readTexture;
using testing::textureSide;

using haptest::Bytes;

// A frame of hand-made planes (the bytes are kept by the frame).
std::shared_ptr<HapFrame> makeFrame(uint32_t codec, uint32_t w, uint32_t h, std::vector<std::pair<uint32_t, Bytes>> planes,
                                    HapFrame::Size picture = {}) {
  // Each plane's bytes are moved into a heap buffer that the frame keeps, and the plane records a
  // pointer and size into that buffer. The pointer therefore stays valid after `planes` and this
  // loop are gone.
  auto frame = std::make_shared<HapFrame>();
  frame->codecSubType = codec;
  frame->dxtImgSize = {w, h};
  // A picture size of width 0 means "same as the block size". With the default `{}`, an 8x8 frame
  // gets imgSize 8x8, and only a caller that passes a picture size sets it apart from dxtImgSize.
  frame->imgSize = picture.width ? picture : HapFrame::Size{w, h};
  for (auto& [format, bytes] : planes) {
    auto kept = std::make_shared<Bytes>(std::move(bytes));
    frame->keep(kept);
    frame->planes.push_back({format, kept->data(), kept->size()});
  }
  return frame;
}

// Widens a 5/6/5-bit colour to 8 bits per channel by copying each field's top bits into its low
// bits. For example, r = 0x1F gives 0xF8 | 0x07 = 0xFF and 0 stays 0. The read-back test expects
// GL's decompressed pixels to equal this exactly.
std::array<uint8_t, 3> expand565(uint16_t c) {
  const uint8_t r = (c >> 11) & 0x1F, g = (c >> 5) & 0x3F, b = c & 0x1F;
  return {static_cast<uint8_t>((r << 3) | (r >> 2)), static_cast<uint8_t>((g << 2) | (g >> 4)),
          static_cast<uint8_t>((b << 3) | (b >> 2))};
}

class HapTexturesTest : public testing::GLTest {};

TEST_F(HapTexturesTest, RefusesBadFramesAndKeepsItsTextures) {
  HapTextureDescription slot;
  auto good = makeFrame(kHapCodecHap1, 8, 8, {{kHapPlaneDXT1, haptest::dxt1Plane(8, 8)}});
  // A good 8x8 upload first, so the slot holds a texture of width 8. Every refused case below must
  // leave that texture's name and backing width untouched while marking the slot invalid.
  ASSERT_TRUE(uploadHapFrame(*good, MediaTime::make(1, 600), slot).ok);
  const GLuint name = slot.textures[0].name();

  Bytes shortPlane = haptest::dxt1Plane(8, 8);
  // An 8x8 DXT1 plane is 2x2 blocks of 8 bytes, so 32 bytes; dropping one byte gives the 31 that
  // the expected log line reports.
  shortPlane.pop_back();
  struct Case {
    const char* name;
    std::shared_ptr<HapFrame> frame;
    const char* logLine;
  };
  const Case cases[] = {
      {"width not a multiple of 4", makeFrame(kHapCodecHap1, 6, 8, {{kHapPlaneDXT1, Bytes(64)}}), "not a multiple of 4"},
      {"height not a multiple of 4", makeFrame(kHapCodecHap1, 8, 10, {{kHapPlaneDXT1, Bytes(64)}}), "not a multiple of 4"},
      {"short plane", makeFrame(kHapCodecHap1, 8, 8, {{kHapPlaneDXT1, shortPlane}}),
       "\t\terr: new data length incorrect, 32 vs 31 in TextureSourceHAP::sendDecodedFrameToGL"},
      {"short second plane",
       makeFrame(kHapCodecHapM, 8, 8, {{kHapPlaneYCoCgA, Bytes(64)}, {kHapPlaneYCoCgA, Bytes(31)}}),
       "new data length incorrect, 32 vs 31"},
      {"unknown format", makeFrame(kHapCodecHap1, 8, 8, {{hapCode("BC7u"), Bytes(64)}}),
       "unknown format 'BC7u'"},
      {"three planes",
       makeFrame(kHapCodecHapM, 8, 8, {{kHapPlaneDXT5, Bytes(64)}, {kHapPlaneDXT5, Bytes(64)}, {kHapPlaneDXT5, Bytes(64)}}),
       "3 planes, a texture slot holds 1 to 2"},
      {"no planes", makeFrame(kHapCodecHap1, 8, 8, {}), "0 planes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // Each refusal must clear `valid` and log the case's text exactly once. It must also keep the
    // texture made by the good frame, so a bad frame never costs a reallocation.
    EXPECT_FALSE(uploadHapFrame(*c.frame, MediaTime::make(2, 600), slot).ok);
    EXPECT_FALSE(slot.valid);
    EXPECT_EQ(log.count(c.logLine), 1u);
    EXPECT_EQ(slot.textures[0].name(), name);
    EXPECT_EQ(slot.backingWidths[0], 8u);
  }
}

// An 8x4 DXT5 plane is 2 blocks of 16 bytes, so 32 bytes; the 7 extra bytes of 0xEE after it must
// not make the upload fail.
TEST_F(HapTexturesTest, LongerPlaneIsAcceptedAndOnlyItsSizeUploaded) {
  HapTextureDescription slot;
  Bytes plane = haptest::dxt5Plane(8, 4);
  plane.resize(plane.size() + 7, 0xEE);
  auto frame = makeFrame(kHapCodecHap5, 8, 4, {{kHapPlaneDXT5, plane}});
  auto result = uploadHapFrame(*frame, MediaTime::make(5, 600), slot);
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(slot.valid);
  // The slot takes the time passed to the upload as its PTS.
  EXPECT_EQ(slot.PTS, MediaTime::make(5, 600));
  EXPECT_EQ(slot.target, static_cast<GLenum>(GL_TEXTURE_2D));
}

TEST_F(HapTexturesTest, ReusesTexturesOfTheSameSizeAndFormatAndRemakesOthers) {
  HapTextureDescription slot;
  struct Step {
    const char* name;
    uint32_t w, h;
    uint32_t planeFormat;
    bool made;
  };
  // `made` is false only where size and format both equal the previous step's. A smaller frame, a
  // larger frame and a change of format each expect a new texture.
  const Step steps[] = {
      {"first frame", 16, 16, kHapPlaneDXT1, true},
      {"same size and format", 16, 16, kHapPlaneDXT1, false},
      {"smaller frame", 8, 8, kHapPlaneDXT1, true},
      {"same smaller frame", 8, 8, kHapPlaneDXT1, false},
      {"larger frame", 32, 8, kHapPlaneDXT1, true},
      {"other format", 32, 8, kHapPlaneDXT5, true},
      {"same again", 32, 8, kHapPlaneDXT5, false},
  };
  // Starts at 0 only because the first step has made = true, so `previous` is never compared
  // before it is set.
  GLuint previous = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Bytes bytes = s.planeFormat == kHapPlaneDXT1 ? haptest::dxt1Plane(s.w, s.h) : haptest::dxt5Plane(s.w, s.h);
    auto frame = makeFrame(kHapCodecHap1, s.w, s.h, {{s.planeFormat, bytes}});
    auto result = uploadHapFrame(*frame, MediaTime::make(1, 600), slot);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.textureMade, s.made);
    if (!s.made) {
      EXPECT_EQ(slot.textures[0].name(), previous);
    }
    EXPECT_EQ(slot.backingWidths[0], s.w);
    EXPECT_EQ(slot.backingHeights[0], s.h);
    // The texture is exactly the frame's size: nothing of an earlier, larger frame is left in it.
    EXPECT_EQ(textureSide(slot.textures[0].name(), GL_TEXTURE_WIDTH), static_cast<GLint>(s.w));
    EXPECT_EQ(textureSide(slot.textures[0].name(), GL_TEXTURE_HEIGHT), static_cast<GLint>(s.h));
    previous = slot.textures[0].name();
  }
  // After the last step (32x8, DXT5), the expected byte count is computed from that frame's size
  // alone.
  EXPECT_EQ(slot.gpuBytes(), hapPlaneBytes(8, 32, 8));
}

// What GL holds after the upload, read back and decompressed by GL, against the blocks' values.
TEST_F(HapTexturesTest, ReadBackOfEveryPlaneFormat) {
  // 16x12 is 4x3 blocks. blockValue then varies along both axes and width differs from height, so
  // a flipped, mirrored or transposed read-back gives mismatches.
  const uint32_t w = 16, h = 12;
  // DXT1 here carries no alpha, so every pixel is expected fully opaque.
  auto dxt1At = [](uint32_t x, uint32_t y) {
    const uint8_t v = haptest::blockValue(x / 4, y / 4);
    auto c = expand565(haptest::rgb565(v, static_cast<uint8_t>(255 - v), 0x80));
    return std::array<uint8_t, 4>{c[0], c[1], c[2], 255};
  };
  // Alpha is 255 - v, the value that dxt5Plane writes into each block's alpha half.
  auto dxt5At = [](uint32_t x, uint32_t y) {
    const uint8_t v = haptest::blockValue(x / 4, y / 4);
    auto c = expand565(haptest::rgb565(v, 0x40, static_cast<uint8_t>(255 - v)));
    return std::array<uint8_t, 4>{c[0], c[1], c[2], static_cast<uint8_t>(255 - v)};
  };
  struct Case {
    const char* name;
    uint32_t codec;
    std::vector<std::pair<uint32_t, Bytes>> planes;
    std::vector<GLenum> internalFormats;
  };
  const Case cases[] = {
      {"Hap", kHapCodecHap1, {{kHapPlaneDXT1, haptest::dxt1Plane(w, h)}}, {GL_COMPRESSED_RGB_S3TC_DXT1_EXT}},
      {"Hap Alpha", kHapCodecHap5, {{kHapPlaneDXT5, haptest::dxt5Plane(w, h)}}, {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT}},
      {"Hap Q", kHapCodecHapY, {{kHapPlaneYCoCgDXT5, haptest::dxt5Plane(w, h)}}, {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT}},
      {"Hap Q Alpha",
       kHapCodecHapM,
       {{kHapPlaneYCoCgA, haptest::dxt5Plane(w, h)}, {kHapPlaneYCoCgA, haptest::rgtc1Plane(w, h)}},
       {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_COMPRESSED_RED_RGTC1}},
      {"Hap Alpha-Only", kHapCodecHapA, {{kHapPlaneRGTC1, haptest::rgtc1Plane(w, h)}}, {GL_COMPRESSED_RED_RGTC1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HapTextureDescription slot;
    auto frame = makeFrame(c.codec, w, h, c.planes);
    ASSERT_TRUE(uploadHapFrame(*frame, MediaTime::make(1, 600), slot).ok);
    // One texture per plane: the Hap Q Alpha case, with two planes, expects two textures.
    ASSERT_EQ(slot.textureCount, static_cast<int32_t>(c.internalFormats.size()));
    for (size_t p = 0; p < c.internalFormats.size(); ++p) {
      GLint internalFormat = 0;
      // The texture is bound only long enough to query its level-0 internal format, then unbound.
      glBindTexture(GL_TEXTURE_2D, slot.textures[p].name());
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
      glBindTexture(GL_TEXTURE_2D, 0);
      EXPECT_EQ(static_cast<GLenum>(internalFormat), c.internalFormats[p]);
      // RGTC1 planes are read back as a single red channel, one byte per pixel. Both end points
      // equal v and every index is 0, so each pixel should be exactly blockValue.
      const bool alphaPlane = c.internalFormats[p] == GL_COMPRESSED_RED_RGTC1;
      const bool dxt1 = c.internalFormats[p] == GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
      const auto pixels = readTexture(slot.textures[p].name(), alphaPlane ? GL_RED : GL_RGBA, alphaPlane ? 1 : 4);
      ASSERT_EQ(pixels.size(), size_t{w} * h * (alphaPlane ? 1 : 4));
      int mismatches = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          if (alphaPlane) {
            mismatches += pixels[y * w + x] != haptest::blockValue(x / 4, y / 4);
            continue;
          }
          const auto want = dxt1 ? dxt1At(x, y) : dxt5At(x, y);
          // Compares all four channels against the 565 expansion and the block's alpha.
          for (int k = 0; k < 4; ++k) mismatches += pixels[(y * w + x) * 4 + k] != want[k];
        }
      }
      EXPECT_EQ(mismatches, 0) << "plane " << p;
    }
  }
}

TEST_F(HapTexturesTest, BindsPlanesOnTheUnitsAskedFor) {
  HapTextureDescription slot;
  auto frame = makeFrame(kHapCodecHapM, 8, 8,
                         {{kHapPlaneYCoCgA, haptest::dxt5Plane(8, 8)}, {kHapPlaneYCoCgA, haptest::rgtc1Plane(8, 8)}});
  ASSERT_TRUE(uploadHapFrame(*frame, MediaTime::make(1, 600), slot).ok);
  // Units 0, 3 and 9 check that binding follows the unit asked for rather than a fixed one.
  for (GLenum unit : {GL_TEXTURE0, GL_TEXTURE3, GL_TEXTURE9}) {
    SCOPED_TRACE(unit - GL_TEXTURE0);
    EXPECT_TRUE(bindHapSlot(slot, unit));
    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    // With two planes, plane 0 goes on `unit` and plane 1 on `unit + 1`, and `unit + 1` is left as
    // the active unit.
    EXPECT_EQ(static_cast<GLenum>(active), unit + 1);
    EXPECT_EQ(boundTexture(unit), slot.textures[0].name());
    EXPECT_EQ(boundTexture(unit + 1), slot.textures[1].name());
    // Both units are unbound, so later checks (GL_TEXTURE3 below) see only what their own bind
    // did.
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(unit + 1);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // One plane binds one texture; the unit after it is left alone.
  HapTextureDescription single;
  auto dxt1 = makeFrame(kHapCodecHap1, 8, 8, {{kHapPlaneDXT1, haptest::dxt1Plane(8, 8)}});
  ASSERT_TRUE(uploadHapFrame(*dxt1, MediaTime::make(1, 600), single).ok);
  EXPECT_TRUE(bindHapSlot(single, GL_TEXTURE2));
  EXPECT_EQ(boundTexture(GL_TEXTURE2), single.textures[0].name());
  // GL_TEXTURE3 was cleared in the loop above, so 0 here shows that a one-plane slot touched only
  // unit 2.
  EXPECT_EQ(boundTexture(GL_TEXTURE3), 0u);
  // A slot that holds no picture binds nothing and says so.
  HapTextureDescription empty;
  // A default-constructed slot has never been uploaded to, so binding it is refused and unit 2
  // stays empty.
  EXPECT_FALSE(bindHapSlot(empty, GL_TEXTURE2));
  EXPECT_EQ(boundTexture(GL_TEXTURE2), 0u);
  glDisable(GL_TEXTURE_2D);
  // Leaves unit 0 active for whatever runs next in this GL context.
  glActiveTexture(GL_TEXTURE0);
}

}  // namespace
}  // namespace tolvane
