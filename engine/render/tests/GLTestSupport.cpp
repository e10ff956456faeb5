/*
 * Helpers for GL tests that share one headless context for the whole process. testContext creates
 * that context on first use and never destroys it. GLTest::SetUp makes it current on the test's
 * thread and clears stale error flags. TearDown fails the test on any error left behind and
 * unbinds the framebuffer and program. The read-back and fill helpers act on whatever context is
 * current when they are called.
 */
#include "engine/render/tests/GLTestSupport.h"

#include <memory>

namespace tolvane::testing {

// The function-local static is initialised only once, so a failed create leaves nullptr for the
// rest of the process and is never retried.
GLContext* testContext() {
  // Kept to the end of the process: tearing GL down during static destruction gains nothing.
  static GLContext* context = GLContext::create("test").release();
  return context;
}

void GLTest::SetUp() {
  ASSERT_NE(testContext(), nullptr) << "no headless GL context (SDL_VIDEODRIVER=offscreen, Mesa)";
  ASSERT_TRUE(testContext()->makeCurrent());
  // glGetError hands back one flag per call, so loop until none is left; errors from context
  // creation or earlier tests are not blamed on this test.
  while (glGetError() != GL_NO_ERROR) {
  }
}

void GLTest::TearDown() {
  // TearDown also runs after a failed SetUp, when no context may be current; glGetError would then
  // have nothing to report.
  if (GLContext::current() != nullptr) {
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
  }
}

RGBA8 readPixel(GLuint framebuffer, int x, int y) {
  RGBA8 pixel{};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  // The pack alignment stays at 1 after return.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
  return pixel;
}

std::vector<uint8_t> readTexture(GLuint texture, int width, int height) {
  // The size is computed in size_t so the product cannot overflow int; 256 x 256 gives 262144
  // bytes.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  GLint previous = 0;
  // Saves and restores the 2D binding of the active unit only, so callers keep their own binding
  // there.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return pixels;
}

void fillRect(int x, int y, int width, int height, RGBA8 color) {
  // The scissor limits glClear to the rectangle. The clear colour is left changed afterwards.
  glEnable(GL_SCISSOR_TEST);
  glScissor(x, y, width, height);
  glClearColor(color[0] / 255.0f, color[1] / 255.0f, color[2] / 255.0f, color[3] / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

}  // namespace tolvane::testing
