#pragma once
// The GL test fixture of every folder's GL tests: one headless engine context per test process
// (SDL's offscreen driver on Mesa, made on first use), made current on the test's thread for each
// test, and read-back helpers. Every helper runs on the thread whose context is current.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/platform/GLContext.h"

namespace tolvane::testing {

using RGBA8 = std::array<uint8_t, 4>;

// The process's test context (made on first use; nullptr when GL is not available). It lives to
// the end of the process.
GLContext* testContext();

// Makes the test context current for each test and checks that the test left no GL error.
class GLTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static GLContext* context() { return testContext(); }
};

// One pixel of a framebuffer's colour attachment 0 (the framebuffer must be usable in the current
// context). Leaves GL_READ_FRAMEBUFFER bound to it.
RGBA8 readPixel(GLuint framebuffer, int x, int y);

// Each channel of got within tolerance of want; the failure names both colours.
::testing::AssertionResult colourNear(RGBA8 got, RGBA8 want, int tolerance = 3);
// A texture's level 0 as 8-bit pixels of `format` (GL_RGBA, GL_RED, ...) with `channels` bytes a
// pixel, rows from row 0 (the bottom row). Leaves the texture bindings as they were.
std::vector<uint8_t> readTexture(GLuint texture, GLenum format = GL_RGBA, int channels = 4);
// The width or height (GL_TEXTURE_WIDTH, GL_TEXTURE_HEIGHT) of a texture's level 0.
GLint textureSide(GLuint texture, GLenum which);
// The 2D texture bound to a texture unit (GL_TEXTURE0 + n); leaves the active unit as it was.
GLuint boundTexture(GLenum unit);
// Identity texture, model-view and projection matrices, then one white quad over the whole
// viewport with texture coordinates from (0, 0) to (texRight, texTop): 1 for 2D textures, the
// texture's size in pixels for rectangle textures.
void drawFullScreenQuad(float texRight = 1.0f, float texTop = 1.0f);
// Fills a rectangle of the bound draw framebuffer with a colour (scissored clear).
void fillRect(int x, int y, int width, int height, RGBA8 color);

}  // namespace tolvane::testing
