// The two FFmpeg movie sources on a headless GL context: exact frames through both upload paths
// of packed pictures and through the GPU conversion of planar ones, read back from the textures; bind outcomes and counters; load-to-memory; a missing file.

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/platform/NotificationCenter.h"
#include "engine/sources/TextureSourceAVF.h"
#include "engine/sources/TextureSourceVT.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::movieFixtures;
using testing::MovieFixtures;
using namespace std::chrono_literals;

// 25 frames per second at time scale 600.
MediaTime frameTime(int n) { return MediaTime::make(n * 24, 600); }

template <class Source>
std::unique_ptr<Source> makeSource(const std::filesystem::path& path, bool accelerated,
                                   MediaTime seekTo = MediaTime::zero()) {
  // Track 0, the shared test context, an optional seek time, and accelerated or not.
  auto source = std::make_unique<Source>(path, 0, testing::testContext(), seekTo, accelerated);
  // EXPECT, not ASSERT, so the source is returned even after a 30 s timeout and later checks
  // report what went wrong.
  EXPECT_TRUE(testing::waitUntil([&] { return source->isReadyToDraw(); }, 30s));
  return source;
}

// The frame number shown by a rectangle texture (its centre pixel).
int frameInTexture(GLuint texture, int width, int height) {
  // Reads the whole rectangle texture as RGBA; GL_PACK_ALIGNMENT 1 at 540 keeps rows tightly
  // packed.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  glBindTexture(GL_TEXTURE_RECTANGLE, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  // The centre pixel: for 64 x 48 that is (32, 24), byte offset (24 * 64 + 32) * 4 = 6272.
  const uint8_t* px = pixels.data() + ((height / 2) * width + width / 2) * 4;
  return testing::frameNumberFromPixel(px[0], px[1], px[2]);
}

int frontFrame(const TextureSourceMovie& source) {
  const auto& slot = source.textureSlot(source.frontBuffer());
  // -1 when the front slot holds no upload.
  if (!slot.valid) return -1;
  return frameInTexture(slot.name.name(), slot.width, slot.height);
}

bool waitForFrame(const TextureSourceMovie& source, int n) {
  return testing::waitUntil([&] {
    // A null cache counts as not there yet and is polled again until the 20 s limit.
    auto cache = source.cache();
    auto frame = cache ? cache->getSampleForTime(frameTime(n)) : nullptr;
    return frame && frame->inRAM();
  }, 20s);
}

// Sources made while one lives convert on the GPU or not.
class ConvertOnGPU {
 public:
  // Saves the process-wide conversion setting before replacing it; the destructor puts it back,
  // also when an ASSERT leaves the test early.
  explicit ConvertOnGPU(bool onGPU) : before_(TextureSourceMovie::conversion()) {
    TextureSourceMovie::setConversion(onGPU ? TextureSourceMovie::Conversion::kGPU : TextureSourceMovie::Conversion::kCPU);
  }
  ~ConvertOnGPU() { TextureSourceMovie::setConversion(before_); }
  // Not copyable, so the setting is restored exactly once.
  ConvertOnGPU(const ConvertOnGPU&) = delete;
  ConvertOnGPU& operator=(const ConvertOnGPU&) = delete;

 private:
  TextureSourceMovie::Conversion before_;
};

struct PlayCase {
  const char* name;
  // A member function of MovieFixtures returning the path of one fixture file.
  const std::filesystem::path& (MovieFixtures::*file)() const;
  bool generalPlayer;  // TextureSourceAVF; TextureSourceVT otherwise
  bool accelerated;
  bool gpu;  // planar pictures converted on the GPU; packed pictures otherwise
};

const PlayCase kPlayCases[] = {
    {"vt_prores422_accelerated", &MovieFixtures::prores422, false, true, false},
    {"vt_prores422_cpu", &MovieFixtures::prores422, false, false, false},
    {"vt_prores4444_accelerated", &MovieFixtures::prores4444, false, true, false},
    {"avf_h264_accelerated", &MovieFixtures::h264, true, true, false},
    {"avf_h264_cpu", &MovieFixtures::h264, true, false, false},
    {"avf_matroska_cpu", &MovieFixtures::matroska, true, false, false},
    {"avf_vfr_accelerated", &MovieFixtures::vfr, true, true, false},
    // 10-bit 4:2:2 and 8-bit 4:2:0 planes converted on the GPU; 4:4:4 with alpha stays packed.
    {"vt_prores422_gpu", &MovieFixtures::prores422, false, true, true},
    {"vt_prores4444_gpu", &MovieFixtures::prores4444, false, false, true},
    {"avf_h264_gpu", &MovieFixtures::h264, true, true, true},
    {"avf_matroska_gpu", &MovieFixtures::matroska, true, false, true},
    {"avf_vfr_gpu", &MovieFixtures::vfr, true, true, true},
};

