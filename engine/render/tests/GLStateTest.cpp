// glState and glTextureState against the GL state they set.

#include <gtest/gtest.h>

#include "engine/render/GLObjects.h"
#include "engine/render/GLState.h"
#include "testing/GLTest.h"

namespace tolvane {
namespace {

using GLStateTest = testing::GLTest;

// Each case is sent over deliberately wrong GL state, so every value it checks must be written by
// sendToGL itself. The equation is expected to come back as GL_FUNC_ADD even for states that turn
// blending off.
TEST_F(GLStateTest, ReadyMadeBlendStatesReachGLInFull) {
  struct Case {
    const char* what;
    glState state;
    GLboolean blend;
    GLenum src;
    GLenum dst;
    const char* description;
  };
  // A default-constructed glState has blending off but still carries the same source and
  // destination factors as defaultState.
  const Case cases[] = {
      {"init", glState(), GL_FALSE, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, "blend enabe=0, blend_src=770, blend_dst=771"},
      {"defaultState", glState::defaultState(), GL_TRUE, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA,
       "blend enabe=1, blend_src=770, blend_dst=771"},
      {"defaultStateNoBlending", glState::defaultStateNoBlending(), GL_FALSE, GL_SRC_ALPHA, GL_ONE,
       "blend enabe=0, blend_src=770, blend_dst=1"},
  };
  for (const Case& c : cases) {
    // Start from the opposite state: nothing is cached between calls.
    glEnable(GL_BLEND);
    glBlendFunc(GL_ZERO, GL_ZERO);
    glBlendEquation(GL_FUNC_SUBTRACT);
    c.state.sendToGL();
    GLint src = 0, dst = 0, equation = 0;
    glGetIntegerv(GL_BLEND_SRC_RGB, &src);
    glGetIntegerv(GL_BLEND_DST_RGB, &dst);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &equation);
    EXPECT_EQ(glIsEnabled(GL_BLEND), c.blend) << c.what;
    EXPECT_EQ(static_cast<GLenum>(src), c.src) << c.what;
    EXPECT_EQ(static_cast<GLenum>(dst), c.dst) << c.what;
    EXPECT_EQ(static_cast<GLenum>(equation), static_cast<GLenum>(GL_FUNC_ADD)) << c.what;
    EXPECT_EQ(c.state.description(), c.description) << c.what;
  }
  // Leaves blending off so later tests on the shared context start without it.
  glDisable(GL_BLEND);
}

// Binds a distinct texture on units 0 to 2, then checks which units each unbind call clears and
// which unit it leaves active.
TEST_F(GLStateTest, UnbindingTextureUnits) {
  GLTexture textures[3] = {GLTexture::generate(), GLTexture::generate(), GLTexture::generate()};
  auto bindAll = [&] {
    for (GLenum unit = 0; unit < 3; ++unit) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, textures[unit].name());
    }
  };
  // Changes the active unit as a side effect, so the active unit must be read before calling it.
  auto boundOn = [](GLenum unit) {
    glActiveTexture(unit);
    GLint name = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    return name;
  };
  glTextureState state;
  EXPECT_EQ(state.description(), "envmode=7681");

  bindAll();
  state.unbindFirstTwoTextures();
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  // unbindFirstTwoTextures ends with unit 0 active, even though bindAll left unit 2 active.
  EXPECT_EQ(active, GL_TEXTURE0);
  EXPECT_EQ(boundOn(GL_TEXTURE0), 0);
  EXPECT_EQ(boundOn(GL_TEXTURE1), 0);
  EXPECT_EQ(boundOn(GL_TEXTURE2), static_cast<GLint>(textures[2].name()));

  // The last unit below the first: nothing happens, not even a change of the active unit.
  bindAll();
  state.unbindAllTexturesStartingFrom(GL_TEXTURE2, GL_TEXTURE1);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  // Unit 2 is still active because bindAll finished on it, not because the call chose it.
  EXPECT_EQ(active, GL_TEXTURE2);
  EXPECT_EQ(boundOn(GL_TEXTURE1), static_cast<GLint>(textures[1].name()));

  bindAll();
  state.unbindAllTextures();
  for (GLenum unit = 0; unit < 3; ++unit) EXPECT_EQ(boundOn(GL_TEXTURE0 + unit), 0);
  // Restores unit 0 as active, since boundOn left unit 2 active.
  glActiveTexture(GL_TEXTURE0);
}

// Both unit 3 and unit 0 hold GL_MODULATE, and unit 0 is active beforehand. The test checks that
// sendToGL leaves unit 0 active and writes GL_REPLACE into its environment.
TEST_F(GLStateTest, TextureStateSendsItsUnitAndEnvironment) {
  glActiveTexture(GL_TEXTURE3);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glActiveTexture(GL_TEXTURE0);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glTextureState::defaultState().sendToGL();
  GLint active = 0, mode = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
  EXPECT_EQ(active, GL_TEXTURE0);
  EXPECT_EQ(mode, GL_REPLACE);
  EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
  // sendToGL enabled 2D texturing; it is disabled again so it does not leak into other tests.
  glDisable(GL_TEXTURE_2D);
}

}  // namespace
}  // namespace tolvane
