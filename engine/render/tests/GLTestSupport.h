#pragma once
// GL test helpers: one headless engine context per test process (SDL offscreen driver on Mesa),
// made current on the test's thread by the GLTest fixture, and pixel read-back.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/platform/GLContext.h"
#include "engine/render/GLObjects.h"

namespace tolvane::testing {

using RGBA8 = std::array<uint8_t, 4>;

// The process's test context (made on first use; nullptr when GL is not available).
GLContext* testContext();

// Makes the test context current for each test and checks that the test left no GL error.
class GLTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  GLContext& context() { return *testContext(); }
};

// One pixel of a framebuffer's colour attachment 0 (the framebuffer must be usable in the current
// context). Leaves GL_READ_FRAMEBUFFER bound to it.
RGBA8 readPixel(GLuint framebuffer, int x, int y);
// Reads a whole texture (level 0) as RGBA8 rows, bottom row first.
std::vector<uint8_t> readTexture(GLuint texture, int width, int height);
// Fills a rectangle of the bound draw framebuffer with a colour (scissored clear).
void fillRect(int x, int y, int width, int height, RGBA8 color);

}  // namespace tolvane::testing
