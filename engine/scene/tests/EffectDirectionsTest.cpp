// Every built-in effect parameter that names a place or a direction (top, bottom, a centre, an
// anchor, an offset, an angle, a position), and ISF files that draw at a known isf_FragNormCoord
// or gl_FragCoord and read IMG_NORM_PIXEL / IMG_PIXEL at a known place, checked where a viewer
// sees them: the Scene draws a still image file of the user's kind through a track's chain or the
// master chain into the output window, and the test reads the window's own framebuffer.
//
// Places are given as a viewer sees the picture: x from 0 at the left to 1 at the right, y from 0
// at the bottom to 1 at the top, angles counterclockwise. The main picture shows where each of
// its points came from: red is its x, green its y, blue full. Each expectation comes from what
// the parameter's name says, not from the shader's arithmetic. The test thread plays the display
// thread and drives every frame itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/effects/BuiltinEffects.h"
#include "engine/effects/Effects.h"
#include "engine/platform/OutputWindow.h"
#include "engine/playback/DeviceState.h"
#include "engine/protocol/MessageWords.h"
#include "engine/scene/GlobalState.h"
#include "engine/scene/Scene.h"
#include "engine/sources/TextureSourceImage.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr int kSide = 128;  // the window, the render size and every picture file: square
constexpr int64_t kPeriodNs = 16'666'667;
// A refresh shows the frame the previous one queued: what the window shows after this many
// refreshes was rendered after the messages of a case.
constexpr int kRefreshesBeforeItShows = 2;
// A failure guard beyond them (the still image decodes off the render queue).
constexpr int kRefreshGuard = 30;
constexpr double kTau = 2.0 * std::numbers::pi;

struct Point {
  double x = 0;
  double y = 0;
};

// ---- Picture files (PPM, top row first, as image files are) ----------------------------------

enum class PictureKind {
  kCoordinates,  // red = x, green = y (0 at the bottom), blue full
  kDot,          // black with a white 8 x 8 pixel square in the middle
  kUpperHalf,    // the upper half white, the lower half black
};

std::string ppm(PictureKind kind) {
  std::string file = "P6\n" + std::to_string(kSide) + " " + std::to_string(kSide) + "\n255\n";
  auto level = [](double v) { return static_cast<char>(static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0))); };
  for (int row = 0; row < kSide; ++row) {
    const double y = 1.0 - (row + 0.5) / kSide;  // the first row is the top
    for (int column = 0; column < kSide; ++column) {
      const double x = (column + 0.5) / kSide;
      double r = 0, g = 0, b = 0;
      switch (kind) {
        case PictureKind::kCoordinates: r = x, g = y, b = 1; break;
        case PictureKind::kDot: r = g = b = std::abs(x - 0.5) < 4.0 / kSide && std::abs(y - 0.5) < 4.0 / kSide; break;
        case PictureKind::kUpperHalf: r = g = b = y > 0.5; break;
      }
      file += level(r);
      file += level(g);
      file += level(b);
    }
  }
  return file;
}

// ---- What the window shows ---------------------------------------------------------------------

struct Colour {
  double r = 0, g = 0, b = 0;  // 0..1
};

std::string describe(Colour c) {
  char text[64];
  std::snprintf(text, sizeof text, "(%.3f, %.3f, %.3f)", c.r, c.g, c.b);
  return text;
}

// The window's picture, read from its default framebuffer (bottom row first, as GL reads it).
struct Shown {
  std::vector<uint8_t> bottomUp;

  // The pixel under a place (x from the left, y from the bottom, 0..1).
  Colour at(Point p) const {
    const int x = std::clamp(static_cast<int>(p.x * kSide), 0, kSide - 1);
    const int y = std::clamp(static_cast<int>(p.y * kSide), 0, kSide - 1);
    const size_t i = (static_cast<size_t>(y) * kSide + static_cast<size_t>(x)) * 4;
    return Colour{bottomUp[i] / 255.0, bottomUp[i + 1] / 255.0, bottomUp[i + 2] / 255.0};
  }
  // The mean of the brightest channel over a square of (2 half + 1) pixels around a place.
  double meanBrightness(Point p, int half) const {
    double sum = 0;
    int n = 0;
    for (int dy = -half; dy <= half; ++dy)
      for (int dx = -half; dx <= half; ++dx) {
        const Colour c = at({p.x + double(dx) / kSide, p.y + double(dy) / kSide});
        sum += std::max({c.r, c.g, c.b});
        ++n;
      }
    return sum / n;
  }
};

using Sees = std::function<::testing::AssertionResult(const Shown&, Point)>;