class MoviePlayback : public testing::GLTest, public ::testing::WithParamInterface<PlayCase> {
 protected:
  std::unique_ptr<TextureSourceMovie> make(MediaTime seekTo = MediaTime::zero()) {
    const PlayCase& c = GetParam();
    const auto& path = (movieFixtures().*(c.file))();
    // The setting has to be in place only while the source is constructed; the source keeps its
    // choice after this guard restores the previous one.
    ConvertOnGPU onGPU(c.gpu);
    if (c.generalPlayer) return makeSource<TextureSourceAVF>(path, c.accelerated, seekTo);
    return makeSource<TextureSourceVT>(path, c.accelerated, seekTo);
  }
};

TEST_P(MoviePlayback, EveryPlayheadFrameIsBoundExactly) {
  auto source = make();
  const bool generalPlayer = GetParam().generalPlayer;
  EXPECT_EQ(source->subType(), generalPlayer ? TextureSourceSubType::kAVF : TextureSourceSubType::kVT);
  EXPECT_EQ(source->codecSubType(), kCodecRectangle);
  EXPECT_TRUE(source->flipVertical());
  EXPECT_TRUE(source->needsAspectFit());
  EXPECT_EQ(source->imageSize(), (SizeD{MovieFixtures::kWidth, MovieFixtures::kHeight}));
  // The fixtures are 64 x 48, so the aspect is 4:3.
  EXPECT_DOUBLE_EQ(source->aspect(), 64.0 / 48.0);

  auto index = source->movieIndex();
  ASSERT_NE(index, nullptr);
  std::vector<int> order;
  for (int n = 0; n < MovieFixtures::kFrames; ++n) order.push_back(n);
  // After a pass in order, jumps: backwards (33 → 7, 25 → 2), a single step (7 → 8) and forwards
  // (8 → 25).
  for (int n : {33, 7, 8, 25, 2}) order.push_back(n);
  // ProRes 4444 carries alpha and stays packed, so it never yields planar pictures.
  const bool planarFormat = GetParam().file != &MovieFixtures::prores4444;  // no alpha plane
  for (int n : order) {
    // The frame's own presentation time (variable frame rates too).
    const MediaTime t = index->timeFromTicks(index->samples[static_cast<size_t>(n)].pts);
    source->updateForTime(t);
    ASSERT_TRUE(testing::waitUntil([&] {
      auto frame = source->cache()->getSampleForTime(t);
      // Also requires the sample index to be n, so a neighbouring frame that happens to cover t
      // does not pass.
      return frame && frame->inRAM() && frame->sampleIndex() == static_cast<uint32_t>(n);
    }, 20s)) << n;
    auto picture = source->cache()->getSampleForTime(t)->cvpb();
    ASSERT_NE(picture, nullptr);
    // Planar pictures appear only when GPU conversion is on and the format has planes to convert.
    EXPECT_EQ(picture->planar() != nullptr, GetParam().gpu && planarFormat) << n;
    ASSERT_TRUE(source->bindTextureForTime(t, GL_TEXTURE0)) << n;
    EXPECT_EQ(frontFrame(*source), n);
  }
  // Every bind found its own frame, so the kBound count equals the number of binds.
  EXPECT_EQ(source->bindStatusCount(BindStatus::kBound), order.size());
  EXPECT_EQ(source->getBindStats(), static_cast<int32_t>(BindStatus::kBound));
}

TEST_P(MoviePlayback, StartsWithTheCollectionAtTheSeekTime) {
  // Starts at frame 20 instead of 0.
  auto source = make(frameTime(20));
  auto collection = source->cache()->startCollection();
  const uint32_t first = source->cache()->getSampleForTime(frameTime(20))->sampleIndex();
  EXPECT_GE(first, 20u);  // 20 at 25 frames per second, later in the faster variable-rate file
  for (uint32_t i = 0; i < 3; ++i) {
    // The three collected frames are consecutive samples starting at the seek frame.
    EXPECT_EQ(collection[i]->sampleIndex(), first + i);
    EXPECT_TRUE(collection[i]->inRAM());
  }
  // The first picture comes from the start collection, before any playhead decode.
  ASSERT_TRUE(source->bindTextureForTime(collection[1]->PTS(), GL_TEXTURE0));
  // Bound without any updateForTime, so the picture can only come from the start collection.
  EXPECT_EQ(frontFrame(*source), static_cast<int>(first + 1));
}

