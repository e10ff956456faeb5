// A clip starts without a held frame: after a source is made at the clip's start (which pins the
// start collection), the playhead decoder has already decoded the frames after the collection,
// and a playback driven frame by frame binds every frame when it is due. Frames are driven
// directly: between two frames the test waits for the decoder to move its look-ahead on (the
// frame period a real-time playback gives it), never for a stretch of wall time.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/sources/TextureSourceAVF.h"
#include "engine/sources/TextureSourceHAP.h"
#include "engine/sources/TextureSourceVT.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 40;
constexpr int kPlayed = 30;

enum class Player { kAVF, kVT, kHap };

struct StartCase {
  const char* name;
  const char* encoder;  // ffmpeg output options
  Player player;
  int rate;
  bool accelerated;
};

const char* const kH264 =
    "-c:v libx264 -preset veryfast -crf 10 -pix_fmt yuv420p -x264-params bframes=3:b-adapt=0:keyint=12:min-keyint=12:scenecut=0";
const char* const kProRes = "-c:v prores_ks -profile:v 2";
const char* const kHap = "-c:v hap -format hap";

const StartCase kStartCases[] = {
    {"h264_30fps_accelerated", kH264, Player::kAVF, 30, true},
    {"h264_60fps_cpu", kH264, Player::kAVF, 60, false},
    {"prores422_30fps", kProRes, Player::kVT, 30, true},
    {"prores422_60fps", kProRes, Player::kVT, 60, false},
    {"hap_30fps", kHap, Player::kHap, 30, true},
    {"hap_60fps", kHap, Player::kHap, 60, true},
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// The case's movie, made once per process.
const std::filesystem::path& movieFor(const StartCase& c) {
  static std::map<std::string, std::filesystem::path> made;
  if (auto it = made.find(c.name); it != made.end()) return it->second;
  const auto path = testing::movieFixtures().folder() / (std::string("start_") + c.name + ".mov");
  EXPECT_TRUE(testing::runFFmpeg(testing::colourFramesSource(kWidth, kHeight, c.rate) + " -frames:v " +
                                 std::to_string(kFrames) + " " + c.encoder + " '" + path.string() + "'"))
      << c.name;
  return made.emplace(c.name, path).first->second;
}

std::unique_ptr<TextureSourcePlayers> makeSource(const StartCase& c) {
  const auto& path = movieFor(c);
  const MediaTime start = MediaTime::zero();
  switch (c.player) {
    case Player::kAVF:
      return std::make_unique<TextureSourceAVF>(path, 0, nullptr, start, c.accelerated);
    case Player::kVT:
      return std::make_unique<TextureSourceVT>(path, 0, nullptr, start, c.accelerated);
    case Player::kHap:
      return std::make_unique<TextureSourceHAP>(path, 0, nullptr, start, true);
  }
  return nullptr;
}

std::vector<uint32_t> heldAhead(const TextureSourcePlayers& source) {
  std::vector<uint32_t> out;
  for (const CachedFrame& f : source.lookAheadFrames()) out.push_back(f->sampleIndex());
  return out;
}

// The frames the look-ahead holds while the playhead stands on frame n, each in memory.
std::vector<uint32_t> windowAfter(uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t i = n + 1; i <= n + TextureSourcePlayers::kLookAheadFrames && i < kFrames; ++i) out.push_back(i);
  return out;
}

class ClipStart : public testing::GLTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ClipStart, EveryFrameIsShownWhenDueFromTheFirstOn) {
  auto source = makeSource(GetParam());
  // The movie players load on their preload queue (the Hap source before its constructor returns;
  // it becomes ready to draw with its first playhead frame).
  const bool hap = GetParam().player == Player::kHap;
  ASSERT_TRUE(testing::waitUntil([&] { return source->cache() && (hap || source->isReadyToDraw()); }, 30s));
  ASSERT_EQ(source->cache()->sampleCount(), static_cast<size_t>(kFrames));
  auto cache = source->cache();
  // Before the clip starts, the frames after the start collection are decoded too: the playhead
  // decoder does not start cold when the first frames are due.
  ASSERT_TRUE(testing::waitUntil([&] { return heldAhead(*source) == windowAfter(0); }, 30s))
      << "the playhead decoder was not warmed at the clip's start";
  for (uint32_t i : windowAfter(0)) EXPECT_TRUE(cache->samples()[i]->inRAM()) << i;

  int heldFrames = 0;
  for (uint32_t n = 0; n < kPlayed; ++n) {
    const MediaTime due = cache->samples()[n]->PTS();
    source->updateForTime(due);
    source->bindTextureForTime(due, GL_TEXTURE0);
    if (!(source->shownTime() == due)) ++heldFrames;
    // The decoder's frame period: its look-ahead moves on to the frames after this one.
    ASSERT_TRUE(testing::waitUntil([&] { return heldAhead(*source) == windowAfter(n); }, 30s)) << n;
  }
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_TEXTURE_RECTANGLE);
  EXPECT_EQ(heldFrames, 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, ClipStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane
