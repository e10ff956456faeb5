// The effect planes on a headless context with shaders written by the test: one class per
// built-in type with its value list, the on/off rule, pass counts, the aspect and texdim
// bindings, and what a plane does when its program cannot be built.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <typeinfo>

#include "engine/effects/BuiltinEffectPlaneClasses.h"
#include "engine/effects/tests/EffectTestShaders.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class EffectPlanesTest : public testing::GLTest {
 protected:
  std::shared_ptr<TexturedPlane2dFX> make(int32_t type) { return makeBuiltinEffectPlane(type, shaders_.crypto()); }
  float valueOf(const TexturedPlane2dFX& plane, size_t index) {
    return std::dynamic_pointer_cast<Uniform1f>(plane.getParams().at(index))->data();
  }
  testing::EffectTestShaders shaders_;
};

TEST_F(EffectPlanesTest, EveryBuiltInTypeGetsItsClassWithItsValuesInHandlerOrder) {
  for (const auto& entry : builtinEffectPlanes()) {
    SCOPED_TRACE(entry.className);
    auto plane = make(entry.type);
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane->name(), entry.className);
    EXPECT_EQ(plane->deviceType(), entry.type);
    EXPECT_EQ(plane->fShaderName(), std::string(entry.fxName) + ".frag");
    EXPECT_EQ(plane->vShaderName(), "noTransform.vert");
    EXPECT_TRUE(plane->isActive()) << "starts with active = 1";
    EXPECT_FALSE(plane->glstate().blendEnable());
    const auto& list = plane->getParams();
    ASSERT_EQ(list.size(), entry.values.size() + 1);
    EXPECT_EQ(list[0]->paramName(), "active");
    EXPECT_EQ(list[0]->location(), Uniform::kNoLocation);
    for (size_t i = 0; i < entry.values.size(); ++i) {
      EXPECT_EQ(list[i + 1]->paramName(), entry.values[i]);
      // Every value but "quality" is a uniform of the program.
      EXPECT_EQ(list[i + 1]->location() == Uniform::kNoLocation, isNoGLValue(entry.values[i])) << entry.values[i];
    }
  }
  // The five classes that change an operation are their own classes.
  EXPECT_EQ(typeid(*make(1)), typeid(Shader2dBlur));
  EXPECT_EQ(typeid(*make(9)), typeid(Shader2dGlow));
  EXPECT_EQ(typeid(*make(3)), typeid(Shader2dRotZoom));
  EXPECT_EQ(typeid(*make(11)), typeid(Shader2dKaleido));
  EXPECT_EQ(typeid(*make(6)), typeid(Shader2dPointilize));
  EXPECT_EQ(typeid(*make(2)), typeid(Shader2dBrCoSa));
  for (int32_t type : {0, 10, 35, 36, 37, -1}) EXPECT_EQ(make(type), nullptr) << type;
}

