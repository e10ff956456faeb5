#pragma once
// A headless GL context for the GL tests of the sources (SDL's offscreen driver), current on the
// test's thread, and readback helpers.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/platform/GLContext.h"

namespace tolvane::sourcetest {

class SourcesGLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!context()) context() = GLContext::create("sources test");
  }
  void SetUp() override {
    ASSERT_TRUE(context()) << "no GL context";
    ASSERT_TRUE(context()->makeCurrent());
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }

  // One context for the whole binary (made on the main thread, as the platform asks).
  static std::unique_ptr<GLContext>& context() {
    static std::unique_ptr<GLContext> instance;
    return instance;
  }

  // The texture's level 0 as 8-bit pixels of `format` (GL_RGBA, GL_RED, ...), rows from row 0.
  static std::vector<uint8_t> readTexture(GLuint texture, GLenum format, int channels) {
    GLint width = 0, height = 0;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return pixels;
  }

  static GLint textureSide(GLuint texture, GLenum which) {
    GLint value = 0;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, which, &value);
    glBindTexture(GL_TEXTURE_2D, 0);
    return value;
  }

  static GLuint boundTexture(GLenum unit) {
    GLint active = 0, name = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glActiveTexture(unit);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    glActiveTexture(static_cast<GLenum>(active));
    return static_cast<GLuint>(name);
  }
};

}  // namespace tolvane::sourcetest
