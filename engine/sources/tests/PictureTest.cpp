// Pictures: page-aligned pixel memory, and the pool that recycles it.

#include "engine/sources/Picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace tolvane {
namespace {

bool pageAligned(const Picture& picture) {
  return reinterpret_cast<uintptr_t>(picture.data()) % Picture::kPageBytes == 0;
}

TEST(Picture, PixelsStartOnAPageWithOrWithoutAPool) {
  PicturePool pool;
  for (auto [width, height] : {std::pair{1, 1}, std::pair{64, 48}, std::pair{1920, 1080}}) {
    auto plain = Picture::allocate(width, height, kPixelFormatRGBA);
    auto pooled = Picture::allocate(pool, width, height, kPixelFormatRGBA);
    ASSERT_TRUE(plain && pooled);
    EXPECT_TRUE(pageAligned(*plain)) << width;
    EXPECT_TRUE(pageAligned(*pooled)) << width;
    EXPECT_EQ(pooled->bytesPerRow(), static_cast<size_t>(width) * 4);
    std::memset(pooled->data(), 0xab, pooled->dataSize());  // the whole picture is writable
  }
  EXPECT_EQ(Picture::allocate(pool, 0, 10, kPixelFormatRGBA), nullptr);
}

TEST(PicturePool, ReusesReleasedMemoryUpToItsBound) {
  PicturePool pool(2);
  auto a = Picture::allocate(pool, 64, 48, kPixelFormatBGRA);
  auto b = Picture::allocate(pool, 64, 48, kPixelFormatBGRA);
  auto c = Picture::allocate(pool, 64, 48, kPixelFormatBGRA);
  const uint8_t* memoryOfA = a->data();
  a.reset();
  EXPECT_EQ(pool.idleCount(), 1u);
  auto d = Picture::allocate(pool, 64, 48, kPixelFormatBGRA);
  EXPECT_EQ(d->data(), memoryOfA);
  EXPECT_EQ(pool.idleCount(), 0u);
  b.reset();
  c.reset();
  d.reset();
  EXPECT_EQ(pool.idleCount(), 2u);  // the third one was freed
  // Another size frees what waits and starts over.
  auto e = Picture::allocate(pool, 32, 16, kPixelFormatBGRA);
  EXPECT_EQ(pool.idleCount(), 0u);
  e.reset();
  EXPECT_EQ(pool.idleCount(), 1u);
}

TEST(PicturePool, PicturesOutliveThePoolAndComeBackFromOtherThreads) {
  std::shared_ptr<Picture> survivor;
  {
    PicturePool pool;
    survivor = Picture::allocate(pool, 64, 48, kPixelFormatBGRA);
    auto released = Picture::allocate(pool, 64, 48, kPixelFormatBGRA);
    std::thread([p = std::move(released)]() mutable { p.reset(); }).join();
    EXPECT_EQ(pool.idleCount(), 1u);
  }
  std::memset(survivor->data(), 0, survivor->dataSize());
  survivor.reset();  // goes back to the pool's state, which it kept alive, and is freed with it
}

}  // namespace
}  // namespace tolvane