INSTANTIATE_TEST_SUITE_P(Sources, MoviePlayback, ::testing::ValuesIn(kPlayCases),
                         [](const auto& info) { return std::string(info.param.name); });

class MovieSource : public testing::GLTest {};

TEST_F(MovieSource, BindOutcomesAreCounted) {
  auto source = makeSource<TextureSourceVT>(movieFixtures().prores422(), true, frameTime(30));
  // Only frame 10 in memory (the loop marker) besides the start collection 30..32.
  ASSERT_TRUE(source->cacheFrameTypeSync(CacheFrameType::kLoopStart, frameTime(10), 1));

  // Time 9 has no frame in memory; frame 10 is used as the next frame.
  EXPECT_TRUE(source->bindTextureForTime(frameTime(9), GL_TEXTURE0));  // next frame
  EXPECT_EQ(frontFrame(*source), 10);
  EXPECT_TRUE(source->bindTextureForTime(frameTime(11), GL_TEXTURE0));  // previous frame
  EXPECT_EQ(frontFrame(*source), 10);
  EXPECT_TRUE(source->bindTextureForTime(frameTime(20), GL_TEXTURE0));  // nothing near: keeps its picture
  EXPECT_EQ(frontFrame(*source), 10);
  EXPECT_EQ(source->bindStatusCount(BindStatus::kNextUsed), 1u);
  EXPECT_EQ(source->bindStatusCount(BindStatus::kPreviousUsed), 1u);
  EXPECT_EQ(source->bindStatusCount(BindStatus::kNotInRAM), 1u);
  EXPECT_EQ(source->uploadCount(), 1u);  // frame 10 once
  // A unit past the fixed-function ones takes the texture without enable or environment state
  // (which GL would refuse there; the fixture checks that no GL error was raised).
  EXPECT_TRUE(source->bindTextureForTime(frameTime(10), GL_TEXTURE12));
  // Reads unit 12's rectangle binding directly and then clears it.
  GLint onUnit12 = 0;
  glActiveTexture(GL_TEXTURE12);
  glGetIntegerv(GL_TEXTURE_BINDING_RECTANGLE, &onUnit12);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(static_cast<GLuint>(onUnit12), source->textureSlot(source->frontBuffer()).name.name());
  // The earlier binds on unit 0 left a rectangle texture bound and enabled there.
  glDisable(GL_TEXTURE_RECTANGLE);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);

  // A frame marked in memory that holds no picture: nothing can be uploaded.
  auto fresh = makeSource<TextureSourceVT>(movieFixtures().prores422(), false, frameTime(30));
  // Marks sample 5 as in memory without storing any picture for it.
  fresh->cache()->samples()[5]->setInRAM(true);
  EXPECT_FALSE(fresh->bindTextureForTime(frameTime(5), GL_TEXTURE3));
  EXPECT_EQ(fresh->bindStatusCount(BindStatus::kInRAMNotBound), 1u);
  GLint bound = -1;
  // The 2D binding of whichever unit is active after the failed bind must be empty.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(bound, 0);
  // Restores unit 0 for the fixture's end checks.
  glActiveTexture(GL_TEXTURE0);
}

TEST_F(MovieSource, DecodesAheadOfAForwardPlayhead) {
  auto source = makeSource<TextureSourceAVF>(movieFixtures().h264(), true);
  auto cache = source->cache();
  // The sample indices the source currently holds ahead of its playhead.
  auto held = [&] {
    std::vector<uint32_t> out;
    for (const auto& f : source->lookAheadFrames()) out.push_back(f->sampleIndex());
    return out;
  };
  // The kLookAheadFrames frames after the playhead's.
  auto after = [](uint32_t playhead) {
    std::vector<uint32_t> out;
    for (uint32_t i = 1; i <= TextureSourceMovie::kLookAheadFrames; ++i) out.push_back(playhead + i);
    return out;
  };
  // The last sample of the window once the playhead is at 12: 12 + kLookAheadFrames.
  const uint32_t last = 12 + TextureSourceMovie::kLookAheadFrames;
  for (int n : {10, 11}) {
    source->updateForTime(frameTime(n));
    // Draining after each update ensures the decodes for that playhead have finished.
    source->texGenQueue()->drain();
  }
  // With the playhead at 11, the window is 12 … 11 + kLookAheadFrames.
  EXPECT_EQ(held(), after(11));
  // 11 + kLookAheadFrames is the last frame of that window and is in memory.
  EXPECT_TRUE(cache->samples()[last - 1]->inRAM());
  // Frame 12 is held once, by the look-ahead.
  EXPECT_EQ(cache->samples()[12]->cpuDataClientCount(), 1);
  // Reaching a held frame moves the window on without decoding it again.
  source->updateForTime(frameTime(12));
  source->texGenQueue()->drain();
  EXPECT_EQ(held(), after(12));
  EXPECT_EQ(cache->samples()[12]->cpuDataClientCount(), 1);  // now the playhead's
  // The same frame again keeps them; a step back lets them go.
  source->updateForTime(frameTime(12));
  source->texGenQueue()->drain();
  EXPECT_EQ(held(), after(12));
  // Stepping back to 4 empties the window, and its last frame loses its only holder (735).
  source->updateForTime(frameTime(4));
  source->texGenQueue()->drain();
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(cache->samples()[last]->cpuDataClientCount(), 0);
  // With no holder left, freeing unused data drops the frame from memory.
  source->freeUnusedData();
  EXPECT_FALSE(cache->samples()[last]->inRAM());
}

