#pragma once
// The plane classes of the built-in effects, one per device type with a plane of its own (the
// table in BuiltinEffectPlanes.h gives each its fx name and value names). Most only bind their
// values: Shader2dPlane<type> does that from the table. Five change one operation:
//   Shader2dBlur        passes = "quality" (truncated toward zero, 0 below 1, at most 64)
//   Shader2dGlow        always 5 passes, each on the previous pass's output
//   Shader2dRotZoom     "aspect" follows the chain picture's aspect
//   Shader2dKaleido     the same
//   Shader2dPointilize  "texdim" follows the chain picture's size
//
// Threads and failures as TexturedPlane2dFX.h: made on the render queue with the render context
// current; a program that lacks one of the type's uniforms leaves the plane without a value list
// (never active), logged once when the plane is made.

#include <cstdint>
#include <memory>

#include "engine/effects/BuiltinEffectPlanes.h"
#include "engine/effects/TexturedPlane2dFX.h"

namespace tolvane {

// A built-in effect's plane from its table entry (which outlives it: the table is static).
class BuiltinFxPlane : public TexturedPlane2dFX {
 public:
  BuiltinFxPlane(const BuiltinEffectPlane& entry, kivCrypto crypto);

  // The value list: "active" (1, no GL location), then the table's names in order: the
  // program's float uniforms, "quality" a value of the plane's own (1). Binds "aspect" (1) and
  // "texdim" (1024, 1024) where the table says so. False, and no list, when the program or one
  // of the uniforms is missing, or the entry is the one without a plane.
  bool initParameters();
  const BuiltinEffectPlane& entry() const { return entry_; }

 private:
  const BuiltinEffectPlane& entry_;
};

// The plane of one built-in type. A type without a table entry gets a plane without a program
// or values (it never draws), logged once when made.
template <int32_t Type>
class Shader2dPlane : public BuiltinFxPlane {
 public:
  explicit Shader2dPlane(kivCrypto crypto = kivCrypto()) : BuiltinFxPlane(entryOf(), std::move(crypto)) {
    setDeviceType(Type);
    initParameters();
  }
  static constexpr int32_t kType = Type;

 private:
  static const BuiltinEffectPlane& entryOf() { return builtinEffectPlaneOrNone(Type); }
};

class Shader2dBlur final : public Shader2dPlane<1> {
 public:
  using Shader2dPlane::Shader2dPlane;
  // The index of "quality" in the value list.
  static constexpr size_t kQualityIndex = 3;
  int32_t multipassRender() override;
};

class Shader2dGlow final : public Shader2dPlane<9> {
 public:
  using Shader2dPlane::Shader2dPlane;
  static constexpr int32_t kPasses = 5;
  int32_t multipassRender() override { return kPasses; }
};

class Shader2dRotZoom final : public Shader2dPlane<3> {
 public:
  using Shader2dPlane::Shader2dPlane;
  void setAspect(float aspect) override;
};

class Shader2dKaleido final : public Shader2dPlane<11> {
 public:
  using Shader2dPlane::Shader2dPlane;
  void setAspect(float aspect) override;
};

class Shader2dPointilize final : public Shader2dPlane<6> {
 public:
  using Shader2dPlane::Shader2dPlane;
  void setTextureDims(SizeD size) override;
};

using Shader2dBrCoSa = Shader2dPlane<2>;
using Shader2dChroma = Shader2dPlane<4>;
using Shader2dEdgeDetect = Shader2dPlane<5>;
using Shader2dRGB = Shader2dPlane<7>;
using Shader2dMedian = Shader2dPlane<8>;
using Shader2dLevels = Shader2dPlane<12>;
using Shader2dCrop = Shader2dPlane<13>;
using Shader2dLoFi = Shader2dPlane<14>;
using Shader2dDanpix = Shader2dPlane<15>;
using Shader2dGlutch = Shader2dPlane<16>;
using Shader2dWaveGlass = Shader2dPlane<17>;
using Shader2dHueRotate = Shader2dPlane<18>;
using Shader2dOneHue = Shader2dPlane<19>;
using Shader2dHSBShift = Shader2dPlane<20>;
using Shader2dNoise = Shader2dPlane<21>;
using Shader2dSlitscan = Shader2dPlane<22>;
using Shader2dBend = Shader2dPlane<23>;
using Shader2dSineThreshold = Shader2dPlane<24>;
using Shader2dRGBShift = Shader2dPlane<25>;
using Shader2dShape = Shader2dPlane<26>;
using Shader2dSlitglow = Shader2dPlane<27>;
using Shader2dKaputt = Shader2dPlane<28>;
using Shader2dWave = Shader2dPlane<29>;
using Shader2dHueSat = Shader2dPlane<30>;
using Shader2dFade = Shader2dPlane<31>;
using Shader2dCrossHatch = Shader2dPlane<32>;
using Shader2dPolygonize = Shader2dPlane<33>;
using Shader2dBulgeTwist = Shader2dPlane<34>;

// The plane of a built-in device type (its class above, program built, values bound); nullptr
// for a type without a plane of its own. Render queue, render context current.
std::shared_ptr<TexturedPlane2dFX> makeBuiltinEffectPlane(int32_t type, const kivCrypto& crypto = kivCrypto());

}  // namespace tolvane
