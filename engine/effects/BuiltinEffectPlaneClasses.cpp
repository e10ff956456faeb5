/*
 * Effect planes for the built-in shader effects, each driven by a table entry that gives its class
 * name, its program and its value names. initParameters builds the parameter list: an active value
 * that lives outside the program, then each named value, either held on the CPU side or bound to a
 * float uniform of the program. It also caches optional aspect and texture-size uniforms, which
 * setAspect and setTextureDims later fill. makeBuiltinEffectPlane turns a type number into its
 * concrete class through a function table, but only for types that the effect table knows.
 */
#include "engine/effects/BuiltinEffectPlaneClasses.h"

#include <array>
#include <string>

#include "engine/effects/EffectPlaneRules.h"
#include "engine/platform/Log.h"

namespace tolvane {

namespace {

// The start value for the active value, for CPU-side values and for the aspect uniform.
constexpr float kStartValue = 1.0f;
// The texture size uniform holds 1024x1024 until setTextureDims supplies the real size.
constexpr float kStartTexDim = 1024.0f;

}  // namespace

BuiltinFxPlane::BuiltinFxPlane(const BuiltinEffectPlane& entry, kivCrypto crypto)
    : TexturedPlane2dFX(entry.fxName, std::move(crypto)), entry_(entry) {
  setName(std::string(entry.className));
}

bool BuiltinFxPlane::initParameters() {
  // An entry without a program name has no plane of its own. Returning false leaves the parameter
  // list unset.
  if (entry_.fxName.empty()) {
    LogFormat("built-in effect type %d has no plane of its own; the effect stays off", static_cast<int>(deviceType()));
    return false;
  }
  const std::shared_ptr<Shader> program = getShader();
  if (!program) {
    LogFormat("%s: no program from %s; the effect stays off", name().c_str(), fShaderName().c_str());
    return false;
  }
  ParameterList list;
  list.reserve(entry_.values.size() + 1);
  // The active value always comes first, so the entry's values start at index 1.
  list.push_back(std::make_shared<Uniform1fnoGL>(std::string(kActiveValueName), kStartValue));
  for (std::string_view valueName : entry_.values) {
    const std::string key(valueName);
    if (isNoGLValue(valueName)) {
      list.push_back(std::make_shared<Uniform1fnoGL>(key, kStartValue));
      continue;
    }
    std::shared_ptr<Uniform1f> uniform = program->findUniform<Uniform1f>(key);
    // A single missing uniform aborts the whole setup and discards the list built so far.
    if (!uniform) {
      LogFormat("%s: %s has no float uniform \"%s\"; the effect stays off", name().c_str(), fShaderName().c_str(),
                key.c_str());
      return false;
    }
    list.push_back(std::move(uniform));
  }
  // A missing aspect or texture-size uniform is not an error: the pointer stays null and the
  // setters below do nothing.
  if (entry_.bindsAspect) {
    aspectRatio_ = program->findUniform<Uniform1f>(std::string(kAspectUniformName));
    if (aspectRatio_) aspectRatio_->setData(kStartValue);
  }
  if (entry_.bindsTexDim) {
    texDim_ = program->findUniform<Uniform2f>(std::string(kTexDimUniformName));
    if (texDim_) texDim_->setData(glm::vec2(kStartTexDim, kStartTexDim));
  }
  setParams(std::move(list));
  return true;
}

int32_t Shader2dBlur::multipassRender() {
  const ParameterList& list = getParams();
  // A list too short to hold the quality value, or a quality value that is not a Uniform1f, gives
  // 0 passes.
  if (list.size() <= kQualityIndex) return 0;
  const auto* quality = dynamic_cast<const Uniform1f*>(list[kQualityIndex].get());
  return quality ? passCountForValue(quality->data()) : 0;
}

void Shader2dRotZoom::setAspect(float aspect) {
  if (aspectRatio_) aspectRatio_->setData(aspect);
}

void Shader2dKaleido::setAspect(float aspect) {
  if (aspectRatio_) aspectRatio_->setData(aspect);
}

void Shader2dPointilize::setTextureDims(SizeD size) {
  if (texDim_) texDim_->setData(glm::vec2(uniformValueFromDouble(size.width), uniformValueFromDouble(size.height)));
}

namespace {

using Maker = std::shared_ptr<TexturedPlane2dFX> (*)(const kivCrypto&);

template <typename Plane>
std::shared_ptr<TexturedPlane2dFX> make(const kivCrypto& crypto) {
  return std::make_shared<Plane>(crypto);
}

struct PlaneMaker {
  int32_t type;
  Maker maker;
};

// Every class of the header by its type; the table's entries must all be here (checked by a
// test against BuiltinEffectPlanes.h).
constexpr std::array<PlaneMaker, 33> kMakers{{
    {1, &make<Shader2dBlur>},           {2, &make<Shader2dBrCoSa>},       {3, &make<Shader2dRotZoom>},
    {4, &make<Shader2dChroma>},         {5, &make<Shader2dEdgeDetect>},   {6, &make<Shader2dPointilize>},
    {7, &make<Shader2dRGB>},            {8, &make<Shader2dMedian>},       {9, &make<Shader2dGlow>},
    {11, &make<Shader2dKaleido>},       {12, &make<Shader2dLevels>},      {13, &make<Shader2dCrop>},
    {14, &make<Shader2dLoFi>},          {15, &make<Shader2dDanpix>},      {16, &make<Shader2dGlutch>},
    {17, &make<Shader2dWaveGlass>},     {18, &make<Shader2dHueRotate>},   {19, &make<Shader2dOneHue>},
    {20, &make<Shader2dHSBShift>},      {21, &make<Shader2dNoise>},       {22, &make<Shader2dSlitscan>},
    {23, &make<Shader2dBend>},          {24, &make<Shader2dSineThreshold>}, {25, &make<Shader2dRGBShift>},
    {26, &make<Shader2dShape>},         {27, &make<Shader2dSlitglow>},    {28, &make<Shader2dKaputt>},
    {29, &make<Shader2dWave>},          {30, &make<Shader2dHueSat>},      {31, &make<Shader2dFade>},
    {32, &make<Shader2dCrossHatch>},    {33, &make<Shader2dPolygonize>},  {34, &make<Shader2dBulgeTwist>},
}};

}  // namespace

std::shared_ptr<TexturedPlane2dFX> makeBuiltinEffectPlane(int32_t type, const kivCrypto& crypto) {
  // A type is made only if the effect table lists it. A listed type without a row in kMakers still
  // returns null below.
  if (findBuiltinEffectPlane(type) == nullptr) return nullptr;
  for (const PlaneMaker& m : kMakers)
    if (m.type == type) return m.maker(crypto);
  return nullptr;
}

}  // namespace tolvane
