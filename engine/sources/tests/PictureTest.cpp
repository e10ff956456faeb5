// Pictures: page-aligned pixel memory, and the pool that recycles it.

#include "engine/sources/Picture.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace tolvane {
namespace {

bool pageAligned(const Picture& picture) {
  return reinterpret_cast<uintptr_t>(picture.data()) % Picture::kPageBytes == 0;
}

TEST(Picture, PixelsStartOnAPageWithOrWithoutAPool) {
  PicturePool pool;
  // Below and above 2 MiB, where the memory comes from the system in huge-page blocks.
  for (auto [width, height] :
       {std::pair{1, 1}, std::pair{64, 48}, std::pair{720, 720}, std::pair{724, 724}, std::pair{1920, 1080},
        std::pair{3840, 2160}}) {
    auto plain = Picture::allocate(width, height, kPixelFormatRGBA);
    auto pooled = Picture::allocate(pool, width, height, kPixelFormatRGBA);
    ASSERT_TRUE(plain && pooled);
    EXPECT_TRUE(pageAligned(*plain)) << width;
    EXPECT_TRUE(pageAligned(*pooled)) << width;
    EXPECT_EQ(pooled->bytesPerRow(), static_cast<size_t>(width) * 4);
    std::memset(pooled->data(), 0xab, pooled->dataSize());  // the whole picture is writable
    std::memset(plain->data(), 0xcd, plain->dataSize());
  }
  EXPECT_EQ(Picture::allocate(pool, 0, 10, kPixelFormatRGBA), nullptr);
}

TEST(PicturePool, ReusesReleasedMemoryUpToItsBound) {
  // Small pictures, and 1080p ones (memory of their own from the system); each pool changes size
  // once, to the other kind.
  for (auto [size, other] : {std::pair{std::pair{64, 48}, std::pair{1920, 1080}},
                             std::pair{std::pair{1920, 1080}, std::pair{32, 16}}}) {
    SCOPED_TRACE(size.first);
    PicturePool pool(2);
    auto make = [&](std::pair<int, int> s) { return Picture::allocate(pool, s.first, s.second, kPixelFormatBGRA); };
    auto a = make(size);
    auto b = make(size);
    auto c = make(size);
    const uint8_t* memoryOfA = a->data();
    a.reset();
    EXPECT_EQ(pool.idleCount(), 1u);
    auto d = make(size);
    EXPECT_EQ(d->data(), memoryOfA);
    EXPECT_EQ(pool.idleCount(), 0u);
    b.reset();
    c.reset();
    d.reset();
    EXPECT_EQ(pool.idleCount(), 2u);  // the third one was freed
    // Another size frees what waits and starts over.
    auto e = make(other);
    EXPECT_EQ(pool.idleCount(), 0u);
    std::memset(e->data(), 0, e->dataSize());
    e.reset();
    EXPECT_EQ(pool.idleCount(), 1u);
  }
}

// What the kernel says of the mapping that holds the address, from /proc/self/smaps: the value of
// the field ("THPeligible"), or -1 when not found.
long smapsField(const void* address, const std::string& field) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = at >= from && at < to;
      continue;
    }
    if (inside && line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

TEST(Picture, LargePicturesMayUseHugePages) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(mode, modes);
  if (modes.empty() || modes.find("[never]") != std::string::npos)
    GTEST_SKIP() << "transparent huge pages are off here";
  PicturePool pool;
  auto plain = Picture::allocate(1920, 1080, kPixelFormatRGBA);
  auto pooled = Picture::allocate(pool, 1920, 1080, kPixelFormatRGBA);
  ASSERT_TRUE(plain && pooled);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(plain->data()) % (2 << 20), 0u);
  EXPECT_EQ(smapsField(plain->data(), "THPeligible"), 1);
  EXPECT_EQ(smapsField(pooled->data(), "THPeligible"), 1);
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