// The coordinates picture's point `from` is shown here.
Sees seesPoint(double x, double y) {
  return [x, y](const Shown& shown, Point at) -> ::testing::AssertionResult {
    const Colour c = shown.at(at);
    if (std::abs(c.r - x) <= 0.02 && std::abs(c.g - y) <= 0.02 && c.b > 0.95) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "shows the point (" << c.r << ", " << c.g << ") blue " << c.b
                                         << ", not (" << x << ", " << y << ")";
  };
}
Sees seesPoint(Point p) { return seesPoint(p.x, p.y); }
// The place shows itself: the effect left it where it was.
Sees seesItself() {
  return [](const Shown& shown, Point at) { return seesPoint(at)(shown, at); };
}
Sees seesColour(double r, double g, double b, double tolerance = 0.06) {
  return [=](const Shown& shown, Point at) -> ::testing::AssertionResult {
    const Colour c = shown.at(at);
    if (std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance && std::abs(c.b - b) <= tolerance)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "shows " << describe(c) << ", not " << describe({r, g, b});
  };
}
Sees seesCleared() { return seesColour(0, 0, 0); }
// The mean brightest channel over a square of (2 half + 1) pixels is within [lo, hi].
Sees seesBrightness(double lo, double hi, int half = 3) {
  return [=](const Shown& shown, Point at) -> ::testing::AssertionResult {
    const double v = shown.meanBrightness(at, half);
    if (v >= lo && v <= hi) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "brightness " << v << " is not within " << lo << ".." << hi;
  };
}

struct Probe {
  Point at;
  Sees sees;
};

// ---- What the parameters say, worked out for a place -------------------------------------------

Point rotated(Point p, Point about, double degrees) {
  const double a = degrees * std::numbers::pi / 180.0;
  const double dx = p.x - about.x, dy = p.y - about.y;
  return {about.x + dx * std::cos(a) - dy * std::sin(a), about.y + dx * std::sin(a) + dy * std::cos(a)};
}

// FxWave at amount 1 and zoom 1, t 0: the picture moves by (amph sin(2 pi freqh v), ampv sin(2 pi
// freqv u)) x 0.1, where (u, v) is the place measured from the middle along the wave field turned
// counterclockwise by rot, and the move is turned with it. The place shows the point the
// picture moved from.
Point waveSource(Point at, double amph, double ampv, double freqh, double freqv, double rot) {
  const Point field = rotated(at, {0.5, 0.5}, -rot);
  const double u = field.x - 0.5, v = field.y - 0.5;
  const Point move = rotated({0.1 * amph * std::sin(kTau * freqh * v), 0.1 * ampv * std::sin(kTau * freqv * u)}, {0, 0},
                             rot);
  return {at.x - move.x, at.y - move.y};
}

// FxWaveGlass at amount a: wave i is sin(2 pi scale_i (place . direction_i)); the place shows the
// picture 0.05 a (w1 + w2 / 2, w2 + w1 / 2) away.
Point waveGlassSource(Point at, double a, Point d1, double scale1, Point d2, double scale2) {
  const double w1 = std::sin(kTau * scale1 * (at.x * d1.x + at.y * d1.y));
  const double w2 = std::sin(kTau * scale2 * (at.x * d2.x + at.y * d2.y));
  return {at.x + 0.05 * a * (w1 + 0.5 * w2), at.y + 0.05 * a * (w2 + 0.5 * w1)};
}

// ---- The cases ----------------------------------------------------------------------------------

enum class Chain { kTrack, kMaster };

struct Value {
  std::string name;
  std::string word;
  size_t entry = 0;  // which entry of the chain
};

struct Case {
  std::string what;
  Chain chain;
  PictureKind picture;
  std::vector<std::string> devices;  // the chain's device names: built-in names or ISF file names
  std::vector<Value> values;
  std::vector<Probe> probes;
};

// ISF files written by the test, by name.
struct IsfFile {
  const char* name;
  const char* text;
};