// The engine's own effect shaders: every plane builds and binds every value of its list.
TEST_F(EffectPlanesTest, EveryBuiltInShaderOfTheEngineGivesAnActivePlane) {
  testing::LogCapture log;
  for (const auto& entry : builtinEffectPlanes()) {
    auto plane = makeBuiltinEffectPlane(entry.type);
    ASSERT_NE(plane, nullptr);
    EXPECT_FALSE(plane->programFailed()) << entry.className;
    EXPECT_EQ(plane->getParams().size(), entry.values.size() + 1) << entry.className;
    EXPECT_TRUE(plane->isActive()) << entry.className;
  }
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(EffectPlanesTest, ValuesArriveByPositionAndTheStateDecidesByTruncation) {
  auto plane = make(2);  // "active", "drywet", "br", "co", "sa"
  plane->updateValuesUsingDeviceParameters({1.0, 0.25, 0.5, -0.75, 2.0});
  EXPECT_FLOAT_EQ(valueOf(*plane, 1), 0.25f);
  EXPECT_FLOAT_EQ(valueOf(*plane, 4), 2.0f);
  struct Case {
    double state;
    bool on;
  };
  const Case cases[] = {{0.0, false}, {0.5, false}, {-0.5, false}, {1.0, true}, {2.0, true},
                        {-1.0, true}, {kNaN, false}, {1e300, true}};
  for (const auto& c : cases) {
    plane->updateValuesUsingDeviceParameters({c.state, 0.25, 0.5, -0.75, 2.0});
    EXPECT_EQ(plane->isActive(), c.on) << c.state;
  }
  // A short list sets what it has; a long one what the plane has; huge values stay finite.
  plane->updateValuesUsingDeviceParameters({1.0, 1e300});
  EXPECT_EQ(valueOf(*plane, 1), std::numeric_limits<float>::max());
  EXPECT_FLOAT_EQ(valueOf(*plane, 2), 0.5f);
  plane->updateValuesUsingDeviceParameters({1.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  EXPECT_FLOAT_EQ(valueOf(*plane, 4), 0.4f);
}

TEST_F(EffectPlanesTest, PassCountsComeFromQualityForBlurFiveForGlowOneOtherwise) {
  auto blur = make(1);  // "active", "drywet", "width", "quality"
  struct Case {
    double quality;
    int32_t passes;
  };
  const Case cases[] = {{0.9, 0}, {2.7, 2}, {5.0, 5}, {1.0, 1}, {-2.0, 0}, {kNaN, 0}, {1e300, 64}, {100.0, 64}};
  for (const auto& c : cases) {
    blur->updateValuesUsingDeviceParameters({1.0, 1.0, 1.0, c.quality});
    EXPECT_EQ(blur->multipassRender(), c.passes) << c.quality;
  }
  auto glow = make(9);
  glow->updateValuesUsingDeviceParameters({1.0, 1.0, 0.5, 0.5});
  EXPECT_EQ(glow->multipassRender(), 5);
  EXPECT_EQ(make(2)->multipassRender(), 1);
  EXPECT_EQ(TexturedPlane2dFX().multipassRender(), 1);
}

TEST_F(EffectPlanesTest, AspectAndTexdimFollowTheChainOnlyWhereBound) {
  for (int32_t type : {3, 11}) {
    auto plane = make(type);
    auto aspect = plane->getShader()->findUniform<Uniform1f>("aspect");
    ASSERT_NE(aspect, nullptr) << type;
    EXPECT_FLOAT_EQ(aspect->data(), 1.0f);
    plane->setAspect(16.0f / 9.0f);
    EXPECT_FLOAT_EQ(aspect->data(), 16.0f / 9.0f);
  }
  auto pointilize = make(6);
  auto texdim = pointilize->getShader()->findUniform<Uniform2f>("texdim");
  ASSERT_NE(texdim, nullptr);
  EXPECT_EQ(texdim->data(), glm::vec2(1024.0f, 1024.0f));
  pointilize->setTextureDims({1920.0, 1080.0});
  EXPECT_EQ(texdim->data(), glm::vec2(1920.0f, 1080.0f));
  pointilize->setAspect(2.0f);  // not bound: nothing changes
  // Planes that bind neither take both without effect.
  auto plain = make(2);
  plain->setAspect(3.0f);
  plain->setTextureDims({10.0, 10.0});
  EXPECT_EQ(plain->getShader()->findUniformByName("aspect"), nullptr);
}

TEST_F(EffectPlanesTest, ThePlainPlaneNeverDrawsAndTakesAnyList) {
  TexturedPlane2dFX plain;
  EXPECT_FALSE(plain.isActive());
  plain.updateValuesUsingDeviceParameters({1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0});
  plain.updateValuesUsingDeviceParameters({});
  EXPECT_FALSE(plain.isActive());
  EXPECT_EQ(plain.getShader(), nullptr);
  EXPECT_EQ(plain.deviceType(), -1);
  EXPECT_TRUE(plain.getParams().empty());
}

// A plane class made for a type the table has no plane for (10 and 36 have none, 99 is no type)
// is made without a program: it never draws, whatever values it gets, and says so once.
TEST_F(EffectPlanesTest, APlaneClassOfATypeWithoutATableEntryIsMadeOffInsteadOfCrashing) {
  testing::LogCapture log;
  const uint64_t builds = TexturedPlane2dFX::programBuildsTried();
  std::vector<std::shared_ptr<TexturedPlane2dFX>> planes{std::make_shared<Shader2dPlane<10>>(shaders_.crypto()),
                                                         std::make_shared<Shader2dPlane<36>>(shaders_.crypto()),
                                                         std::make_shared<Shader2dPlane<99>>(shaders_.crypto())};
  for (const auto& plane : planes) {
    plane->updateValuesUsingDeviceParameters({1.0, 1.0, 1.0, 1.0});
    EXPECT_FALSE(plane->isActive());
    EXPECT_EQ(plane->getShader(), nullptr);
    EXPECT_TRUE(plane->getParams().empty());
  }
  EXPECT_EQ(planes[2]->deviceType(), 99);
  EXPECT_EQ(TexturedPlane2dFX::programBuildsTried(), builds) << "nothing to build";
  EXPECT_EQ(log.count("has no plane of its own"), 3u);
  EXPECT_EQ(log.lines().size(), 3u);
}

// A program that does not build, or lacks a uniform of its list, leaves the plane off for its
// whole life: one attempt, one log line for the failure, none per frame.
TEST_F(EffectPlanesTest, AFailingProgramIsTriedOnceAndLoggedOnce) {
  const BuiltinEffectPlane& rgb = *findBuiltinEffectPlane(7);
  shaders_.writeRaw(std::string(rgb.fxName) + ".frag", "#version 120\nvoid main() { gl_FragColor = vec3(1.0) }\n");
  testing::LogCapture log;
  const uint64_t before = TexturedPlane2dFX::programBuildsTried();
  auto plane = make(7);
  EXPECT_TRUE(plane->programFailed());
  EXPECT_FALSE(plane->isActive());
  for (int frame = 0; frame < 5; ++frame) {
    plane->updateValuesUsingDeviceParameters({1.0, 1.0, 1.0, 1.0, 1.0, 1.0});
    EXPECT_EQ(plane->getShader(), nullptr);
    EXPECT_FALSE(plane->isActive());
  }
  EXPECT_EQ(TexturedPlane2dFX::programBuildsTried() - before, 1u);
  EXPECT_EQ(log.count("Failed to compile fragment shader"), 1u);
  EXPECT_EQ(log.count("Shader2dRGB: no program"), 1u);

  // A program without "G": built, but no value list.
  shaders_.writeRaw(std::string(rgb.fxName) + ".frag",
                    "#version 120\nuniform sampler2D sourceA;\nuniform float drywet, R, B, A;\n"
                    "void main() { gl_FragColor = texture2D(sourceA, gl_TexCoord[0].st) * vec4(R, drywet, B, A); }\n");
  log.clear();
  auto lacking = make(7);
  EXPECT_FALSE(lacking->programFailed());
  EXPECT_TRUE(lacking->getParams().empty());
  lacking->updateValuesUsingDeviceParameters({1.0, 1.0, 1.0, 1.0, 1.0, 1.0});
  EXPECT_FALSE(lacking->isActive());
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.count("has no float uniform \"G\""), 1u);
}

}  // namespace
}  // namespace tolvane
