// The Hap movie source on a headless GL context: what it binds for a time, read back and compared
// with FFmpeg's own Hap decoder, for movies made by ffmpeg's encoder and for Hap Q Alpha and Hap
// Alpha-Only movies muxed from frames made here; its fields, failures and both modes.

#include "engine/sources/TextureSourceHAP.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstring>
#include <fstream>

#include "engine/platform/NotificationCenter.h"
#include "engine/sources/tests/HapTestFrames.h"
#include "engine/sources/tests/SourceTestFiles.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::boundTexture;
using testing::readTexture;
using testing::textureSide;

using sourcetest::Bytes;

constexpr int kFps = 10;  // movies here run at 10 frames per second: sample i starts at i * 60 / 600

MediaTime frameTime(int i) { return MediaTime::make(i * 600 / kFps, 600); }

// Muxes ready-made Hap samples into a QuickTime movie with the given codec tag.
bool writeHapMovie(const std::filesystem::path& file, const char (&tag)[5], int width, int height,
                   const std::vector<Bytes>& samples) {
  AVFormatContext* out = nullptr;
  // The "mov" muxer is picked by name, so the file's extension plays no part.
  if (avformat_alloc_output_context2(&out, nullptr, "mov", file.c_str()) < 0) return false;
  AVStream* stream = avformat_new_stream(out, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_HAP;
  // Only the first four characters of the literal are used; the fifth element is its terminating
  // zero.
  stream->codecpar->codec_tag = MKTAG(tag[0], tag[1], tag[2], tag[3]);
  stream->codecpar->width = width;
  stream->codecpar->height = height;
  // This is only a request: avformat_write_header may settle on another time base, which is why
  // each packet is rescaled at 127 after the header is written.
  stream->time_base = AVRational{1, kFps};
  // Short-circuits: the header is written only if the file opened, and the loop below runs only
  // while every step so far has succeeded.
  bool ok = avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
  for (size_t i = 0; ok && i < samples.size(); ++i) {
    AVPacket* packet = av_packet_alloc();
    ok = av_new_packet(packet, static_cast<int>(samples[i].size())) >= 0;
    if (ok) {
      std::memcpy(packet->data, samples[i].data(), samples[i].size());
      // Every sample is marked as a key frame at 125, so decode order equals presentation order
      // and both stamps can be the frame index in 1/kFps units.
      packet->pts = packet->dts = static_cast<int64_t>(i);
      packet->duration = 1;
      packet->flags |= AV_PKT_FLAG_KEY;
      packet->stream_index = 0;
      // Converts pts, dts and duration from frame counts to whatever time base the muxer chose,
      // e.g. frame 2 becomes 2/10 s in the stream's own units.
      av_packet_rescale_ts(packet, AVRational{1, kFps}, stream->time_base);
      ok = av_interleaved_write_frame(out, packet) >= 0;
    }
    // Freed on every iteration, whether or not the write succeeded.
    av_packet_free(&packet);
  }
  // The trailer is written only when every packet went in, and a failed trailer also makes the
  // result false.
  ok = ok && av_write_trailer(out) >= 0;
  // Closing and freeing run on every path past the allocation, including after a failed write.
  avio_closep(&out->pb);
  avformat_free_context(out);
  return ok;
}

// Scaled YCoCg (Co, Cg, scale, Y in R, G, B, A) to RGB, as the Hap Q draw program does it.
std::array<uint8_t, 3> ycocgToRgb(const uint8_t* p) {
  // The blue byte carries the scale: 0 gives 1.0 and 16 gives 3.0; Co and Cg are then divided by
  // it.
  const double scale = p[2] / 8.0 + 1.0;
  // Co and Cg are centred on 128/255, so {128, 128, 0, 200} gives co = cg = 0 and a grey of 200 in
  // all three channels.
  const double co = (p[0] / 255.0 - 128.0 / 255.0) / scale;
  const double cg = (p[1] / 255.0 - 128.0 / 255.0) / scale;
  const double y = p[3] / 255.0;
  // Clamps to [0, 1] before rounding, so results outside the range saturate at 0 or 255 instead of
  // wrapping.
  auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  // R = Y + Co − Cg, G = Y + Cg, B = Y − Co − Cg.
  return {byte(y + co - cg), byte(y + cg), byte(y - co - cg)};
}

class TextureSourceHAPTest : public testing::GLTest {
 protected:
  // Advances the source to frame i and waits until the playhead frame is in memory.
  static void showFrame(TextureSourceHAP& source, int i) {
    // Only starts the work; the decode and upload finish asynchronously, hence the polling below.
    source.updateForTime(frameTime(i));
    // An ASSERT inside a helper returns only from the helper, so a timeout fails the test but the
    // caller keeps running.
    ASSERT_TRUE(testing::waitUntil([&] {
      auto cache = source.cache();
      // The cache may not exist yet; a null cache counts as not ready and the predicate is polled
      // again.
      auto sample = cache ? cache->getSampleForTime(frameTime(i)) : nullptr;
      return sample && sample->inRAM() && source.isReadyToDraw();
    })) << "frame " << i;
  }

  // Binds the source for frame i on `unit` and returns the picture GL holds as RGBA rows of
  // width x height (the picture's own size, cropped from the planes), converted from scaled
  // YCoCg and with the alpha plane where the codec says so.
  static Bytes boundPicture(TextureSourceHAP& source, int i, GLenum unit, uint32_t width, uint32_t height) {
    // EXPECT rather than ASSERT, so a failed bind still reads back whatever is bound and reports
    // the mismatch.
    EXPECT_TRUE(source.bindTextureForTime(frameTime(i), unit));
    // Read after binding, because the codec subtype is only known once a frame has been uploaded
    // (it is kCodecNone before, as the fields test shows).
    const FourCC codec = source.codecSubType();
    const GLuint colour = boundTexture(unit);
    // The second unit holds the alpha plane for HapM; for other codecs the name read here is not
    // used.
    const GLuint second = boundTexture(unit + 1);
    // Both names are saved above; the source's bindings and enables on both units are then cleared
    // so they do not outlive this helper.
    for (GLenum u : {unit, unit + 1}) {
      glActiveTexture(u);
      glBindTexture(GL_TEXTURE_2D, 0);
      glDisable(GL_TEXTURE_2D);
    }
    // Leaves unit 0 active for the readbacks that follow.
    glActiveTexture(GL_TEXTURE0);
    // The plane can be wider than the picture (32 against 30 in the synthesised test), so rows are
    // stepped by planeWidth and cropped to width: pixel (2, 1) of a 30-wide picture sits at 1 * 32
    // + 2 = 34.
    const auto planeWidth = static_cast<uint32_t>(textureSide(colour, GL_TEXTURE_WIDTH));
    Bytes out(size_t{width} * height * 4);
    // Alpha-Only has a single red channel; it is copied into all four channels, as the gray
    // reference is expanded in the second test.
    if (codec == hapCode("HapA")) {
      const Bytes alpha = readTexture(colour, GL_RED, 1);
      for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
          uint8_t v = alpha[y * planeWidth + x];
          std::fill_n(&out[(y * width + x) * 4], 4, v);
        }
      return out;
    }
    const Bytes rgba = readTexture(colour, GL_RGBA, 4);
    // Only Hap Q Alpha has a second plane to read; for the other codecs the buffer stays empty and
    // is never indexed.
    const Bytes alpha = codec == hapCode("HapM") ? readTexture(second, GL_RED, 1) : Bytes{};
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* p = &rgba[(y * planeWidth + x) * 4];
        uint8_t* o = &out[(y * width + x) * 4];
        // Hap Q and Hap Q Alpha hold scaled YCoCg and need converting; Hap and Hap Alpha are
        // already RGBA and are copied as they are.
        if (codec == hapCode("HapY") || codec == hapCode("HapM")) {
          auto rgb = ycocgToRgb(p);
          std::copy(rgb.begin(), rgb.end(), o);
          // Hap Q has no alpha plane and reads as opaque.
          o[3] = codec == hapCode("HapM") ? alpha[y * planeWidth + x] : 255;
        } else {
          std::copy(p, p + 4, o);
        }
      }
    return out;
  }

  // Largest difference over the channels that both pictures carry.
  static int difference(const Bytes& ours, const Bytes& reference, int channels) {
    // Starting at 256 when the sizes differ puts the result above any byte difference, so every
    // tolerance check fails.
    int worst = ours.size() == reference.size() ? 0 : 256;
    // Steps over whole 4-byte pixels up to the shorter buffer; channels = 3 leaves out alpha.
    for (size_t i = 0; i + 3 < std::min(ours.size(), reference.size()); i += 4)
      for (int c = 0; c < channels; ++c) worst = std::max(worst, std::abs(int(ours[i + c]) - int(reference[i + c])));
    return worst;
  }
};