const IsfFile kIsfFiles[] = {
    // A white disc of radius 0.1 at (0.25, 0.75) in isf_FragNormCoord.
    {"Disc.fs", R"isf(/*{ "INPUTS": [{"NAME": "inputImage", "TYPE": "image"}] }*/
void main() {
	gl_FragColor = distance(isf_FragNormCoord, vec2(0.25, 0.75)) < 0.1 ? vec4(1.0) : vec4(0.0, 0.0, 0.0, 1.0);
}
)isf"},
    // White where gl_FragCoord is in the left quarter and the upper quarter of the render size.
    {"Corner.fs", R"isf(/*{ "INPUTS": [{"NAME": "inputImage", "TYPE": "image"}] }*/
void main() {
	bool corner = gl_FragCoord.x < RENDERSIZE.x * 0.25 && gl_FragCoord.y > RENDERSIZE.y * 0.75;
	gl_FragColor = corner ? vec4(1.0) : vec4(0.0, 0.0, 0.0, 1.0);
}
)isf"},
    // The input at (0.2, 0.9) everywhere.
    {"NormPixel.fs", R"isf(/*{ "INPUTS": [{"NAME": "inputImage", "TYPE": "image"}] }*/
void main() {
	gl_FragColor = IMG_NORM_PIXEL(inputImage, vec2(0.2, 0.9));
}
)isf"},
    // The input at the pixel (0.8, 0.3) x its size everywhere.
    {"Pixel.fs", R"isf(/*{ "INPUTS": [{"NAME": "inputImage", "TYPE": "image"}] }*/
void main() {
	gl_FragColor = IMG_PIXEL(inputImage, vec2(0.8, 0.3) * IMG_SIZE(inputImage));
}
)isf"},
    // A half-size copy of the input, read back by pixel in the second pass: the picture as it was.
    {"HalfPass.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}],
	"PASSES": [{"TARGET": "small", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2"}, {}]
}*/
void main() {
	if (PASSINDEX == 0) gl_FragColor = IMG_THIS_PIXEL(inputImage);
	else gl_FragColor = IMG_PIXEL(small, isf_FragNormCoord * IMG_SIZE(small));
}
)isf"},
};

std::vector<Case> cases() {
  using K = PictureKind;
  const Chain T = Chain::kTrack, M = Chain::kMaster;
  std::vector<Case> c;
  // Crop: each side clears the band along the edge it names; on both chains.
  for (Chain chain : {T, M}) {
    c.push_back({"crop top", chain, K::kCoordinates, {"FxCrop"}, {{"top", "0.25"}},
                 {{{0.5, 0.9}, seesCleared()}, {{0.5, 0.6}, seesItself()}, {{0.5, 0.1}, seesItself()}}});
    c.push_back({"crop bottom", chain, K::kCoordinates, {"FxCrop"}, {{"bottom", "0.25"}},
                 {{{0.5, 0.1}, seesCleared()}, {{0.5, 0.4}, seesItself()}, {{0.5, 0.9}, seesItself()}}});
    c.push_back({"crop left", chain, K::kCoordinates, {"FxCrop"}, {{"left", "0.25"}},
                 {{{0.1, 0.5}, seesCleared()}, {{0.4, 0.5}, seesItself()}, {{0.9, 0.5}, seesItself()}}});
    c.push_back({"crop right", chain, K::kCoordinates, {"FxCrop"}, {{"right", "0.25"}},
                 {{{0.9, 0.5}, seesCleared()}, {{0.6, 0.5}, seesItself()}, {{0.1, 0.5}, seesItself()}}});
  }
  // Rotate-zoom: zoomed in twice about the anchor, which stays where it is; turned
  // counterclockwise about the middle.
  for (Chain chain : {T, M}) {
    c.push_back({"rotate-zoom anchor top left", chain, K::kCoordinates, {"FxRotaZoom"},
                 {{"xTiles", "0.5"}, {"yTiles", "0.5"}, {"xAnchor", "0.25"}, {"yAnchor", "0.75"}},
                 {{{0.25, 0.75}, seesPoint(0.25, 0.75)}, {{0.35, 0.85}, seesPoint(0.30, 0.80)},
                  {{0.15, 0.65}, seesPoint(0.20, 0.70)}}});
  }
  c.push_back({"rotate-zoom anchor bottom right", T, K::kCoordinates, {"FxRotaZoom"},
               {{"xTiles", "0.5"}, {"yTiles", "0.5"}, {"xAnchor", "0.75"}, {"yAnchor", "0.25"}},
               {{{0.75, 0.25}, seesPoint(0.75, 0.25)}, {{0.85, 0.35}, seesPoint(0.80, 0.30)}}});
  c.push_back({"rotate-zoom a quarter turn", T, K::kCoordinates, {"FxRotaZoom"}, {{"rotation", "90"}},
               {{{0.7, 0.5}, seesPoint(0.5, 0.3)}, {{0.5, 0.7}, seesPoint(0.7, 0.5)}, {{0.3, 0.5}, seesPoint(0.5, 0.7)}}});
  c.push_back({"rotate-zoom upside down by a negative y count", T, K::kCoordinates, {"FxRotaZoom"}, {{"yTiles", "-1"}},
               {{{0.3, 0.8}, seesPoint(0.3, 0.2)}, {{0.7, 0.1}, seesPoint(0.7, 0.9)}}});
  // Kaleidoscope: zoomed far in, every wedge shows the offset point; folded about its centre, the
  // wedge above and to the right of the centre is kept.
  for (Chain chain : {T, M}) {
    c.push_back({"kaleidoscope offset", chain, K::kCoordinates, {"FxKaleido"},
                 {{"kaleidoOffsetX", "0.2"}, {"kaleidoOffsetY", "0.8"}, {"kaleidoAmount", "8"}},
                 {{{0.6, 0.6}, seesPoint(0.2, 0.8)}, {{0.1, 0.3}, seesPoint(0.2, 0.8)}}});
  }
  c.push_back({"kaleidoscope centre, one fold", T, K::kCoordinates, {"FxKaleido"},
               {{"kaleidoCenterX", "0.5"}, {"kaleidoCenterY", "0.7"}, {"kaleidoOffsetX", "0.5"}, {"kaleidoOffsetY", "0.7"}},
               {{{0.4, 0.9}, seesItself()}, {{0.4, 0.5}, seesPoint(0.4, 0.9)}}});
  c.push_back({"kaleidoscope centre, two folds", T, K::kCoordinates, {"FxKaleido"},
               {{"kaleidoDivisions", "1"}, {"kaleidoCenterX", "0.3"}, {"kaleidoCenterY", "0.6"}, {"kaleidoOffsetX", "0.3"},
                {"kaleidoOffsetY", "0.6"}},
               {{{0.4, 0.7}, seesItself()}, {{0.2, 0.7}, seesPoint(0.4, 0.7)}, {{0.4, 0.5}, seesPoint(0.4, 0.7)},
                {{0.2, 0.5}, seesPoint(0.4, 0.7)}}});
  // Shape: the picture shows through the shape at its position; a triangle turned a quarter turn
  // counterclockwise points up.
  for (Chain chain : {T, M}) {
    c.push_back({"shape position", chain, K::kCoordinates, {"FxShape"},
                 {{"radius", "0.15"}, {"blur", "0"}, {"xpos", "0.25"}, {"ypos", "0.75"}},
                 {{{0.25, 0.75}, seesItself()}, {{0.25, 0.25}, seesCleared()}, {{0.75, 0.75}, seesCleared()}}});
  }
  c.push_back({"shape turned counterclockwise", T, K::kCoordinates, {"FxShape"},
               {{"radius", "0.3"}, {"blur", "0"}, {"verts", "3"}, {"rotation", "90"}},
               {{{0.5, 0.74}, seesItself()}, {{0.5, 0.26}, seesCleared()}}});
  c.push_back({"shape turned clockwise", T, K::kCoordinates, {"FxShape"},
               {{"radius", "0.3"}, {"blur", "0"}, {"verts", "3"}, {"rotation", "-90"}},
               {{{0.5, 0.74}, seesCleared()}, {{0.5, 0.26}, seesItself()}}});
  // Bulge: the picture swells about the centre (a place half way to the edge shows what lay
  // 0.5^1.5 of the way); elsewhere it is left alone. Twist turns it counterclockwise.
  c.push_back({"bulge centre", T, K::kCoordinates, {"FxBulgeTwist"},
               {{"amount", "1"}, {"twist", "0"}, {"size", "0.2"}, {"centerx", "0.3"}, {"centery", "0.7"}},
               {{{0.4, 0.7}, seesPoint(0.3 + 0.1 * std::pow(0.5, 0.5), 0.7)},
                {{0.3, 0.6}, seesPoint(0.3, 0.7 - 0.1 * std::pow(0.5, 0.5))},
                {{0.4, 0.3}, seesItself()}}});
  c.push_back({"twist", T, K::kCoordinates, {"FxBulgeTwist"},
               {{"amount", "0"}, {"twist", "0.25"}, {"size", "0.2"}, {"centerx", "0.5"}, {"centery", "0.5"}},
               {{{0.6, 0.5}, seesPoint(rotated({0.6, 0.5}, {0.5, 0.5}, -360.0 * 0.25 * 0.25))},
                {{0.5, 0.6}, seesPoint(rotated({0.5, 0.6}, {0.5, 0.5}, -360.0 * 0.25 * 0.25))}}});
  // Bend: bendx raises the picture by bendx (x - centerx)^2, bendy moves it right by
  // bendy (y - centery)^2.
  c.push_back({"bend up", T, K::kCoordinates, {"FxBend"},
               {{"amount", "1"}, {"bendx", "0.2"}, {"bendy", "0"}, {"centerx", "0"}, {"centery", "0.5"}},
               {{{0.9, 0.5}, seesPoint(0.9, 0.5 - 0.2 * 0.81)}, {{0.05, 0.5}, seesItself()}}});
  c.push_back({"bend sideways about centery", T, K::kCoordinates, {"FxBend"},
               {{"amount", "1"}, {"bendx", "0"}, {"bendy", "0.2"}, {"centerx", "0.5"}, {"centery", "0.8"}},
               {{{0.5, 0.8}, seesItself()}, {{0.5, 0.2}, seesPoint(0.5 - 0.2 * 0.36, 0.2)}}});
  // Pointillise: a dot in every 8 pixel cell, rows counted from the bottom; an offset of a
  // quarter cell lifts the dots of the first column from 4 to 6 pixels above each cell's bottom.
  c.push_back({"pointillise offset up", T, K::kCoordinates, {"FxPointilize"}, {{"offset", "0.25"}},
               {{{4.5 / kSide, 6.5 / kSide}, seesBrightness(0.8, 1.0, 0)}, {{4.5 / kSide, 2.5 / kSide}, seesBrightness(0, 0.3, 0)}}});
  // RGB shift: red moves right and up, blue the other way, by a tenth of the picture.
  c.push_back({"RGB shift horizontal", T, K::kCoordinates, {"FxRGBShift"},
               {{"amount", "1"}, {"zoom", "1"}, {"horizontal", "1"}, {"vertical", "0"}},
               {{{0.5, 0.5}, seesColour(0.4, 0.5, 1, 0.02)}}});
  c.push_back({"RGB shift vertical", T, K::kUpperHalf, {"FxRGBShift"},
               {{"amount", "1"}, {"zoom", "1"}, {"horizontal", "0"}, {"vertical", "1"}},
               {{{0.5, 0.45}, seesColour(0, 0, 1)}, {{0.5, 0.55}, seesColour(0, 1, 1)}}});
  // Wave: the picture moves right (up) where the wave is positive, its wave field turned
  // counterclockwise by rot.
  c.push_back({"wave up and down", T, K::kCoordinates, {"FxWave"},
               {{"amount", "1"}, {"zoom", "1"}, {"amph", "0"}, {"ampv", "1"}, {"freqv", "0.5"}, {"freqh", "0"}},
               {{{0.75, 0.5}, seesPoint(waveSource({0.75, 0.5}, 0, 1, 0, 0.5, 0))},
                {{0.25, 0.5}, seesPoint(waveSource({0.25, 0.5}, 0, 1, 0, 0.5, 0))}}});
  c.push_back({"wave sideways", T, K::kCoordinates, {"FxWave"},
               {{"amount", "1"}, {"zoom", "1"}, {"amph", "1"}, {"ampv", "0"}, {"freqh", "0.5"}, {"freqv", "0"}},
               {{{0.5, 0.75}, seesPoint(waveSource({0.5, 0.75}, 1, 0, 0.5, 0, 0))},
                {{0.5, 0.25}, seesPoint(waveSource({0.5, 0.25}, 1, 0, 0.5, 0, 0))}}});
  c.push_back({"wave field turned", T, K::kCoordinates, {"FxWave"},
               {{"amount", "1"}, {"zoom", "1"}, {"amph", "0"}, {"ampv", "1"}, {"freqv", "0.5"}, {"freqh", "0"}, {"rot", "30"}},
               {{{0.3, 0.7}, seesPoint(waveSource({0.3, 0.7}, 0, 1, 0, 0.5, 30))},
                {{0.7, 0.6}, seesPoint(waveSource({0.7, 0.6}, 0, 1, 0, 0.5, 30))}}});
  // Wave glass: a wave along (1, 1) has its crests along lines x + y = constant.
  c.push_back({"wave glass direction", T, K::kCoordinates, {"FxWaveGlass"},
               {{"amount", "1"}, {"scale1", "0.625"}, {"scale2", "0"}, {"wave1x", "1"}, {"wave1y", "1"}},
               {{{0.3, 0.7}, seesPoint(waveGlassSource({0.3, 0.7}, 1, {1, 1}, 0.625, {0.5, 0.12}, 0))},
                {{0.7, 0.3}, seesPoint(waveGlassSource({0.7, 0.3}, 1, {1, 1}, 0.625, {0.5, 0.12}, 0))}}});
  // Slit-scan: beyond the slit at pos along angle every place shows the slit.
  c.push_back({"slit-scan upwards", T, K::kCoordinates, {"FxSlitscan"},
               {{"amount", "1"}, {"angle", "90"}, {"pos", "0.5"}, {"noise", "0"}},
               {{{0.3, 0.8}, seesPoint(0.3, 0.5)}, {{0.3, 0.2}, seesItself()}}});
  c.push_back({"slit-scan to the right", T, K::kCoordinates, {"FxSlitscan"},
               {{"amount", "1"}, {"angle", "0"}, {"pos", "0.7"}, {"noise", "0"}},
               {{{0.9, 0.4}, seesPoint(0.7, 0.4)}, {{0.3, 0.4}, seesItself()}}});
  // Sine threshold: one band a picture along angle, r, g, b unshifted: dark where the sine is
  // high (three quarters of the way along), light where it is low.
  c.push_back({"sine bands upwards", T, K::kCoordinates, {"FxSineThreshold"},
               {{"amount", "1"}, {"angle", "90"}, {"freq", "1"}, {"r", "0"}, {"g", "0"}, {"b", "0"}},
               {{{0.5, 0.75}, seesColour(0, 0, 1)}, {{0.5, 0.25}, seesColour(1, 1, 1)}}});
  c.push_back({"sine bands to the right", T, K::kCoordinates, {"FxSineThreshold"},
               {{"amount", "1"}, {"angle", "0"}, {"freq", "1"}, {"r", "0"}, {"g", "0"}, {"b", "0"}},
               {{{0.75, 0.5}, seesColour(0, 0, 1)}, {{0.25, 0.5}, seesColour(1, 1, 1)}}});
  // HSB shift: brightness falls away from the side angle points to (full blue stays full there).
  c.push_back({"HSB shift towards the top", T, K::kCoordinates, {"FxHSBShift"},
               {{"amount", "0.5"}, {"angle", "90"}, {"wrap", "0"}},
               {{{0.5, 0.9}, seesBrightness(0.97, 1.0)}, {{0.5, 0.1}, seesBrightness(0.75, 0.85)}}});
  c.push_back({"HSB shift towards the left", T, K::kCoordinates, {"FxHSBShift"},
               {{"amount", "0.5"}, {"angle", "180"}, {"wrap", "0"}},
               {{{0.1, 0.5}, seesBrightness(0.97, 1.0)}, {{0.9, 0.5}, seesBrightness(0.75, 0.85)}}});
  // Slit glow: light streaks out of the white dot towards angle.
  c.push_back({"slit glow upwards", T, K::kDot, {"FxSlitglow"}, {{"amount", "4"}, {"angle", "90"}, {"len", "1"}},
               {{{0.5, 0.6}, seesBrightness(0.05, 1.0)}, {{0.5, 0.4}, seesBrightness(0, 0.01)}}});
  c.push_back({"slit glow to the left", T, K::kDot, {"FxSlitglow"}, {{"amount", "4"}, {"angle", "180"}, {"len", "1"}},
               {{{0.4, 0.5}, seesBrightness(0.05, 1.0)}, {{0.6, 0.5}, seesBrightness(0, 0.01)}}});
  // Pixel sorting: bright pixels are dragged down at angle 0, to the right at 90.
  c.push_back({"pixel streaks down", T, K::kDot, {"FxDanpix"}, {{"amount", "1"}, {"angle", "0"}},
               {{{0.5, 0.4}, seesBrightness(0.9, 1.0)}, {{0.5, 0.6}, seesBrightness(0, 0.01)}}});
  c.push_back({"pixel streaks to the right", T, K::kDot, {"FxDanpix"}, {{"amount", "1"}, {"angle", "90"}},
               {{{0.6, 0.5}, seesBrightness(0.9, 1.0)}, {{0.4, 0.5}, seesBrightness(0, 0.01)}}});
  // Noise: the copy of the dot moves copydist towards copyangle (a quarter turn: up).
  c.push_back({"noise copy moved up", T, K::kDot, {"FxNoise"},
               {{"amount", "1"}, {"mode", "0"}, {"copyangle", "0.25"}, {"copydist", "0.3"}, {"copywet", "1"}},
               {{{0.5, 0.8}, seesBrightness(0.35, 1.0)}, {{0.5, 0.2}, seesBrightness(0, 0.25)}}});
  // ISF files: their coordinates count from the bottom left as in every ISF host.
  c.push_back({"ISF disc at isf_FragNormCoord", T, K::kCoordinates, {"Disc.fs"}, {},
               {{{0.25, 0.75}, seesColour(1, 1, 1)}, {{0.25, 0.25}, seesColour(0, 0, 0)}}});
  c.push_back({"ISF corner by gl_FragCoord", T, K::kCoordinates, {"Corner.fs"}, {},
               {{{0.1, 0.9}, seesColour(1, 1, 1)}, {{0.1, 0.1}, seesColour(0, 0, 0)}, {{0.9, 0.9}, seesColour(0, 0, 0)}}});
  for (Chain chain : {T, M}) {
    c.push_back({"ISF IMG_NORM_PIXEL", chain, K::kCoordinates, {"NormPixel.fs"}, {},
                 {{{0.5, 0.5}, seesPoint(0.2, 0.9)}, {{0.9, 0.1}, seesPoint(0.2, 0.9)}}});
  }
  c.push_back({"ISF IMG_PIXEL", T, K::kCoordinates, {"Pixel.fs"}, {}, {{{0.5, 0.5}, seesPoint(0.8, 0.3)}}});
  c.push_back({"ISF IMG_PIXEL on a half-size pass", T, K::kCoordinates, {"HalfPass.fs"}, {},
               {{{0.2, 0.8}, seesItself()}, {{0.8, 0.3}, seesItself()}}});
  // Through a chain of three, the picture stays upright and the crop keeps to the top.
  c.push_back({"a chain of three keeps the picture upright", T, K::kCoordinates,
               {"FxRotaZoom", "HalfPass.fs", "FxCrop"}, {{"top", "0.25", 2}},
               {{{0.5, 0.9}, seesCleared()}, {{0.2, 0.6}, seesItself()}, {{0.8, 0.1}, seesItself()}}});
  return c;
}

// ---- The stage: a window, a Scene, one track, the master ---------------------------------------

// The track: one still image, full size, its chain's values from its registry every frame.
class Track : public TrackStateSource {
 public:
  std::shared_ptr<DeviceState> updateForTime(uint64_t timeNs) override {
    auto state = std::make_shared<DeviceState>();
    state->active = true;
    state->opacity = 1.0f;
    state->trackNR = 0;
    state->crossfadeAssign = CrossfadeSide::kNone;
    state->activeChanged = true;
    {
      std::lock_guard lock(mutex_);
      state->texturesource = picture_;
    }
    state->effectsStack = effects.allFxParametersForTime(timeNs);
    return state;
  }
  std::string description() const override { return "effect directions track"; }
  void assignSceneRefToVideoSlots() override {}
  void setPicture(std::shared_ptr<TextureSource> picture) {
    std::lock_guard lock(mutex_);
    picture_ = std::move(picture);
  }

  Effects effects;

 private:
  std::mutex mutex_;
  std::shared_ptr<TextureSource> picture_;
};

// The master: its chain's values from its registry every frame.
class Master : public GlobalStateSource {
 public:
  std::shared_ptr<const GlobalState> updateForTime(uint64_t timeNs) override {
    auto state = std::make_shared<GlobalState>();
    state->effectsStack = effects.allFxParametersForTime(timeNs);
    return state;
  }

  Effects effects;
};

class EffectDirectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testing::testContext(), nullptr) << "no GL";
    GLContext::clearCurrent();
    window_ = OutputWindow::create("Tolvane", {kSide, kSide});
    ASSERT_NE(window_, nullptr);
    ASSERT_EQ(window_->drawableSize(), (IntSize{kSide, kSide}));
    scene_ = std::make_unique<Scene>(window_->context(), SizeD{kSide, kSide});
    ASSERT_TRUE(scene_->ok());
    // The window's own framebuffer, read just before it is shown (the window context is current).
    scene_->setWindowOverlay([this] {
      std::vector<uint8_t> pixels(static_cast<size_t>(kSide) * kSide * 4);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      std::lock_guard lock(shownMutex_);
      shown_.bottomUp = std::move(pixels);
    });
    scene_->setSceneRenderSizeTo({kSide, kSide}, {kSide, kSide});
    master_ = std::make_shared<Master>();
    scene_->setGlobalStateSource(master_);
    track_ = std::make_shared<Track>();
    ASSERT_TRUE(scene_->registerHandler(track_));
    for (const IsfFile& file : kIsfFiles) files_.write(file.name, file.text);
    ScopedGLContext scope(window_->context());
    for (PictureKind kind : {PictureKind::kCoordinates, PictureKind::kDot, PictureKind::kUpperHalf}) {
      const auto path = files_.write("picture" + std::to_string(static_cast<int>(kind)) + ".ppm", ppm(kind));
      pictures_.push_back(std::make_shared<TextureSourceImage>(path, &window_->context()));
    }
  }
  void TearDown() override {
    scene_.reset();
    if (window_) {
      ScopedGLContext scope(window_->context());
      pictures_.clear();
    }
    window_.reset();
  }

  void refresh() {
    OutputTimeStamp s;
    s.videoTimeScale = 1'000'000'000;
    s.videoRefreshPeriod = kPeriodNs;
    s.rateScalar = 1.0;
    s.hostTimeNs = host_;
    host_ += kPeriodNs;
    scene_->drawForOutputTime(s);
    ASSERT_TRUE(scene_->sceneRenderQueue().drain());
  }

  Shown shown() {
    std::lock_guard lock(shownMutex_);
    return shown_;
  }

  // Sends one "fx" message to a chain's registry, as the devices do.
  void send(Chain chain, const std::vector<std::string>& words) {
    Words message{chain == Chain::kTrack ? "/device1" : "/global", "fx"};
    message.insert(message.end(), words.begin(), words.end());
    FxError error = FxError::kNone;
    (chain == Chain::kTrack ? track_->effects : master_->effects).handleMessage(message, error);
    std::string text;
    for (const auto& word : message) text += word + " ";
    EXPECT_EQ(error, FxError::kNone) << text;
  }

  // A device name of the table as the devices name it: ISF files by their percent-encoded path.
  std::string deviceName(const std::string& name) const {
    if (!name.ends_with(".fs")) return name;
    return "ISF:" + percentEncodeFragment((files_ / name).string());
  }

  // The name of an effect's smoothing control ("kaleidoSmoothing" for the kaleidoscope).
  static std::string smoothingName(const std::string& device) {
    if (const BuiltinEffectType* type = findBuiltinEffect(device))
      for (const EffectParameter& p : type->parameters)
        if (p.kind == ParameterKind::Control) return std::string(p.name);
    return "smoothing";
  }

  // Installs the case's chain (new keys, so every entry starts from its defaults) with every entry
  // on and unsmoothed, and empties the other chain.
  void install(const Case& c, int number) {
    const Chain other = c.chain == Chain::kTrack ? Chain::kMaster : Chain::kTrack;
    send(other, {"update_chain"});
    auto key = [number](size_t entry) { return "c" + std::to_string(number) + "e" + std::to_string(entry); };
    std::vector<std::string> chainWords{"update_chain"};
    for (size_t i = 0; i < c.devices.size(); ++i) {
      chainWords.push_back(deviceName(c.devices[i]));
      chainWords.push_back(key(i));
    }
    send(c.chain, chainWords);
    for (size_t i = 0; i < c.devices.size(); ++i) {
      send(c.chain, {"update_parameter", key(i), smoothingName(c.devices[i]), "0", "0", "0"});
      send(c.chain, {"update_parameter", key(i), "state", "1", "0", "0"});
    }
    for (const Value& v : c.values) send(c.chain, {"update_parameter", key(v.entry), v.name, v.word, "0", "0"});
  }

  // Every probe of the case as the window shows it, in a frame rendered after the case's messages,
  // refreshing until they hold (a failure guard).
  ::testing::AssertionResult showsProbes(const Case& c) {
    ::testing::AssertionResult result = ::testing::AssertionFailure() << "no frame";
    for (int i = 0; i < kRefreshesBeforeItShows; ++i) refresh();
    for (int i = 0; i < kRefreshGuard; ++i) {
      refresh();
      const Shown now = shown();
      if (now.bottomUp.empty()) continue;
      result = ::testing::AssertionSuccess();
      for (const Probe& probe : c.probes) {
        auto seen = probe.sees(now, probe.at);
        if (!seen) {
          result = ::testing::AssertionFailure() << "at (" << probe.at.x << ", " << probe.at.y << ") " << seen.message();
          break;
        }
      }
      if (result) return result;
    }
    return result;
  }

  testing::TempDir files_;
  std::unique_ptr<OutputWindow> window_;
  std::unique_ptr<Scene> scene_;
  std::shared_ptr<Track> track_;
  std::shared_ptr<Master> master_;
  std::vector<std::shared_ptr<TextureSource>> pictures_;
  std::mutex shownMutex_;
  Shown shown_;
  uint64_t host_ = 1'000'000'000;
};

TEST_F(EffectDirectionsTest, EveryParameterMovesThePictureToTheSideItsNameSays) {
  // Without effects the window shows the picture upright: its top left is the point (0, 1).
  track_->setPicture(pictures_[0]);
  const Case upright{"no effect", Chain::kTrack, PictureKind::kCoordinates, {}, {},
                     {{{0.05, 0.95}, seesItself()}, {{0.95, 0.05}, seesItself()}, {{0.5, 0.5}, seesItself()}}};
  ASSERT_TRUE(showsProbes(upright));

  int number = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what + (c.chain == Chain::kTrack ? " (track chain)" : " (master chain)"));
    track_->setPicture(pictures_[static_cast<size_t>(c.picture)]);
    install(c, number++);
    EXPECT_TRUE(showsProbes(c));
  }
}

}  // namespace
}  // namespace tolvane