TEST_F(MovieSource, SlotsAlternateAndUploadOnlyNewFrames) {
  auto source = makeSource<TextureSourceAVF>(movieFixtures().h264(), true);
  ASSERT_TRUE(source->bindTextureForTime(frameTime(0), GL_TEXTURE0));
  ASSERT_TRUE(source->bindTextureForTime(frameTime(0), GL_TEXTURE0));
  // The front slot already shows frame 0, so nothing is uploaded again.
  EXPECT_EQ(source->uploadCount(), 1u);  // the second bind finds the frame shown already
  ASSERT_TRUE(source->bindTextureForTime(frameTime(1), GL_TEXTURE0));
  EXPECT_EQ(source->uploadCount(), 2u);
  const auto& front = source->textureSlot(source->frontBuffer());
  const auto& back = source->textureSlot(source->backBuffer());
  // Only the front slot is expected to be valid, although both slots have texture names.
  EXPECT_TRUE(front.valid);
  EXPECT_FALSE(back.valid);
  ASSERT_TRUE(front.name);
  ASSERT_TRUE(back.name);
  // Both names are kept so that their deletion can be checked after deleteTexture.
  const GLuint names[] = {front.name.name(), back.name.name()};
  EXPECT_EQ(front.PTS, frameTime(1));
  source->deleteTexture();
  // deleteTexture deletes the textures of both slots.
  for (GLuint name : names) EXPECT_FALSE(glIsTexture(name));
  // The next bind makes new textures and uploads again.
  EXPECT_TRUE(source->bindTextureForTime(frameTime(1), GL_TEXTURE0));
  // New textures are made and frame 1 is uploaded a third time.
  EXPECT_EQ(source->uploadCount(), 3u);
}

TEST_F(MovieSource, DrawsThroughTheFixedFunctionPipeline) {
  auto source = makeSource<TextureSourceVT>(movieFixtures().prores422(), true, frameTime(12));
  GLTexture target = GLTexture::generate();
  glBindTexture(GL_TEXTURE_2D, target.name());
  // A 16 x 16 RGBA8 colour target, attached to a framebuffer at 770.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  GLFramebuffer framebuffer = GLFramebuffer::generate();
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer.name());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.name(), 0);
  glViewport(0, 0, 16, 16);
  // Identity projection and modelview matrices for the full-screen quad drawn below.
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();

  ASSERT_TRUE(source->bindTextureForTime(frameTime(13), GL_TEXTURE0));
  testing::drawFullScreenQuad(64, 48);  // rectangle textures take pixel coordinates
  glDisable(GL_TEXTURE_RECTANGLE);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  // The centre of the 16 x 16 target.
  auto pixel = testing::readPixel(framebuffer.name(), 8, 8);
  EXPECT_EQ(testing::frameNumberFromPixel(pixel[0], pixel[1], pixel[2]), 13);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

TEST_F(MovieSource, CpuPathTakesItsWidthFromTheRowLength) {
  auto source = makeSource<TextureSourceVT>(movieFixtures().prores422(), false, frameTime(0));
  // A picture whose rows hold 16 pixels more than the picture needs.
  auto padded = Picture::allocate(64, 48, kPixelFormatBGRA, 80 * 4);
  std::fill(padded->data(), padded->data() + padded->dataSize(), 0x80);
  auto frame = source->cache()->samples()[5];
  // Stored in sample 5 directly, so the bind uploads this picture rather than a decoded one.
  frame->storeDecoded(padded);
  ASSERT_TRUE(source->bindTextureForTime(frameTime(5), GL_TEXTURE0));
  // The CPU path takes its width from the row length, 320 / 4 = 80, not from the 64-pixel picture
  // width.
  EXPECT_EQ(source->textureSize(), (SizeD{80, 48}));
  GLint width = 0;
  glBindTexture(GL_TEXTURE_RECTANGLE, source->textureSlot(source->frontBuffer()).name.name());
  glGetTexLevelParameteriv(GL_TEXTURE_RECTANGLE, 0, GL_TEXTURE_WIDTH, &width);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  EXPECT_EQ(width, 80);
}

