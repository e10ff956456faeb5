/*
 * Holds the plane side of every built-in effect as compile-time tables. Each effect has one name
 * list, and plane() ties it to its type, class name and fx name in kPlanes, with withAspect or
 * withTexDim adding a picture binding where needed. A static_assert checks at build time that
 * kPlanes has 33 entries in strictly increasing type order, that each list starts with "drywet",
 * repeats no name and never names "active". The lookup functions only read these static tables, so
 * the references and pointers they return stay valid for the whole run.
 */
#include "engine/effects/BuiltinEffectPlanes.h"

#include <array>

namespace tolvane {

namespace {

using N = std::string_view;

// This is the only name isNoGLValue() accepts, and the blur list uses this same constant, so the
// two cannot drift apart.
constexpr N kQuality = "quality";

// Value names in handler order after "active".
constexpr std::array<N, 3> kBlur{"drywet", "width", kQuality};
// Each list must keep its handler table's order, because values[i] receives handler output i + 1.
// Example: "br" is values[1], so it takes output 2, the handler's "brightness".
constexpr std::array<N, 4> kBrCoSa{"drywet", "br", "co", "sa"};
constexpr std::array<N, 7> kRotZoom{"drywet", "angle", "xtiles", "ytiles", "bmode", "xanchor", "yanchor"};
// colorR, colorG and colorB take handler outputs 2 to 4: the "RGB" entry and the two unnamed
// entries that only the three-value form fills.
constexpr std::array<N, 7> kChroma{"drywet", "colorR", "colorG", "colorB", "tol", "fade", "invert"};
constexpr std::array<N, 3> kEdgeDetect{"drywet", "width", "threshold"};
// Only two values are listed; "texdim" comes from the picture size through bindsTexDim, not from
// the handler.
constexpr std::array<N, 2> kPointilize{"drywet", "offset_Y"};
constexpr std::array<N, 5> kRGB{"drywet", "R", "G", "B", "A"};
constexpr std::array<N, 3> kMedian{"drywet", "width", "anglemod"};
constexpr std::array<N, 3> kGlow{"drywet", "amount", "width"};
constexpr std::array<N, 7> kKaleido{"drywet", "divisions", "offsetX", "offsetY", "centerX", "centerY", "amount"};
constexpr std::array<N, 4> kLevels{"drywet", "min", "max", "gamma"};
constexpr std::array<N, 5> kCrop{"drywet", "top", "bottom", "left", "right"};
constexpr std::array<N, 7> kLoFi{"drywet", "amount", "cols", "rows", "kx", "ky", "color"};
constexpr std::array<N, 8> kDanpix{"drywet", "amount", "sq", "warp1", "warp2", "angle", "glassamt", "sinamt"};
constexpr std::array<N, 7> kGlutch{"drywet", "amount", "scale", "variation", "levels", "multx", "multy"};
constexpr std::array<N, 8> kWaveGlass{"drywet", "amount", "scale1", "scale2", "wave1x", "wave1y", "wave2x", "wave2y"};
constexpr std::array<N, 5> kHueRotate{"drywet", "hue", "saturate", "level", "huewidth"};
constexpr std::array<N, 4> kOneHue{"drywet", "hue", "comp", "shift"};
constexpr std::array<N, 4> kHSBShift{"drywet", "amount", "angle", "wrap"};
constexpr std::array<N, 7> kNoise{"drywet", "amount", "mode", "copyangle", "copydist", "copywet", "t"};
constexpr std::array<N, 6> kSlitscan{"drywet", "amount", "scale", "angle", "pos", "noise"};
constexpr std::array<N, 8> kBend{"drywet", "amount", "bendx", "bendy", "centerx", "centery", "random", "density"};
constexpr std::array<N, 7> kSineThreshold{"drywet", "amount", "angle", "freq", "r", "g", "b"};
constexpr std::array<N, 5> kRGBShift{"drywet", "amount", "zoom", "horizontal", "vertical"};
// The longest list, for handler outputs 1 to 13. Its "aspect" is a value sent by the handler, not
// the picture aspect: Shape does not set bindsAspect.
constexpr std::array<N, 13> kShape{"drywet", "radius", "verts", "rotation", "pointiness", "aspect", "alpha",
                                   "blur",   "xpos",   "ypos",  "r",        "g",          "b"};
constexpr std::array<N, 6> kSlitglow{"drywet", "amount", "angle", "pos", "len", "distort"};
constexpr std::array<N, 8> kKaputt{"drywet", "amount", "shifty", "shiftx", "density", "quantize", "colorize", "hue"};
constexpr std::array<N, 9> kWave{"drywet", "amount", "freqh", "freqv", "amph", "ampv", "rot", "zoom", "t"};
constexpr std::array<N, 3> kHueSat{"drywet", "amount", "huesat"};
constexpr std::array<N, 7> kFade{"drywet", "fade", "curvex", "curvey", "hue", "sat", "val"};
constexpr std::array<N, 8> kCrossHatch{"drywet", "amount", "modulo", "scale", "shift", "freq", "time", "levels"};
constexpr std::array<N, 6> kPolygonize{"drywet", "amount", "fromcolor", "colormode", "sizex", "sizey"};
constexpr std::array<N, 7> kBulgeTwist{"drywet", "amount", "size", "centerx", "centery", "twist", "glass"};

// Builds an entry with neither picture binding. withAspect and withTexDim each set one flag on a
// copy, so they can wrap this call inside the constexpr initializer.
constexpr BuiltinEffectPlane plane(int32_t type, N className, N fxName, std::span<const N> values) {
  return {type, className, fxName, values, false, false};
}
constexpr BuiltinEffectPlane withAspect(BuiltinEffectPlane p) {
  p.bindsAspect = true;
  return p;
}
constexpr BuiltinEffectPlane withTexDim(BuiltinEffectPlane p) {
  p.bindsTexDim = true;
  return p;
}

// Deduced as std::array<BuiltinEffectPlane, 33>. Each values span points into one of the static
// name arrays above, so no span outlives its names. Types 10, 35 and 36 have no entry.
constexpr std::array kPlanes{
    plane(1, "Shader2dBlur", "2dfxBlur", kBlur),
    plane(2, "Shader2dBrCoSa", "2dfxBrCoSa", kBrCoSa),
    withAspect(plane(3, "Shader2dRotZoom", "2dfxRotZoom", kRotZoom)),
    plane(4, "Shader2dChroma", "2dfxChroma", kChroma),
    plane(5, "Shader2dEdgeDetect", "2dfxEdgeDetection", kEdgeDetect),
    withTexDim(plane(6, "Shader2dPointilize", "2dfxPointilize", kPointilize)),
    plane(7, "Shader2dRGB", "2dfxRGB", kRGB),
    plane(8, "Shader2dMedian", "2dfxMedian", kMedian),
    plane(9, "Shader2dGlow", "2dfxGlow", kGlow),
    withAspect(plane(11, "Shader2dKaleido", "2dfxKaleido", kKaleido)),
    plane(12, "Shader2dLevels", "2dfxLevels", kLevels),
    plane(13, "Shader2dCrop", "2dfxTextureCrop", kCrop),
    plane(14, "Shader2dLoFi", "2dfxLoFi", kLoFi),
    plane(15, "Shader2dDanpix", "2dfxDanpix", kDanpix),
    plane(16, "Shader2dGlutch", "2dfxGlutch", kGlutch),
    plane(17, "Shader2dWaveGlass", "2dfxWaveGlass", kWaveGlass),
    plane(18, "Shader2dHueRotate", "2dfxHueRotate", kHueRotate),
    plane(19, "Shader2dOneHue", "2dfxOneHue", kOneHue),
    plane(20, "Shader2dHSBShift", "2dfxHSBShift", kHSBShift),
    plane(21, "Shader2dNoise", "2dfxNoise", kNoise),
    plane(22, "Shader2dSlitscan", "2dfxSlitscan", kSlitscan),
    plane(23, "Shader2dBend", "2dfxBend", kBend),
    plane(24, "Shader2dSineThreshold", "2dfxSineThreshold", kSineThreshold),
    plane(25, "Shader2dRGBShift", "2dfxRGBShift", kRGBShift),
    plane(26, "Shader2dShape", "2dfxShape", kShape),
    plane(27, "Shader2dSlitglow", "2dfxSlitglow", kSlitglow),
    plane(28, "Shader2dKaputt", "2dfxKaputt", kKaputt),
    plane(29, "Shader2dWave", "2dfxWave", kWave),
    plane(30, "Shader2dHueSat", "2dfxHueSat", kHueSat),
    plane(31, "Shader2dFade", "2dfxFade", kFade),
    plane(32, "Shader2dCrossHatch", "2dfxCrossHatch", kCrossHatch),
    plane(33, "Shader2dPolygonize", "2dfxPolygonize", kPolygonize),
    plane(34, "Shader2dBulgeTwist", "2dfxBulgeTwist", kBulgeTwist),
};

// Every plane: types strictly increasing, "drywet" first, no name twice, "active" never listed.
constexpr bool planesAreWellFormed() {
  // Starting at 0 also rejects any type of 0 or below, so the none entry's type 0 can never appear
  // among the table types.
  int32_t previous = 0;
  for (const auto& p : kPlanes) {
    if (p.type <= previous || p.values.empty() || p.values[0] != "drywet") return false;
    previous = p.type;
    // The pairwise duplicate check is quadratic, but it runs only inside the static_assert, over
    // at most 13 names.
    for (size_t i = 0; i < p.values.size(); ++i) {
      if (p.values[i] == kActiveValueName) return false;
      for (size_t j = i + 1; j < p.values.size(); ++j)
        if (p.values[i] == p.values[j]) return false;
    }
  }
  return true;
}
// Ties the count to the 33 types promised by the header; adding or removing an entry breaks the
// build here.
static_assert(kPlanes.size() == 33);
static_assert(planesAreWellFormed());

}  // namespace

bool isNoGLValue(std::string_view name) { return name == kQuality; }

std::span<const BuiltinEffectPlane> builtinEffectPlanes() { return kPlanes; }

// Linear scan in type order. The pointer refers into the static table, so callers may keep it.
const BuiltinEffectPlane* findBuiltinEffectPlane(int32_t type) {
  for (const auto& p : kPlanes)
    if (p.type == type) return &p;
  return nullptr;
}

const BuiltinEffectPlane& builtinEffectPlaneOrNone(int32_t type) {
  // A function-local static, so the reference returned for an unknown type stays valid just like
  // the table entries; its empty span gives a plane no values to bind.
  static constexpr BuiltinEffectPlane kNone{0, "", "", {}, false, false};
  const BuiltinEffectPlane* found = findBuiltinEffectPlane(type);
  return found != nullptr ? *found : kNone;
}

}  // namespace tolvane
