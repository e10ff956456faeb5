// The plane table of the built-in effects against the handler table: every plane's value list
// lines up with the values its handler yields per frame.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/effects/BuiltinEffectPlanes.h"
#include "engine/effects/BuiltinEffects.h"

namespace tolvane {
namespace {

TEST(BuiltinEffectPlanes, EveryHandlerTypeButTheDeveloperShaderHasAPlane) {
  std::set<int32_t> withPlane;
  for (const auto& type : builtinEffectTypes()) {
    SCOPED_TRACE(type.deviceName);
    const BuiltinEffectPlane* plane = findBuiltinEffectPlane(type.type);
    if (type.deviceName == "FxDevShader") {
      EXPECT_EQ(plane, nullptr);
      continue;
    }
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane->type, type.type);
    withPlane.insert(type.type);
  }
  EXPECT_EQ(withPlane.size(), builtinEffectPlanes().size());
  EXPECT_EQ(builtinEffectPlanes().size(), 33u);
  EXPECT_EQ(findBuiltinEffectPlane(10), nullptr);
  EXPECT_EQ(findBuiltinEffectPlane(0), nullptr);
  EXPECT_EQ(findBuiltinEffectPlane(-1), nullptr);
}

// The handler yields "state" and then one value per plane entry; a value handed out unsmoothed
// (the blur's pass count) is a plane value outside the program, every smoothed one a uniform.
TEST(BuiltinEffectPlanes, ValuesFollowTheHandlersOutputs) {
  for (const auto& plane : builtinEffectPlanes()) {
    SCOPED_TRACE(std::string(plane.fxName));
    const BuiltinEffectType* type = nullptr;
    for (const auto& t : builtinEffectTypes())
      if (t.type == plane.type) type = &t;
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(static_cast<int32_t>(plane.values.size()) + 1, type->numOutputs());
    for (size_t i = 0; i < plane.values.size(); ++i) {
      const EffectParameter& parameter = type->parameters[i + 1];
      SCOPED_TRACE(std::string(plane.values[i]));
      EXPECT_EQ(isNoGLValue(plane.values[i]), parameter.kind == ParameterKind::Plain);
      EXPECT_NE(parameter.kind, ParameterKind::Control);
      EXPECT_NE(parameter.kind, ParameterKind::State);
    }
    EXPECT_EQ(plane.values.front(), "drywet");
    EXPECT_TRUE(plane.fxName.starts_with("2dfx"));
    EXPECT_TRUE(plane.className.starts_with("Shader2d"));
  }
}

TEST(BuiltinEffectPlanes, NamesAndBindingsOfTheSpecialPlanes) {
  struct Case {
    int32_t type;
    const char* className;
    const char* fxName;
    bool aspect;
    bool texDim;
  };
  const Case cases[] = {
      {1, "Shader2dBlur", "2dfxBlur", false, false},
      {3, "Shader2dRotZoom", "2dfxRotZoom", true, false},
      {5, "Shader2dEdgeDetect", "2dfxEdgeDetection", false, false},
      {6, "Shader2dPointilize", "2dfxPointilize", false, true},
      {11, "Shader2dKaleido", "2dfxKaleido", true, false},
      {13, "Shader2dCrop", "2dfxTextureCrop", false, false},
      {26, "Shader2dShape", "2dfxShape", false, false},  // its "aspect" is a value of its own
      {34, "Shader2dBulgeTwist", "2dfxBulgeTwist", false, false},
  };
  int aspects = 0, texDims = 0;
  for (const auto& p : builtinEffectPlanes()) {
    aspects += p.bindsAspect;
    texDims += p.bindsTexDim;
  }
  EXPECT_EQ(aspects, 2);
  EXPECT_EQ(texDims, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const BuiltinEffectPlane* p = findBuiltinEffectPlane(c.type);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->className, c.className);
    EXPECT_EQ(p->fxName, c.fxName);
    EXPECT_EQ(p->bindsAspect, c.aspect);
    EXPECT_EQ(p->bindsTexDim, c.texDim);
  }
  const BuiltinEffectPlane* blur = findBuiltinEffectPlane(1);
  ASSERT_NE(blur, nullptr);
  ASSERT_EQ(blur->values.size(), 3u);
  EXPECT_EQ(blur->values[2], "quality");  // handler value 3, the pass count
  EXPECT_TRUE(isNoGLValue("quality"));
  EXPECT_FALSE(isNoGLValue("drywet"));
  EXPECT_FALSE(isNoGLValue("active"));
}

}  // namespace
}  // namespace tolvane
