// The engine program with an effect on a playing clip, as the devices and a viewer meet it: the
// track device's and the master's "fx" messages go in through the pipes, and the master output,
// received by a PipeWire peer of the test's own (the picture the output window shows, top row
// first), changes with them, on the side of the picture a parameter names.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "engine/app/tests/EngineStage.h"
#include "engine/protocol/MessageWords.h"
#include "engine/sources/tests/MovieFixtures.h"

namespace tolvane {
namespace {

using testing::EngineStage;
using testing::Pixel;

bool near(int got, int want) { return std::abs(got - want) <= 12; }

// The grey clip's picture as it was before any effect.
bool unchanged(const EngineStage& stage, const SharedFrame& f) { return testing::near(testing::centre(f), stage.shown()); }
// Red gone, green and blue as before.
bool withoutRed(const EngineStage& stage, const SharedFrame& f) {
  const Pixel p = testing::centre(f);
  return p.r <= 8 && near(p.g, stage.shown().g) && near(p.b, stage.shown().b);
}

TEST(EngineEffects, FxMessagesSwitchAnEffectOnAPlayingClipInTheShownPicture) {
  EngineStage stage("FxMain");
  ASSERT_TRUE(stage.ready());

  // An RGB effect that empties red, its values taking effect at once (no smoothing), switched on.
  stage.sendTrack("fx update_chain FxRGB rgb1");
  stage.sendTrack("fx update_parameter rgb1 smoothing 0 0 0");
  stage.sendTrack("fx update_parameter rgb1 red -1 0 0");
  stage.sendTrack("fx update_parameter rgb1 state 1 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return withoutRed(stage, f); }, "without red"));

  // Switched off, the clip shows unchanged again.
  stage.sendTrack("fx update_parameter rgb1 state 0 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return unchanged(stage, f); }, "as before the effect"));
  stage.quit();
}

// An ISF shader file as a chain entry ("ISF:" and its percent-encoded path), with a value and
// its state sent like any effect's.
TEST(EngineEffects, AnIsfEntryChangesThePlayingClipInTheShownPicture) {
  EngineStage stage("IsfMain");
  ASSERT_TRUE(stage.ready());
  // Two passes, the first at half size; the picture keeps green and blue, red follows "red".
  const auto shader = stage.dir().write("my effects/Red Level.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}, {"NAME": "red", "TYPE": "float", "DEFAULT": 1.0}],
	"PASSES": [{"TARGET": "small", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2"}, {}]
}*/
void main() {
	if (PASSINDEX == 0) { gl_FragColor = vec4(red, 0.0, 0.0, 1.0); return; }
	gl_FragColor = vec4(IMG_THIS_PIXEL(small).r, IMG_THIS_PIXEL(inputImage).gb, 1.0);
}
)isf");
  const Pixel shown = stage.shown();

  stage.sendTrack("fx update_chain ISF:" + percentEncodeFragment(shader.string()) + " isf1");
  EXPECT_TRUE(stage.frameWhere(
      [shown](const SharedFrame& f) {
        const Pixel p = testing::centre(f);
        return p.r > shown.r + 40 && near(p.g, shown.g) && near(p.b, shown.b);
      },
      "with full red"));
  stage.sendTrack("fx update_parameter isf1 red 0 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return withoutRed(stage, f); }, "without red"));
  stage.sendTrack("fx update_parameter isf1 state 0 0 0");
  EXPECT_TRUE(stage.frameWhere([&](const SharedFrame& f) { return unchanged(stage, f); }, "as before the effect"));
  stage.quit();
}


// ---- Sides as a viewer sees them ----------------------------------------------------------------

// A user's file whose quarters differ as a viewer sees them: red top left, green top right, blue
// bottom left, white bottom right; 64 x 36 like the output (16:9), so it fills the picture.
enum class Quarter { kTopLeft, kTopRight, kBottomLeft, kBottomRight };
constexpr std::array<Quarter, 4> kQuarters = {Quarter::kTopLeft, Quarter::kTopRight, Quarter::kBottomLeft,
                                              Quarter::kBottomRight};
constexpr std::array<Pixel, 4> kQuarterColours = {Pixel{255, 0, 0}, Pixel{0, 255, 0}, Pixel{0, 0, 255},
                                                  Pixel{255, 255, 255}};
constexpr Pixel kCleared{0, 0, 0};

std::filesystem::path writeQuartersFile(const testing::TempDir& dir, bool movie) {
  const auto path = dir / (movie ? "quarters.mp4" : "quarters.png");
  const std::string quarters =
      "-f lavfi -i color=c=red:s=32x18 -f lavfi -i color=c=lime:s=32x18 -f lavfi -i color=c=blue:s=32x18 "
      "-f lavfi -i color=c=white:s=32x18 -filter_complex '[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack' ";
  const std::string output = movie ? "-t 4 -r 25 -pix_fmt yuv420p -c:v libx264 " : "-frames:v 1 ";
  return testing::runFFmpeg(quarters + output + "'" + path.string() + "'") ? path : std::filesystem::path();
}

// The middle of a quarter of the received picture.
Pixel quarterOf(const SharedFrame& f, Quarter q) {
  const bool right = q == Quarter::kTopRight || q == Quarter::kBottomRight;
  const bool bottom = q == Quarter::kBottomLeft || q == Quarter::kBottomRight;
  return testing::pixelAtFraction(f, right ? 0.75 : 0.25, bottom ? 0.75 : 0.25);
}

std::string describeQuarters(const SharedFrame& f) {
  std::string text;
  for (Quarter q : kQuarters) text += testing::describe(quarterOf(f, q)) + " ";
  return text;
}

// Waits for a frame whose quarters are the file's colours, except those in `cleared`, which are
// black (the master picture lies on black); says what the last frame showed when none came.
::testing::AssertionResult showsQuarters(EngineStage& stage, std::initializer_list<Quarter> cleared,
                                         const std::string& what) {
  std::string last;
  auto shown = stage.frameWhere(
      [&](const SharedFrame& f) {
        last = describeQuarters(f);
        for (size_t i = 0; i < kQuarters.size(); ++i) {
          const bool isCleared = std::find(cleared.begin(), cleared.end(), kQuarters[i]) != cleared.end();
          if (!testing::near(quarterOf(f, kQuarters[i]), isCleared ? kCleared : kQuarterColours[i], 40)) return false;
        }
        return true;
      },
      what.c_str());
  if (!shown) shown << "; quarters top left, top right, bottom left, bottom right: " << last;
  return shown;
}

// FxCrop's four sides on a track's chain and on the master chain, on a still image and on an H.264
// clip: each clears the band along the edge its name says, as a viewer of the output sees it,
// and the picture stays upright. A "state" of "true" switches the chain on but draws nothing: the
// picture shows uncropped.
TEST(EngineEffects, CropClearsTheSideItsParameterNamesOnTrackAndMasterChains) {
  struct Side {
    const char* name;
    std::initializer_list<Quarter> cleared;
  };
  const Side sides[] = {{"top", {Quarter::kTopLeft, Quarter::kTopRight}},
                        {"bottom", {Quarter::kBottomLeft, Quarter::kBottomRight}},
                        {"left", {Quarter::kTopLeft, Quarter::kBottomLeft}},
                        {"right", {Quarter::kTopRight, Quarter::kBottomRight}}};
  testing::TempDir files;
  for (bool movie : {false, true}) {
    SCOPED_TRACE(movie ? "H.264 clip" : "PNG still");
    EngineStage::Options options;
    options.clip = writeQuartersFile(files, movie);
    ASSERT_FALSE(options.clip.empty()) << "ffmpeg could not write the file";
    EngineStage stage(movie ? "CropMovie" : "CropStill", options);
    ASSERT_TRUE(stage.ready());
    ASSERT_TRUE(showsQuarters(stage, {}, "upright"));
    const std::string trackChain = "/device" + std::to_string(stage.track());
    for (const std::string& chain : {trackChain, std::string("/global")}) {
      SCOPED_TRACE(chain);
      stage.send(chain + " fx update_chain FxCrop crop1");
      stage.send(chain + " fx update_parameter crop1 smoothing 0 0 0");
      stage.send(chain + " fx update_parameter crop1 state 1 0 0");
      for (const Side& side : sides) {
        stage.send(chain + " fx update_parameter crop1 " + side.name + " 0.5 0 0");
        EXPECT_TRUE(showsQuarters(stage, side.cleared, std::string("cropped at the ") + side.name));
        stage.send(chain + " fx update_parameter crop1 " + side.name + " 0 0 0");
        EXPECT_TRUE(showsQuarters(stage, {}, "uncropped"));
      }
      // "true" reads as on for the chain and as the number 0 for the effect: nothing is cropped.
      stage.send(chain + " fx update_parameter crop1 top 0.5 0 0");
      EXPECT_TRUE(showsQuarters(stage, {Quarter::kTopLeft, Quarter::kTopRight}, "cropped at the top"));
      stage.send(chain + " fx update_parameter crop1 state true 0 0");
      EXPECT_TRUE(showsQuarters(stage, {}, "uncropped with the state \"true\""));
      stage.send(chain + " fx update_parameter crop1 state 0 0 0");
    }
    stage.quit();
  }
}

}  // namespace
}  // namespace tolvane