TEST_F(MovieSource, EachSourceKeepsItsOwnUploadPath) {
  // Both sources are made while CPU conversion is set, so their pictures are packed and only the
  // upload path differs.
  ConvertOnGPU packed(false);
  auto cpu = makeSource<TextureSourceAVF>(movieFixtures().h264(), false);
  auto accelerated = makeSource<TextureSourceAVF>(movieFixtures().h264(), true);
  ASSERT_TRUE(cpu->bindTextureForTime(frameTime(1), GL_TEXTURE0));
  ASSERT_TRUE(accelerated->bindTextureForTime(frameTime(1), GL_TEXTURE0));
  // Only the accelerated source's slot uses a pixel buffer.
  EXPECT_FALSE(cpu->textureSlot(cpu->frontBuffer()).pixelBuffer);
  EXPECT_TRUE(accelerated->textureSlot(accelerated->frontBuffer()).pixelBuffer);
  EXPECT_EQ(frontFrame(*cpu), 1);
  EXPECT_EQ(frontFrame(*accelerated), 1);
}

TEST_F(MovieSource, ConvertsOnTheGPUUnlessTheRendererIsSoftware) {
  const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // llvmpipe and softpipe are Mesa's software renderers; with kByRenderer a software renderer is
  // expected to get packed pictures.
  const bool software = renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos;
  struct Case {
    TextureSourceMovie::Conversion conversion;
    bool planar;
  };
  for (const Case& c : {Case{TextureSourceMovie::Conversion::kByRenderer, !software},
                        Case{TextureSourceMovie::Conversion::kGPU, true}, Case{TextureSourceMovie::Conversion::kCPU, false}}) {
    const auto before = TextureSourceMovie::conversion();
    // Set only for the construction and restored right after; the source keeps its choice (checked
    // at 827).
    TextureSourceMovie::setConversion(c.conversion);
    auto source = makeSource<TextureSourceAVF>(movieFixtures().h264(), true);
    TextureSourceMovie::setConversion(before);
    EXPECT_EQ(source->planarPictures(), c.planar) << static_cast<int>(c.conversion);
    // The first picture of the start collection shows the source's choice.
    auto picture = source->cache()->startCollection()[0]->cvpb();
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->planar() != nullptr, c.planar) << static_cast<int>(c.conversion);
    ASSERT_TRUE(source->bindTextureForTime(frameTime(0), GL_TEXTURE0));
    EXPECT_EQ(frontFrame(*source), 0);
  }
}

// The texture a source shows, as RGBA rows.
std::vector<uint8_t> frontPixels(const TextureSourceMovie& source) {
  const auto& slot = source.textureSlot(source.frontBuffer());
  // The full slot size, which can include any row padding the slot carries.
  std::vector<uint8_t> pixels(static_cast<size_t>(slot.width) * static_cast<size_t>(slot.height) * 4);
  glBindTexture(GL_TEXTURE_RECTANGLE, slot.name.name());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  return pixels;
}

TEST_F(MovieSource, GPUConversionShowsThePictureOfTheCPUConversion) {
  struct Case {
    const char* name;
    const std::filesystem::path& (MovieFixtures::*file)() const;
    bool generalPlayer;
  };
  for (const Case& c : {Case{"h264", &MovieFixtures::h264, true}, Case{"prores422", &MovieFixtures::prores422, false}}) {
    SCOPED_TRACE(c.name);
    std::array<std::vector<uint8_t>, 2> shown;
    // The same movie and frame are shown once with CPU conversion and once with GPU conversion.
    for (bool gpu : {false, true}) {
      ConvertOnGPU onGPU(gpu);
      const auto& path = (movieFixtures().*(c.file))();
      std::unique_ptr<TextureSourceMovie> source;
      if (c.generalPlayer)
        source = makeSource<TextureSourceAVF>(path, true, frameTime(5));
      else
        source = makeSource<TextureSourceVT>(path, true, frameTime(5));
      ASSERT_TRUE(source->bindTextureForTime(frameTime(5), GL_TEXTURE0));
      EXPECT_EQ(source->textureSize(), (SizeD{MovieFixtures::kWidth, MovieFixtures::kHeight}));
      shown[gpu ? 1 : 0] = frontPixels(*source);
    }
    ASSERT_EQ(shown[0].size(), shown[1].size());
    int worst = 0;
    // uint8_t values promote to int before the subtraction, so negative differences are kept and
    // std::abs handles them; alpha is compared too.
    for (size_t i = 0; i < shown[0].size(); ++i) worst = std::max(worst, std::abs(shown[0][i] - shown[1][i]));
    // As in YuvToRgbaPassTest: swscale's paths sit a few levels off the equations.
    EXPECT_LE(worst, 5);
  }
}

