// The process's program cache on a headless context: planes with the same shader texts share one
// program with values of their own, a failed build is cached and said once, and idle programs are
// let go beyond the bound while programs in use stay.

#include <gtest/gtest.h>

#include <string>

#include "engine/render/ProgramCache.h"
#include "engine/render/TextureSourceFBO.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::GLTest;
using testing::RGBA8;

constexpr const char* kPassVertex = "#version 120\nvoid main() { gl_Position = gl_Vertex; }\n";
constexpr const char* kColorFragment = "#version 120\nuniform vec4 color;\nvoid main() { gl_FragColor = color; }\n";

// Draws the shader over a 4 x 4 target and reads the middle.
RGBA8 drawnBy(const Shader& shader) {
  TextureSourceFBO target(4, 4, false);
  target.BindFBO();
  shader.useProgramAndSendUniformValues();
  glBegin(GL_QUADS);
  glVertex2f(-1, -1);
  glVertex2f(1, -1);
  glVertex2f(1, 1);
  glVertex2f(-1, 1);
  glEnd();
  glUseProgram(0);
  const RGBA8 pixel = testing::readPixel(target.FrameBuffer(), 2, 2);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return pixel;
}

using ProgramCacheTest = GLTest;

TEST_F(ProgramCacheTest, TheSameTextsShareOneProgramAndEachShaderKeepsItsOwnValues) {
  ProgramCache& cache = ProgramCache::shared();
  const uint64_t builds = cache.builds();
  auto red = cache.shaderFor(kPassVertex, kColorFragment);
  auto green = cache.shaderFor(kPassVertex, kColorFragment);
  ASSERT_TRUE(red && green);
  EXPECT_EQ(cache.builds() - builds, 1u);
  EXPECT_EQ(red->program(), green->program());
  EXPECT_TRUE(red->sharesProgram());
  red->findUniform<Uniform4f>("color")->setData({1.0f, 0.0f, 0.0f, 1.0f});
  green->findUniform<Uniform4f>("color")->setData({0.0f, 1.0f, 0.0f, 1.0f});
  EXPECT_EQ(drawnBy(*red), (RGBA8{255, 0, 0, 255}));
  EXPECT_EQ(drawnBy(*green), (RGBA8{0, 255, 0, 255}));
  EXPECT_EQ(drawnBy(*red), (RGBA8{255, 0, 0, 255}));
  // The program outlives either of its shaders.
  const GLuint name = red->program();
  red.reset();
  EXPECT_EQ(glIsProgram(name), GL_TRUE);
  EXPECT_EQ(drawnBy(*green), (RGBA8{0, 255, 0, 255}));
}

TEST_F(ProgramCacheTest, AFailedBuildIsCachedAndSaidOnce) {
  testing::LogCapture log;
  ProgramCache& cache = ProgramCache::shared();
  const std::string broken = "#version 120\nvoid main() { gl_FragColor = vec3(1.0) }\n";
  int built = 0;
  auto build = [&] {
    ++built;
    return ProgramCache::compileAndLink(kPassVertex, broken);
  };
  EXPECT_EQ(cache.shaderFor(kPassVertex, broken, "broken effect", build), nullptr);
  EXPECT_EQ(cache.shaderFor(kPassVertex, broken, "broken effect", build), nullptr);
  EXPECT_EQ(built, 1);
  ASSERT_EQ(log.count("broken effect: fragment: "), 1u);
  EXPECT_TRUE(log.contains("error")) << log.lines().front();
  // The plain build's failure is said in Shader's words, once too.
  log.clear();
  const std::string other = "#version 120\nvoid main() { gl_FragColor = vec2(1.0); }\n";
  EXPECT_EQ(cache.shaderFor(kPassVertex, other), nullptr);
  EXPECT_EQ(cache.shaderFor(kPassVertex, other), nullptr);
  EXPECT_EQ(log.count("Failed to compile fragment shader"), 1u);
}

TEST_F(ProgramCacheTest, IdleProgramsBeyondTheBoundAreLetGoAndProgramsInUseStay) {
  ProgramCache& cache = ProgramCache::shared();
  auto held = cache.shaderFor(kPassVertex, kColorFragment);
  ASSERT_TRUE(held);
  const GLuint heldName = held->program();
  GLuint firstIdle = 0;
  for (size_t i = 0; i < ProgramCache::kMaxIdleEntries + 20; ++i) {
    const std::string fragment = "#version 120\nvoid main() { gl_FragColor = vec4(" + std::to_string(i) + ".0); }\n";
    auto shader = cache.shaderFor(kPassVertex, fragment);
    ASSERT_TRUE(shader);
    if (i == 0) firstIdle = shader->program();
  }
  // The held program, the idle ones up to the bound, and the last one, let go after its request.
  EXPECT_LE(cache.size(), ProgramCache::kMaxIdleEntries + 2);
  EXPECT_EQ(glIsProgram(firstIdle), GL_FALSE) << "the least recently asked-for idle program went";
  // The program in use was not evicted: asking again builds nothing and gives the same program.
  const uint64_t builds = cache.builds();
  auto again = cache.shaderFor(kPassVertex, kColorFragment);
  EXPECT_EQ(cache.builds(), builds);
  EXPECT_EQ(again->program(), heldName);
}

}  // namespace
}  // namespace tolvane
