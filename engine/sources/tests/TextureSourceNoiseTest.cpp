// The moving-line test pattern: its columns at given times, what the render context reads back
// after a request, and the end of its thread with the source.

#include "engine/sources/TextureSourceNoise.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/platform/Clock.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::readTexture;

constexpr int kW = TextureSourceNoise::kWidth;
constexpr int kH = TextureSourceNoise::kHeight;

// The white columns of a picture, checked to be the same in every row and everything else
// transparent black.
std::vector<int> whiteColumns(const std::vector<uint8_t>& rgba) {
  std::vector<int> columns;
  const size_t rowBytes = static_cast<size_t>(kW) * 4;
  int otherRows = 0;
  for (int y = 1; y < kH; ++y) otherRows += std::memcmp(rgba.data(), rgba.data() + y * rowBytes, rowBytes) != 0;
  EXPECT_EQ(otherRows, 0) << "rows differ";
  for (int x = 0; x < kW; ++x) {
    const uint8_t* p = &rgba[static_cast<size_t>(x) * 4];
    const bool white = p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
    const bool clear = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    EXPECT_TRUE(white || clear) << "column " << x;
    if (white) columns.push_back(x);
  }
  return columns;
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int x = first; x <= last; ++x) out.push_back(x);
  return out;
}

TEST(TextureSourceNoisePictureTest, LineColumnsAtGivenTimes) {
  struct Case {
    double seconds;
    std::vector<int> columns;
  };
  const Case cases[] = {
      {0.0, range(0, 3)},          // 0 +- 3.2
      {0.5, range(157, 163)},      // 160 +- 3.2
      {0.25, range(77, 83)},       // 80 +- 3.2
      {0.01, range(0, 6)},         // 3.2 +- 3.2: column 0 and 6.4 -> 6
      {0.999, range(317, 319)},    // 319.68 - 3.2 = 316.48 -> 317; cut at the right edge
      {1.0, range(317, 319)},      // 320 - 3.2 = 316.8 -> 317
      {1.5, {}},                   // the line has left the picture
      {-0.5, {}},
  };
  std::vector<uint8_t> picture(static_cast<size_t>(kW) * kH * 4, 0x55);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    ASSERT_TRUE(TextureSourceNoise::drawPicture(c.seconds, picture.data(), clock::nowNs()));
    EXPECT_EQ(whiteColumns(picture), c.columns);
  }
}

TEST(TextureSourceNoisePictureTest, PictureOverItsBudgetIsDropped) {
  std::vector<uint8_t> picture(static_cast<size_t>(kW) * kH * 4);
  // A start far enough in the past that the budget is spent before the first row is done.
  EXPECT_FALSE(TextureSourceNoise::drawPicture(0.5, picture.data(), clock::nowNs() - 50'000'000));
}

class TextureSourceNoiseTest : public testing::GLTest {};

// Only guards against a hang: the tests wait for the source's pictures, however slow the machine.
constexpr std::chrono::seconds kHangGuard{120};

TEST_F(TextureSourceNoiseTest, StartsAsASquareRGBANoiseSourceAndDrawsTheRequestedTime) {
  // Every picture must arrive: none is dropped for being late on a loaded machine.
  auto noise = std::make_unique<TextureSourceNoise>(nullptr, TextureSourceNoise::kNoDrawBudget);
  EXPECT_EQ(noise->subType(), TextureSourceSubType::kNoise);
  EXPECT_EQ(noise->codecSubType(), kCodecRGBA);
  EXPECT_TRUE(noise->codecSupportsAlpha());
  EXPECT_DOUBLE_EQ(noise->aspect(), 1.0);
  EXPECT_FALSE(noise->updateForTime(MediaTime::fromSeconds(0.25)));

  // Reads what the render context sees after binding.
  auto columnsSeen = [&]() -> std::vector<int> {
    if (!noise->bindTextureForTime(MediaTime::zero(), GL_TEXTURE1)) return {-1};
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    return whiteColumns(readTexture(static_cast<GLuint>(bound), GL_RGBA, 4));
  };
  ASSERT_TRUE(noise->waitForPicture(MediaTime::fromSeconds(0.25), kHangGuard));
  EXPECT_TRUE(noise->isReadyToDraw());
  EXPECT_EQ(columnsSeen(), range(77, 83));

  noise->updateForTime(MediaTime::make(360, 600));  // 0.6 s: column 192
  ASSERT_TRUE(noise->waitForPicture(MediaTime::make(360, 600), kHangGuard));
  EXPECT_EQ(columnsSeen(), range(189, 195));
}

TEST_F(TextureSourceNoiseTest, ThreadEndsWithItsSource) {
  const int before = TextureSourceNoise::liveThreadCount();
  {
    TextureSourceNoise noise(nullptr, TextureSourceNoise::kNoDrawBudget);
    for (int i = 0; i < 50; ++i) noise.updateForTime(MediaTime::fromSeconds(i / 50.0));
    // The newest request is drawn last.
    EXPECT_TRUE(noise.waitForPicture(MediaTime::fromSeconds(49 / 50.0), kHangGuard));
    EXPECT_TRUE(noise.isReadyToDraw());
    EXPECT_EQ(TextureSourceNoise::liveThreadCount(), before + 1);
  }
  EXPECT_EQ(TextureSourceNoise::liveThreadCount(), before);
}

}  // namespace
}  // namespace tolvane