TEST_F(MovieSource, AcceleratedUploadsReadPicturesInPlaceAndHoldThem) {
  // Pinned memory is what lets a pixel buffer read the picture in place.
  if (!epoxy_has_gl_extension("GL_AMD_pinned_memory")) GTEST_SKIP() << "the driver has no GL_AMD_pinned_memory";
  // Packed pictures, which this upload path takes.
  ConvertOnGPU packed(false);
  auto source = makeSource<TextureSourceAVF>(movieFixtures().h264(), true);
  std::vector<std::shared_ptr<const Picture>> shown;
  for (int n = 1; n <= 4; ++n) {
    source->updateForTime(frameTime(n));
    ASSERT_TRUE(waitForFrame(*source, n)) << n;
    ASSERT_TRUE(source->bindTextureForTime(frameTime(n), GL_TEXTURE0)) << n;
    const auto& front = source->textureSlot(source->frontBuffer());
    auto picture = source->cache()->getSampleForTime(frameTime(n))->cvpb();
    // The slot's buffer reads the cached picture itself, with no storage of its own.
    EXPECT_EQ(front.pinnedPicture, picture) << n;
    // No storage of its own: the slot's buffer uses the cached picture's memory.
    EXPECT_EQ(front.pixelBufferBytes, 0u) << n;
    EXPECT_EQ(frontFrame(*source), n);
    // Keeps the test's own references, so the identity checks after freeing the cache's memory
    // compare against the right pictures.
    shown.push_back(std::move(picture));
  }
  // Each slot holds the last picture it read, also after the cache has let go of every frame.
  source->freeCPUResources();
  // The slots alternate: the front holds frame 4's picture and the back frame 3's.
  EXPECT_EQ(source->textureSlot(source->frontBuffer()).pinnedPicture, shown[3]);
  EXPECT_EQ(source->textureSlot(source->backBuffer()).pinnedPicture, shown[2]);
  // The test's references are dropped; the texture still shows frame 4.
  shown.clear();
  EXPECT_EQ(frontFrame(*source), 4);
  source->deleteTexture();
  // Deleting the textures also releases the pictures held by both slots.
  EXPECT_EQ(source->textureSlot(0).pinnedPicture, nullptr);
  EXPECT_EQ(source->textureSlot(1).pinnedPicture, nullptr);
}

// Load-to-memory notices of one source.
template <class Notice>
class Notices {
 public:
  // With a source, only that source's notices (load-to-memory notices name their source).
  explicit Notices(const void* source = nullptr) {
    // A nullptr source keeps every notice; otherwise only notices naming that source are kept.
    token_ = NotificationCenter::shared().addObserver<Notice>([this, source](const Notice& notice) {
      // Only load-to-memory notices name a source, so the filter is compiled only for that notice
      // type.
      if constexpr (std::is_same_v<Notice, LoadramNotice>) {
        if (source && notice.object != source) return;
      }
      // Notices can be posted from other queues, so every access to all_ goes through mutex_.
      std::lock_guard lock(mutex_);
      all_.push_back(notice);
    });
  }
  // Unregistering in the destructor means the callback, which captures this, is not called after
  // the object is gone.
  ~Notices() { NotificationCenter::shared().removeObserver(token_); }
  size_t count() {
    std::lock_guard lock(mutex_);
    return all_.size();
  }
  Notice last() {
    std::lock_guard lock(mutex_);
    return all_.back();
  }
  std::vector<Notice> all() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock.
    return all_;
  }

 private:
  int token_;
  std::mutex mutex_;
  std::vector<Notice> all_;
};

