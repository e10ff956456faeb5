// The Hap frame parser: every section type and header form, and the refusal of bad samples.

#include "engine/sources/HapFrame.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/sources/tests/HapTestFrames.h"

namespace tolvane {
namespace {

using haptest::Bytes;
using haptest::section;
using haptest::textureSection;

// Passes no owner for the bytes, so within each test the sample must outlive the result.
HapParseResult parse(const Bytes& sample, uint32_t width, uint32_t height) {
  return parseHapFrame(HapSample{sample.data(), sample.size(), nullptr}, width, height);
}

// Copies a plane's bytes so they can be compared with the expected data.
Bytes planeBytes(const HapPlane& plane) { return Bytes(plane.data, plane.data + plane.dataSize); }

TEST(HapSectionHeaderTest, ReadsBothHeaderForms) {
  struct Case {
    Bytes bytes;
    bool ok;
    uint8_t type;
    size_t headerSize;
    size_t dataSize;
  };
  // The first three bytes are a little-endian 24-bit size, followed by the type byte. A zero size
  // means an 8-byte header, with a 32-bit size after the type. A header is refused when the
  // announced data is not all present.
  const Case cases[] = {
      {{0x02, 0x00, 0x00, 0xAB, 1, 2}, true, 0xAB, 4, 2},                   // 24-bit size
      {{0x01, 0x01, 0x01, 0xBB}, false, 0, 0, 0},                           // 65793 bytes announced, none there
      {{0x00, 0x00, 0x00, 0xCF, 0x03, 0, 0, 0, 7, 8, 9}, true, 0xCF, 8, 3},  // 32-bit size after the type
      {{0x00, 0x00, 0x00, 0x0D, 0x00, 0, 0, 0}, true, 0x0D, 8, 0},          // empty section, long form
      {{0x00, 0x00, 0x00, 0xAB, 0x05}, false, 0, 0, 0},                     // long form cut in its size
      {{0x04, 0x00, 0x00}, false, 0, 0, 0},                                 // three bytes only
      {{}, false, 0, 0, 0},
      {{0x00, 0x00, 0x00, 0xAB, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0, 0, 0},  // 4 GiB announced
  };
  for (const Case& c : cases) {
    auto header = readHapSectionHeader(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(header.has_value(), c.ok) << ::testing::PrintToString(c.bytes);
    if (!c.ok) continue;
    EXPECT_EQ(header->type, c.type);
    EXPECT_EQ(header->headerSize, c.headerSize);
    EXPECT_EQ(header->dataSize, c.dataSize);
  }
}

// Every texture format with every second stage and both header forms decodes to its raw plane.
TEST(HapFrameTest, SingleTextureSectionsOfEveryTypeAndCompressor) {
  struct Format {
    // The low nibble of the section type, which picks the texture format.
    uint8_t nibble;
    uint32_t codec;
    uint32_t planeFormat;
    uint32_t bitsPerPixel;
  };
  const Format formats[] = {
      {0xB, kHapCodecHap1, kHapPlaneDXT1, 4},
      {0xE, kHapCodecHap5, kHapPlaneDXT5, 8},
      {0xF, kHapCodecHapY, kHapPlaneYCoCgDXT5, 8},
      {0x1, kHapCodecHapA, kHapPlaneRGTC1, 4},
  };
  const uint32_t width = 30, height = 18;  // planes of 32 x 20
  for (const Format& f : formats) {
    // hapPlaneBytes(bits, 32, 20) is bits * 32 * 20 / 8, which is 320 bytes at 4 bits and 640 at
    // 8.
    const Bytes raw = haptest::patternBytes(hapPlaneBytes(f.bitsPerPixel, 32, 20), f.nibble);
    // The high nibble of the type picks the second stage. As the tests below use them, 0xA leaves
    // the plane as it is, 0xB means Snappy and 0xC means chunks.
    for (uint8_t compressor : {0xA, 0xB, 0xC}) {
      for (bool longHeader : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << ((compressor << 4) | f.nibble)
                                          << (longHeader ? " long header" : ""));
        const Bytes sample = textureSection(f.nibble, compressor, raw, longHeader);
        auto result = parse(sample, width, height);
        ASSERT_TRUE(result.frame) << result.error;
        const HapFrame& frame = *result.frame;
        EXPECT_EQ(frame.codecSubType, f.codec);
        EXPECT_EQ(frame.imgSize, (HapFrame::Size{30, 18}));
        EXPECT_EQ(frame.dxtImgSize, (HapFrame::Size{32, 20}));
        // The sample size is the whole section, header included.
        EXPECT_EQ(frame.sampleSize(), sample.size());
        ASSERT_EQ(frame.planeCount(), 1u);
        EXPECT_EQ(frame.planes[0].pixelFormat, f.planeFormat);
        EXPECT_EQ(planeBytes(frame.planes[0]), raw);
      }
    }
  }
}

TEST(HapFrameTest, UncompressedPlaneStaysInTheSampleAndKeepsItAlive) {
  const Bytes raw = haptest::patternBytes(hapPlaneBytes(4, 8, 8), 3);
  auto sample = std::make_shared<Bytes>(textureSection(0xB, 0xA, raw));
  auto result = parseHapFrame(HapSample{sample->data(), sample->size(), sample}, 8, 8);
  ASSERT_TRUE(result.frame) << result.error;
  // The short header is 4 bytes, so an uncompressed plane starts 4 bytes into the sample.
  const uint8_t* inSample = sample->data() + 4;
  EXPECT_EQ(result.frame->planes[0].data, inSample);
  sample.reset();  // the frame's reference keeps the bytes
  EXPECT_EQ(planeBytes(result.frame->planes[0]), raw);
}

// A plane with more data than the picture needs is accepted whole (the upload takes what it needs).
TEST(HapFrameTest, LongerUncompressedPlaneIsAccepted) {
  // 8 bits over 8 x 8 is 64 bytes; the 5 extra bytes make 69.
  Bytes raw = haptest::patternBytes(hapPlaneBytes(8, 8, 8) + 5, 4);
  auto result = parse(textureSection(0xE, 0xA, raw), 8, 8);
  ASSERT_TRUE(result.frame) << result.error;
  EXPECT_EQ(result.frame->planes[0].dataSize, raw.size());
}

TEST(HapFrameTest, ChunkedSectionsWithAndWithoutOffsets) {
  // 1024 bytes (8 bits over 64 x 16), split into as many chunks as each case lists, each chunk
  // with or without Snappy.
  const Bytes raw = haptest::patternBytes(hapPlaneBytes(8, 64, 16), 9);
  struct Case {
    std::vector<bool> snappyChunks;
    bool offsets;
    bool longHeaders;
  };
  const Case cases[] = {
      {{false}, false, false},
      {{true}, false, false},
      {{true, true, true, true}, false, false},
      {{true, false, true, false, true}, true, false},
      {{false, false}, true, true},
      {{true, false, true, true, false, true, true, false}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.snappyChunks.size() << " chunks, offsets " << c.offsets);
    // Type 0xCF is the chunked second stage over the 0xF texture, which the formats table maps to
    // HapY.
    const Bytes sample = section(0xCF, haptest::chunkedBody(raw, c.snappyChunks, c.offsets, c.longHeaders));
    auto result = parse(sample, 64, 16);
    ASSERT_TRUE(result.frame) << result.error;
    EXPECT_EQ(result.frame->codecSubType, kHapCodecHapY);
    EXPECT_EQ(planeBytes(result.frame->planes[0]), raw);
  }
}

TEST(HapFrameTest, UnknownSectionsInsideDecodeInstructionsAreSkipped) {
  const Bytes raw = haptest::patternBytes(hapPlaneBytes(4, 16, 4), 1);
  Bytes compressors{0x0B};
  Bytes packed = haptest::snappyCompress(raw);
  Bytes sizes;
  haptest::appendLE(sizes, static_cast<uint32_t>(packed.size()), 4);
  Bytes container;
  // An unknown 0x7E section comes first in the container, and the size table comes before the
  // compressor table. The parser must skip the unknown section.
  haptest::append(container, section(0x7E, {1, 2, 3}));
  haptest::append(container, section(0x03, sizes));
  haptest::append(container, section(0x02, compressors));
  // The decode instructions (0x01) go first in the body, followed by the compressed chunk data.
  Bytes body = section(0x01, container);
  haptest::append(body, packed);
  // 0xCB is chunked DXT1; its one chunk is Snappy according to the compressor table.
  auto result = parse(section(0xCB, body), 16, 4);
  ASSERT_TRUE(result.frame) << result.error;
  EXPECT_EQ(planeBytes(result.frame->planes[0]), raw);
}

TEST(HapFrameTest, MultipleImageSections) {
  const uint32_t w = 16, h = 8;
  const Bytes colour = haptest::patternBytes(hapPlaneBytes(8, w, h), 1);
  const Bytes alpha = haptest::patternBytes(hapPlaneBytes(4, w, h), 2);
  struct Case {
    const char* name;
    Bytes inner;
    uint32_t codec;
    std::vector<Bytes> planes;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) haptest::append(out, p);
    return out;
  };
  // Planes come out colour first and alpha second, whatever their order in the sample. A colour
  // image with an alpha image makes HapM, and an alpha image alone makes HapA.
  const Case cases[] = {
      {"colour then alpha", join({textureSection(0xF, 0xB, colour), textureSection(0x1, 0xB, alpha)}),
       kHapCodecHapM, {colour, alpha}},
      {"alpha then colour, mixed stages",
       join({textureSection(0x1, 0xC, alpha), textureSection(0xF, 0xA, colour, true)}), kHapCodecHapM,
       {colour, alpha}},
      {"unknown section between", join({textureSection(0xF, 0xC, colour), section(0x33, {9, 9}),
                                        textureSection(0x1, 0xA, alpha)}),
       kHapCodecHapM, {colour, alpha}},
      {"one image", textureSection(0x1, 0xB, alpha), kHapCodecHapA, {alpha}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool longHeader : {false, true}) {
      const Bytes sample = section(0x0D, c.inner, longHeader);  // uncompressed planes point into it
      auto result = parse(sample, w, h);
      ASSERT_TRUE(result.frame) << result.error;
      EXPECT_EQ(result.frame->codecSubType, c.codec);
      ASSERT_EQ(result.frame->planeCount(), c.planes.size());
      for (size_t i = 0; i < c.planes.size(); ++i) EXPECT_EQ(planeBytes(result.frame->planes[i]), c.planes[i]);
      if (c.codec == kHapCodecHapM) {
        // In a HapM frame both planes report kHapPlaneYCoCgA as their format.
        EXPECT_EQ(result.frame->planes[0].pixelFormat, kHapPlaneYCoCgA);
        EXPECT_EQ(result.frame->planes[1].pixelFormat, kHapPlaneYCoCgA);
      }
    }
  }
}

TEST(HapFrameTest, BadSamplesAreRefusedWithAReason) {
  const uint32_t w = 16, h = 8;
  const Bytes dxt1 = haptest::patternBytes(hapPlaneBytes(4, w, h), 5);
  const Bytes dxt5 = haptest::patternBytes(hapPlaneBytes(8, w, h), 6);
  Bytes snappyCorrupt = haptest::snappyCompress(dxt1);
  // Dropping the last 3 bytes cuts the Snappy stream short.
  snappyCorrupt.resize(snappyCorrupt.size() - 3);
  Bytes truncated = textureSection(0xB, 0xA, dxt1);
  truncated.pop_back();
  // The data is one byte short of the plane, so the chunks decode but leave the plane incomplete.
  Bytes shortChunked = haptest::chunkedBody(Bytes(dxt1.begin(), dxt1.end() - 1), {true, false}, false);
  // This body has an offset table; removing its last byte makes the last chunk reach past the
  // data.
  Bytes overrunChunk = haptest::chunkedBody(dxt1, {false, false}, true);
  overrunChunk.resize(overrunChunk.size() - 1);
  // Snappy data that decodes to one byte more than the plane holds.
  Bytes bigSnappy = haptest::snappyCompress(Bytes(dxt1.size() + 1, 0));
  Bytes badChunkCompressor = haptest::chunkedBody(dxt1, {true, false}, false);
  badChunkCompressor[8] = 0x0C;  // first entry of the compressor table
  Bytes mismatchedTables;
  {
    Bytes sizes;
    haptest::appendLE(sizes, static_cast<uint32_t>(dxt1.size()), 4);
    // Two compressor entries against one size entry.
    Bytes container = section(0x02, {0x0A, 0x0A});
    haptest::append(container, section(0x03, sizes));
    mismatchedTables = section(0x01, container);
    haptest::append(mismatchedTables, dxt1);
  }
  // Decode instructions holding neither table.
  Bytes noTables = section(0x01, {});
  haptest::append(noTables, dxt1);
  // A compressor table sits where the decode-instructions container should be.
  Bytes noContainer = section(0x02, {0x0A});
  haptest::append(noContainer, dxt1);
  Bytes threeImages = textureSection(0xF, 0xA, dxt5);
  haptest::append(threeImages, textureSection(0x1, 0xA, dxt1));
  haptest::append(threeImages, textureSection(0x1, 0xA, dxt1));
  Bytes twoColours = textureSection(0xF, 0xA, dxt5);
  haptest::append(twoColours, textureSection(0xE, 0xA, dxt5));
  Bytes innerOverrun = textureSection(0xF, 0xA, dxt5);
  // Raising the low byte of the size makes the inner section claim one byte more than the outer
  // section holds.
  innerOverrun[0] += 1;

  struct Case {
    const char* name;
    Bytes sample;
    uint32_t width = 16;
    uint32_t height = 8;
    const char* reason;
  };
  const Case cases[] = {
      {"empty sample", {}, w, h, "truncated section header"},
      {"three bytes", {1, 0, 0}, w, h, "truncated section header"},
      {"cut long header", {0, 0, 0, 0xAB, 1, 0}, w, h, "truncated 8-byte section header"},
      {"section overruns sample", truncated, w, h, "overruns"},
      {"unknown top-level type", section(0x42, dxt1), w, h, "unknown top-level section 0x42"},
      {"top-level decode instructions", section(0x01, dxt1), w, h, "unknown top-level section 0x01"},
      {"BC7 texture", section(0xAC, dxt5), w, h, "not supported"},
      {"unknown texture nibble", section(0xA7, dxt5), w, h, "not supported"},
      {"short plane", section(0xAB, Bytes(dxt1.begin(), dxt1.end() - 1)), w, h, "short plane"},
      {"short DXT5 plane", section(0xBE, haptest::snappyCompress(dxt1)), w, h, "short plane"},
      {"short chunked plane", section(0xCB, shortChunked), w, h, "short plane"},
      {"bad Snappy stream", section(0xBB, snappyCorrupt), w, h, "bad Snappy stream"},
      {"bad Snappy header", section(0xBB, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), w, h, "bad Snappy stream header"},
      {"Snappy longer than picture", section(0xBB, bigSnappy), w, h, "more than the"},
      {"Snappy claims more than it holds", section(0xBB, {0x80, 0x80, 0x40, 0x00}), w, h,
       "bad Snappy stream: 1048576 bytes claimed from 4"},
      {"chunk overruns frame data", section(0xCB, overrunChunk), w, h, "overruns"},
      {"unknown chunk compressor", section(0xCB, badChunkCompressor), w, h, "unknown compressor 0x0C"},
      {"chunk tables disagree", section(0xCB, mismatchedTables), w, h, "chunk tables disagree"},
      {"no chunk tables", section(0xCB, noTables), w, h, "without chunk compressor and size tables"},
      {"no decode instructions", section(0xCB, noContainer), w, h, "expected decode instructions"},
      {"empty multiple-image", section(0x0D, {}), w, h, "without an image"},
      {"three images", section(0x0D, threeImages), w, h, "more than two images"},
      {"two colour images", section(0x0D, twoColours), w, h, "may not be combined"},
      {"inner section overruns", section(0x0D, innerOverrun), w, h, "overruns"},
      {"zero width", textureSection(0xB, 0xA, dxt1), 0, h, "picture size"},
      {"too high", textureSection(0xB, 0xA, dxt1), w, 16385, "picture size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(c.sample, c.width, c.height);
    EXPECT_FALSE(result.frame);
    // Only part of the error text is checked, so the wording around it can change.
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
  }
}

TEST(HapFrameTest, PlaneTable) {
  struct Case {
    uint32_t pixelFormat;
    size_t plane;
    bool known;
    uint32_t internalFormat;
    uint32_t bitsPerPixel;
  };
  // The single-texture formats also answer for plane 1. The two-plane formats give DXT5 for plane
  // 0, RGTC1 for plane 1 and nothing for plane 2.
  const Case cases[] = {
      {kHapPlaneDXT1, 0, true, kGLCompressedRGBS3TCDXT1, 4},
      {kHapPlaneDXT1, 1, true, kGLCompressedRGBS3TCDXT1, 4},
      {kHapPlaneDXT5, 0, true, kGLCompressedRGBAS3TCDXT5, 8},
      {kHapPlaneYCoCgDXT5, 1, true, kGLCompressedRGBAS3TCDXT5, 8},
      {kHapPlaneCCXY, 0, true, kGLCompressedRGBAS3TCDXT5, 8},
      {kHapPlaneCCXY, 1, true, kGLCompressedRedRGTC1, 4},
      {kHapPlaneYCoCgA, 0, true, kGLCompressedRGBAS3TCDXT5, 8},
      {kHapPlaneYCoCgA, 1, true, kGLCompressedRedRGTC1, 4},
      {kHapPlaneYCoCgA, 2, false, 0, 0},
      {kHapPlaneRGTC1, 0, true, kGLCompressedRedRGTC1, 4},
      {hapCode("BC7a"), 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hapCodeString(c.pixelFormat) + " plane " + std::to_string(c.plane));
    auto texture = hapPlaneTexture(c.pixelFormat, c.plane);
    ASSERT_EQ(texture.has_value(), c.known);
    if (!c.known) continue;
    EXPECT_EQ(texture->internalFormat, c.internalFormat);
    EXPECT_EQ(texture->bitsPerPixel, c.bitsPerPixel);
  }
  // The size is bits per pixel times width times height over 8: 1920 x 1080 at 8 bits is 2073600
  // bytes, and at 4 bits it is half that.
  EXPECT_EQ(hapPlaneBytes(8, 1920, 1080), 1920u * 1080u);
  EXPECT_EQ(hapPlaneBytes(4, 1920, 1080), 1920u * 1080u / 2);
  // hapCodeString turns a code back into its four characters.
  EXPECT_EQ(hapCodeString(kHapCodecHapM), "HapM");
}

}  // namespace
}  // namespace tolvane