TEST_F(TextureSourceHAPTest, ReadBackMatchesFFmpegsHapDecoder) {
  testing::TempDir dir;
  struct Case {
    const char* format;
    int chunks;
    const char* compressor;
    FourCC codec;
    int channels;  // compared: Hap and Hap Q carry no alpha
    int tolerance;
  };
  // Each case names the ffmpeg encoder format, chunk count and compressor, and gives the codec
  // subtype the source should report.
  const Case cases[] = {
      {"hap", 1, "snappy", hapCode("Hap1"), 3, 2},
      {"hap", 4, "none", hapCode("Hap1"), 3, 2},
      {"hap_alpha", 2, "snappy", hapCode("Hap5"), 4, 2},
      {"hap_alpha", 1, "none", hapCode("Hap5"), 4, 2},
      {"hap_q", 1, "none", hapCode("HapY"), 3, 4},
      {"hap_q", 3, "snappy", hapCode("HapY"), 3, 4},
  };
  // 64 x 48 divides into 4 x 4 blocks, so texture and image size agree here (checked at 245),
  // unlike the 30 x 18 movies below.
  const int w = 64, h = 48, frames = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format << " chunks " << c.chunks << " " << c.compressor);
    // One file per case, e.g. "hap4none.mov", so no case reuses another's movie.
    const auto file = dir / (std::string(c.format) + std::to_string(c.chunks) + c.compressor + ".mov");
    ASSERT_TRUE(sourcetest::makeHapMovie(file, c.format, c.chunks, c.compressor, w, h, frames));
    const Bytes reference = sourcetest::decodeWithFFmpeg(file, "rgba", 0);
    // All frames back to back: 64 * 48 * 4 * 4 = 49152 bytes.
    ASSERT_EQ(reference.size(), size_t{w} * h * 4 * frames);

    TextureSourceHAP source(file, 0, context(), MediaTime::zero(), true);
    for (int i = 0; i < frames; ++i) {
      showFrame(source, i);
      const Bytes ours = boundPicture(source, i, GL_TEXTURE0, w, h);
      EXPECT_EQ(source.codecSubType(), c.codec);
      // Frame i's slice starts at i * w * h * 4, e.g. byte 24576 for frame 2.
      const Bytes theirs(reference.begin() + i * w * h * 4, reference.begin() + (i + 1) * w * h * 4);
      EXPECT_LE(difference(ours, theirs, c.channels), c.tolerance) << "frame " << i;
    }
    EXPECT_EQ(source.textureSize(), (SizeD{64, 48}));
    EXPECT_EQ(source.imageSize(), (SizeD{64, 48}));
    // Each of the four frames was uploaded exactly once.
    EXPECT_EQ(source.uploadCount(), static_cast<uint64_t>(frames));
  }
}