TEST_F(MovieSource, AVFLoadsTheWholeFileIntoMemory) {
  testing::TempDir dir;
  // Works on a copy so that the file can be deleted at 958 without touching the fixture.
  auto copy = dir / "clip.mp4";
  std::filesystem::copy_file(movieFixtures().h264(), copy);
  const uint64_t fileBytes = std::filesystem::file_size(copy);
  auto source = makeSource<TextureSourceAVF>(copy, true);
  Notices<LoadramNotice> notices(source.get());

  // Although only frames 3 to 4 are asked for, the whole file is loaded: the notice covers
  // negative to positive infinity and reports the file's full size.
  ASSERT_TRUE(source->cacheTimeRangeStartingAt(frameTime(3), frameTime(4)));
  ASSERT_TRUE(testing::waitUntil([&] { return notices.count() == 1; }));
  auto loaded = notices.last();
  EXPECT_TRUE(loaded.success());
  EXPECT_TRUE(loaded.start.flags & MediaTime::kNegativeInfinity);
  EXPECT_TRUE(loaded.end.flags & MediaTime::kPositiveInfinity);
  EXPECT_EQ(loaded.sizeBytes, fileBytes);
  EXPECT_EQ(loaded.id, source->loadramID());
  EXPECT_EQ(static_cast<int32_t>(loaded.subType), 6);
  EXPECT_TRUE(source->inRam());

  // From now on the decoders read from memory only.
  std::filesystem::remove(copy);
  // Includes a jump backwards, from 30 to 12.
  for (int n : {30, 12, 13}) {
    source->updateForTime(frameTime(n));
    ASSERT_TRUE(waitForFrame(*source, n)) << n;
    ASSERT_TRUE(source->bindTextureForTime(frameTime(n), GL_TEXTURE0));
    EXPECT_EQ(frontFrame(*source), n);
  }

  // Invalid start and end times unload what was loaded.
  ASSERT_TRUE(source->cacheTimeRangeStartingAt(MediaTime::invalid(), MediaTime::invalid()));
  // The second notice is the unload's.
  ASSERT_TRUE(testing::waitUntil([&] { return notices.count() == 2; }));
  auto unloaded = notices.last();
  EXPECT_TRUE(unloaded.success());
  EXPECT_TRUE((unloaded.kind == LoadramNotice::Kind::kUnloaded));
  EXPECT_EQ(unloaded.id, source->loadramID());
  EXPECT_FALSE(source->inRam());
}

TEST_F(MovieSource, LoadToMemoryOverTheLimitFails) {
  auto general = makeSource<TextureSourceAVF>(movieFixtures().h264(), true);
  auto intraOnly = makeSource<TextureSourceVT>(movieFixtures().prores422(), true);
  // Both sources are driven through their common base class.
  for (TextureSourcePlayers* source : {static_cast<TextureSourcePlayers*>(general.get()), static_cast<TextureSourcePlayers*>(intraOnly.get())}) {
    Notices<LoadramNotice> notices(source);
    // 1000 bytes is far below either movie's data (ten VT frames take 122880 bytes, per 995).
    source->setLoadramLimitBytes(1000);
    // The synchronous call has posted its notice by the time it returns, so the count is checked
    // without waiting.
    EXPECT_FALSE(source->cacheTimeRangeSyncStartingAt(frameTime(0), frameTime(30)));
    ASSERT_EQ(notices.count(), 1u);
    EXPECT_FALSE(notices.last().success());
    EXPECT_TRUE((notices.last().kind == LoadramNotice::Kind::kFileError));
  }
  EXPECT_FALSE(general->inRam());
}

TEST_F(MovieSource, VTLoadsARangeOfDecodedFrames) {
  auto source = makeSource<TextureSourceVT>(movieFixtures().prores422(), true, frameTime(30));
  Notices<LoadramNotice> notices(source.get());
  // Frames 5 to 14 inclusive, ten frames.
  ASSERT_TRUE(source->cacheTimeRangeSyncStartingAt(frameTime(5), frameTime(14)));
  auto loaded = notices.last();
  EXPECT_EQ(loaded.start, source->cache()->samples()[5]->PTS());
  // Decoded frames: 10 * 64 * 48 * 4 = 122880 bytes.
  EXPECT_EQ(loaded.sizeBytes, 10u * 64 * 48 * 4);
  EXPECT_EQ(static_cast<int32_t>(loaded.subType), 8);
  for (int n = 5; n <= 14; ++n) {
    ASSERT_TRUE(source->bindTextureForTime(frameTime(n), GL_TEXTURE0));
    EXPECT_EQ(frontFrame(*source), n);
  }
  // The look-ahead frames of the playhead at 30 are far from 8, so once the pins go nothing holds
  // it.
  source->cancelLoadram();  // the scene data's removal: the fill's pins go
  source->preloadQueue()->drain();
  source->freeUnusedData();
  EXPECT_FALSE(source->cache()->samples()[8]->inRAM());
}

TEST_F(MovieSource, MissingFileMakesAnEmptyReadySource) {
  testing::LogCapture log;
  // Registered before the source is made, so its first reports are collected.
  Notices<ResourceTrackerNotice> allocations;
  auto source = makeSource<TextureSourceVT>(movieFixtures().missing(), true);
  EXPECT_TRUE(log.contains("invalid cache"));
  EXPECT_EQ(source->imageSize(), (SizeD{0, 0}));
  EXPECT_EQ(source->cache(), nullptr);
  EXPECT_FALSE(source->bindTextureForTime(frameTime(3), GL_TEXTURE0));
  // A source without a cache counts the failed bind as kNotInRAM.
  EXPECT_EQ(source->bindStatusCount(BindStatus::kNotInRAM), 1u);
  source->updateForTime(frameTime(3));
  source->texGenQueue()->drain();
  bool zeroAllocation = false;
  // Among this source's notices that are not its deallocation, the last one decides; it must
  // report 0 GPU bytes.
  for (const auto& info : allocations.all())
    if (info.id == source->guid() &&
        !info.objectDeallocated)
      zeroAllocation = info.gpuAllocBytes.value() == 0;
  EXPECT_TRUE(zeroAllocation);
  // A negative track index: no file is opened at all.
  auto noTrack = std::make_unique<TextureSourceAVF>(movieFixtures().h264(), -1, nullptr, MediaTime::zero(), true);
  EXPECT_TRUE(testing::waitUntil([&] { return noTrack->isReadyToDraw(); }));
  EXPECT_EQ(noTrack->cache(), nullptr);
}

TEST_F(MovieSource, ReportsItsGPUMemoryAndItsEnd) {
  Notices<ResourceTrackerNotice> notices;
  std::string guid;
  {
    auto source = makeSource<TextureSourceVT>(movieFixtures().prores4444(), true);
    guid = source->guid();
    // Only this VT source is alive here, so the live count is exactly 1.
    EXPECT_EQ(TextureSourceVT::liveCount(), 1);
  }
  EXPECT_EQ(TextureSourceVT::liveCount(), 0);
  std::vector<ResourceTrackerNotice> mine;
  for (const auto& info : notices.all())
    if (info.id == guid) mine.push_back(info);
  // Exactly two reports for this guid: the allocation and the deallocation.
  ASSERT_EQ(mine.size(), 2u);
  // 64 * 48 * 8 = 24576 bytes.
  EXPECT_EQ(mine[0].gpuAllocBytes.value(), 64u * 48 * 8);
  EXPECT_EQ(static_cast<int32_t>(mine[0].subType), 8);
  EXPECT_TRUE(mine[1].objectDeallocated);
}

// The render queue (this thread) binds and releases while the generator queue decodes the
// playhead and the preload queue pins and loads: every hand-over is checked by the sanitizers.
TEST_F(MovieSource, PlaysWhileOtherQueuesPinAndLoad) {
  // Runs once with the general player and once with the intra-only player.
  for (bool generalPlayer : {true, false}) {
    std::unique_ptr<TextureSourceMovie> source;
    if (generalPlayer)
      source = makeSource<TextureSourceAVF>(movieFixtures().h264(), true);
    else
      source = makeSource<TextureSourceVT>(movieFixtures().prores422(), false);
    for (int frame = 0; frame < 120; ++frame) {
      // The playhead wraps around the fixture's frames, so it also jumps back to frame 0.
      const int n = frame % MovieFixtures::kFrames;
      source->updateForTime(frameTime(n));
      // Preroll 17 frames ahead and loop start 5 ahead of the playhead, wrapped modulo 40, issued
      // at different intervals so the requests overlap.
      if (frame % 10 == 0) source->cacheFrameType(CacheFrameType::kPrerollCollection, frameTime((n + 17) % 40));
      if (frame % 13 == 0) source->cacheFrameType(CacheFrameType::kLoopStart, frameTime((n + 5) % 40));
      if (frame % 30 == 0) source->cacheTimeRangeStartingAt(frameTime(n), frameTime(n + 5));
      if (frame % 45 == 0) source->cancelLoadram();
      // However fast updates come, the generator queue never holds more than one pending task.
      EXPECT_LE(source->texGenQueue()->pending(), 1u);
      // The bind's result is ignored; the loop checks the hand-overs between queues, not which
      // frame shows.
      source->bindTextureForTime(frameTime(n), GL_TEXTURE0);
      source->freeUnusedData();
      // A 1 ms pause each frame lets the other queues run between render-thread steps.
      std::this_thread::sleep_for(1ms);
    }
    // Both queues are drained before freeing the CPU resources and destroying the source.
    source->preloadQueue()->drain();
    source->texGenQueue()->drain();
    source->freeCPUResources();
  }
}

}  // namespace
}  // namespace tolvane