// Hap Q Alpha and Hap Alpha-Only movies muxed from frames made here, with a picture size that is
// not a multiple of 4; both planes of Hap Q Alpha bound on the units asked for.
TEST_F(TextureSourceHAPTest, SynthesisedHapQAlphaAndAlphaOnlyMoviesMatchFFmpeg) {
  testing::TempDir dir;
  // The planes are the picture rounded up to multiples of 4: 30 → 32 and 18 → 20.
  const uint32_t w = 30, h = 18, pw = 32, ph = 20;
  std::vector<Bytes> hapM, hapA;
  for (int i = 0; i < 3; ++i) {
    Bytes colour = haptest::dxt5Plane(pw, ph);
    Bytes alpha = haptest::rgtc1Plane(pw, ph);
    for (auto& b : colour) b = static_cast<uint8_t>(b + i * 8);  // every frame different
    for (auto& b : alpha) b = static_cast<uint8_t>(b + i * 8);
    // A Hap Q Alpha sample is one outer section wrapping the colour section followed by the alpha
    // section.
    Bytes both = haptest::textureSection(0xF, 0xB, colour);
    // The alpha section's second field is different on frame 1, so one file holds both values of
    // it.
    haptest::append(both, haptest::textureSection(0x1, i == 1 ? 0xC : 0xA, alpha));
    hapM.push_back(haptest::section(0x0D, both));
    // The Alpha-Only samples reuse the alpha plane alone, with a different second field on frame
    // 2.
    hapA.push_back(haptest::textureSection(0x1, i == 2 ? 0xB : 0xC, alpha));
  }
  struct Case {
    const char* name;
    const char (&tag)[5];
    // Refers to the vectors above, which outlive the case table.
    const std::vector<Bytes>& samples;
    GLenum unit;
    int planes;
    const char* referenceFormat;
  };
  // Units other than 0 check that the source binds where it is asked; Hap Q Alpha also takes the
  // next unit (3).
  const Case cases[] = {
      {"Hap Q Alpha", "HapM", hapM, GL_TEXTURE2, 2, "rgba"},
      {"Hap Alpha-Only", "HapA", hapA, GL_TEXTURE5, 1, "gray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / (std::string(c.tag) + ".mov");
    ASSERT_TRUE(writeHapMovie(file, c.tag, w, h, c.samples));
    const Bytes reference = sourcetest::decodeWithFFmpeg(file, c.referenceFormat, 0);
    // FFmpeg's gray output carries one byte per pixel against four for rgba.
    const size_t bytesPerPixel = std::string(c.referenceFormat) == "gray" ? 1 : 4;
    // 30 * 18 * 4 * 3 = 6480 bytes for Hap Q Alpha and 30 * 18 * 1 * 3 = 1620 for Alpha-Only.
    ASSERT_EQ(reference.size(), size_t{w} * h * bytesPerPixel * c.samples.size());

    TextureSourceHAP source(file, 0, context(), MediaTime::zero(), true);
    for (int i = 0; i < static_cast<int>(c.samples.size()); ++i) {
      showFrame(source, i);
      ASSERT_TRUE(source.bindTextureForTime(frameTime(i), c.unit));
      EXPECT_NE(boundTexture(c.unit), 0u);
      // The unit after the one asked for holds a texture only for the two-plane codec.
      EXPECT_EQ(boundTexture(c.unit + 1) != 0, c.planes == 2);
      // boundPicture binds again and then clears both units.
      const Bytes ours = boundPicture(source, i, c.unit, w, h);
      Bytes theirs(size_t{w} * h * 4);
      for (size_t p = 0; p < size_t{w} * h; ++p) {
        // Pixel p of frame i within the back-to-back reference frames.
        const uint8_t* r = &reference[(i * size_t{w} * h + p) * bytesPerPixel];
        // Gray is copied into all four channels, matching how boundPicture expands Alpha-Only.
        if (bytesPerPixel == 1) std::fill_n(&theirs[p * 4], 4, r[0]);
        else std::copy(r, r + 4, &theirs[p * 4]);
      }
      EXPECT_LE(difference(ours, theirs, 4), 4) << "frame " << i;
    }
    EXPECT_EQ(source.codecSubType(), hapCode(c.tag));
    EXPECT_EQ(source.imageSize(), (SizeD{30, 18}));
    // The texture keeps the padded plane size, while the image size and the aspect at 305 use the
    // picture's own 30 x 18.
    EXPECT_EQ(source.textureSize(), (SizeD{32, 20}));
    EXPECT_DOUBLE_EQ(source.aspect(), 30.0 / 18.0);
  }
}

TEST_F(TextureSourceHAPTest, FieldsOfANewSourceAndItsTextureReuse) {
  testing::TempDir dir;
  const auto file = dir / "q.mov";
  ASSERT_TRUE(sourcetest::makeHapMovie(file, "hap_q", 1, "snappy", 32, 16, 4));
  testing::LogCapture log;
  std::vector<uint64_t> allocations;
  // Collects every GPU allocation size reported while the observer is registered.
  const int token = NotificationCenter::shared().addObserver<ResourceTrackerNotice>(
      [&](const ResourceTrackerNotice& notice) {
        if (notice.gpuAllocBytes) allocations.push_back(*notice.gpuAllocBytes);
      });
  // Counted relative to the starting value, so sources still alive elsewhere do not matter.
  const int before = TextureSourceHAP::liveCount();
  {
    TextureSourceHAP source(file, 0, context(), MediaTime::zero(), true);
    EXPECT_EQ(TextureSourceHAP::liveCount(), before + 1);
    EXPECT_TRUE(log.contains("DEBUGCOUNT HAP: " + std::to_string(before + 1)));
    EXPECT_EQ(source.subType(), TextureSourceSubType::kHap);
    EXPECT_TRUE(source.flipVertical());
    EXPECT_TRUE(source.needsAspectFit());
    EXPECT_EQ(source.codecSubType(), kCodecNone);  // until the first upload
    EXPECT_FALSE(source.isReadyToDraw());
    EXPECT_EQ(source.getBindStats(), 1);
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(source.description().rfind("<TextureSourceHAP: ", 0), 0u);
    // The start collection is in memory once the constructor returns.
    auto cache = source.cache();
    ASSERT_TRUE(cache);
    const FrameCollection collection = cache->startCollection();
    for (int i = 0; i < 3; ++i) {
      // The start collection holds the first three samples in order, each already in memory.
      EXPECT_EQ(collection[static_cast<size_t>(i)], cache->samples()[static_cast<size_t>(i)]) << i;
      EXPECT_TRUE(cache->samples()[static_cast<size_t>(i)]->inRAM()) << i;
    }
    EXPECT_EQ(source.width(), 32u);
    ASSERT_FALSE(allocations.empty());
    // The first allocation reported is 32 * 16 * 8 = 4096 bytes.
    EXPECT_EQ(allocations.front(), 32u * 16u * 8u);
    // The record's data size is its compressed sample's.
    auto index = cache->movieIndex();
    EXPECT_EQ(source.getCPUDataSizeForBuffer(cache->samples()[1]),
              static_cast<uint64_t>(index->packets[index->samples[1].packet].size));

    // Four frames: each slot's textures are made once and then reused.
    std::array<GLuint, 2> names{};
    for (int i = 0; i < 4; ++i) {
      showFrame(source, i);
      ASSERT_TRUE(source.bindTextureForTime(frameTime(i), GL_TEXTURE0));
      const HapTextureDescription& front = source.textureDescription(source.frontBuffer());
      EXPECT_EQ(front.PTS, cache->samples()[static_cast<size_t>(i)]->PTS());
      // From frame 2 on, the front slot has been used before, and its texture name must be the one
      // it held then.
      if (i >= 2) {
        EXPECT_EQ(front.textures[0].name(), names[source.frontBuffer()]) << i;
      }
      names[source.frontBuffer()] = front.textures[0].name();
    }
    // Binding the same time again uploads nothing.
    const uint64_t uploads = source.uploadCount();
    EXPECT_TRUE(source.bindTextureForTime(frameTime(3), GL_TEXTURE0));
    EXPECT_EQ(source.uploadCount(), uploads);
    // Clears the binding and enable the source left on unit 0.
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
  }
  // Removed before the count check; the source was destroyed at the end of the block above.
  NotificationCenter::shared().removeObserver(token);
  // The destructor takes the source off the live count.
  EXPECT_EQ(TextureSourceHAP::liveCount(), before);
}

TEST_F(TextureSourceHAPTest, WithoutOutputsItNeverBecomesReady) {
  testing::TempDir dir;
  const auto file = dir / "a.mov";
  ASSERT_TRUE(sourcetest::makeHapMovie(file, "hap", 1, "snappy", 16, 16, 2));
  // A file that exists but holds no movie.
  const auto text = dir.write("notes.txt", "not a movie");
  struct Case {
    const char* name;
    std::filesystem::path url;
    int32_t track;
  };
  const Case cases[] = {
      {"no address", {}, 0},
      {"negative track", file, -1},
      {"missing file", dir / "missing.mov", 0},
      {"not a movie", text, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // Starts at 1, so the check at 396 passes only if a notice with 0 bytes actually arrived.
    uint64_t allocation = 1;
    const int token = NotificationCenter::shared().addObserver<ResourceTrackerNotice>(
        [&](const ResourceTrackerNotice& notice) {
          if (notice.gpuAllocBytes) allocation = *notice.gpuAllocBytes;
        });
    TextureSourceHAP source(c.url, c.track, context(), MediaTime::zero(), true);
    // Removed right after construction, so only the constructor's reports are counted.
    NotificationCenter::shared().removeObserver(token);
    EXPECT_EQ(allocation, 0u);
    EXPECT_EQ(source.width(), 0u);
    EXPECT_EQ(source.height(), 0u);
    source.updateForTime(MediaTime::zero());
    // Waits for anything queued on this queue to finish before readiness is checked.
    source.noiseGenQueue()->drain();
    EXPECT_FALSE(source.isReadyToDraw());
    glActiveTexture(GL_TEXTURE1);
    // A stale name on unit 1 first, so the check at 405 shows a failed bind clears the unit rather
    // than leaving what was there.
    glBindTexture(GL_TEXTURE_2D, 77);
    EXPECT_FALSE(source.bindTextureForTime(MediaTime::zero(), GL_TEXTURE1));
    EXPECT_EQ(boundTexture(GL_TEXTURE1), 0u);
    // Restores the active unit for the next case and for the fixture's checks.
    glActiveTexture(GL_TEXTURE0);
  }
}

TEST_F(TextureSourceHAPTest, CorruptFrameIsRefusedAndThePreviousPictureStays) {
  testing::TempDir dir;
  const auto file = dir / "corrupt.mov";
  // Six 32 x 32 frames, so good frames remain on both sides of the damaged pair.
  ASSERT_TRUE(sourcetest::makeHapMovie(file, "hap", 1, "snappy", 32, 32, 6));
  {
    // Frames 3 and 4: the frame after the refused one cannot stand in for it either (the
    // look-ahead would otherwise have it in memory).
    auto index = openMovieIndex(file.string());
    ASSERT_TRUE(index);
    for (int sample : {3, 4}) {
      // The packet behind sample 3 or 4, whose offset in the file is packet.pos.
      const IndexedPacket& packet = index->packets[index->samples[static_cast<size_t>(sample)].packet];
      // Opened for both reading and writing so the file is not truncated; the overwrite leaves its
      // size and index unchanged.
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      // Leaves the first four bytes of the packet alone and overwrites the next 40.
      f.seekp(packet.pos + 4);
      const std::string junk(40, '\xFF');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }
  TextureSourceHAP source(file, 0, context(), MediaTime::zero(), true);
  showFrame(source, 2);
  ASSERT_TRUE(source.bindTextureForTime(frameTime(2), GL_TEXTURE0));
  // Remembers what the front slot shows after frame 2, for comparison once frame 3 has failed.
  const MediaTime shown = source.textureDescription(source.frontBuffer()).PTS;

  testing::LogCapture log;
  source.updateForTime(frameTime(3));
  source.noiseGenQueue()->drain();
  // On failure, prints every captured log line.
  EXPECT_TRUE(log.contains("Hap frame of sample 3 refused")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(source.isReadyToDraw());  // the playhead frame could not be decoded
  source.freeUnusedData();
  // Nothing new to show: the front slot keeps frame 2 and still binds.
  EXPECT_TRUE(source.bindTextureForTime(frameTime(3), GL_TEXTURE0));
  EXPECT_EQ(source.textureDescription(source.frontBuffer()).PTS, shown);
  // The next good frame shows again.
  showFrame(source, 5);
  EXPECT_TRUE(source.bindTextureForTime(frameTime(5), GL_TEXTURE0));
  EXPECT_EQ(source.textureDescription(source.frontBuffer()).PTS, frameTime(5));
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
}

TEST_F(TextureSourceHAPTest, SynchronousModeUploadsOnUpdate) {
  testing::TempDir dir;
  const auto file = dir / "alpha.mov";
  const int w = 32, h = 16;
  ASSERT_TRUE(sourcetest::makeHapMovie(file, "hap_alpha", 2, "snappy", w, h, 3));
  const Bytes reference = sourcetest::decodeWithFFmpeg(file, "rgba", 0);
  ASSERT_EQ(reference.size(), size_t{w} * h * 4 * 3);

  // The last argument false selects synchronous mode (asserted at 458), and the source starts at
  // frame 1.
  TextureSourceHAP source(file, 0, context(), frameTime(1), false);
  EXPECT_FALSE(source.asyncMode());
  EXPECT_TRUE(source.isReadyToDraw());  // the seek frame was uploaded by the constructor
  EXPECT_EQ(source.textureDescription(source.frontBuffer()).PTS, frameTime(1));
  // The order 1, 2, 0 includes a step backwards.
  for (int i : {1, 2, 0}) {
    SCOPED_TRACE(i);
    // Returns false here, yet the frame is already on the front slot, as 464 checks.
    EXPECT_FALSE(source.updateForTime(frameTime(i)));
    EXPECT_EQ(source.textureDescription(source.frontBuffer()).PTS, frameTime(i));
    const Bytes ours = boundPicture(source, i, GL_TEXTURE0, w, h);
    const Bytes theirs(reference.begin() + i * w * h * 4, reference.begin() + (i + 1) * w * h * 4);
    // All four channels are compared, since Hap Alpha carries alpha.
    EXPECT_LE(difference(ours, theirs, 4), 2);
  }
  // Nothing was kept in memory for those uploads.
  auto cache = source.cache();
  EXPECT_FALSE(cache->samples()[0]->inRAM());
}

TEST_F(TextureSourceHAPTest, LoadToMemoryHoldsTheRangesSamples) {
  testing::TempDir dir;
  const auto file = dir / "fill.mov";
  ASSERT_TRUE(sourcetest::makeHapMovie(file, "hap", 2, "none", 16, 16, 6));
  TextureSourceHAP source(file, 0, context(), MediaTime::zero(), true);
  auto index = source.cache()->movieIndex();
  uint64_t expected = 0;
  // Expected load size: the sum of every sample's compressed packet size.
  for (const IndexedSample& s : index->samples) expected += static_cast<uint64_t>(index->packets[s.packet].size);

  // The notice can arrive on another thread, so size is written and read under this mutex.
  std::mutex mutex;
  std::optional<uint64_t> size;
  const int token = NotificationCenter::shared().addObserver<LoadramNotice>([&](const LoadramNotice& notice) {
    std::lock_guard lock(mutex);
    if (notice.kind == LoadramNotice::Kind::kLoaded) size = notice.sizeBytes;
  });
  // 10 s reaches past the end of the 0.6 s movie, so every sample falls in the range.
  EXPECT_TRUE(source.cacheTimeRangeStartingAt(MediaTime::zero(), MediaTime::fromSeconds(10)));
  // Waits for the load to finish so its notice has been posted.
  source.preloadQueue()->drain();
  // Removed before reading, so no notice can arrive while size is checked.
  NotificationCenter::shared().removeObserver(token);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, expected);
  for (const CachedFrame& record : source.cache()->samples()) EXPECT_TRUE(record->inRAM());
}

}  // namespace
}  // namespace tolvane
