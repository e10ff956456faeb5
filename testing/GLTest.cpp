/*
 * Gives GL tests a fixture that makes one shared, process-wide context current and watches it for
 * GL errors, plus helpers to read back pixels and textures and to draw. SetUp drains errors left
 * by earlier code and TearDown expects none from the test, then unbinds the framebuffer and
 * program so the next test starts from the defaults. The texture queries bind through a scoped
 * helper that restores the active unit and its binding afterwards, so the state a test set up is
 * left as it was.
 */
#include "testing/GLTest.h"

#include "engine/render/GLState.h"

namespace tolvane::testing {

GLContext* testContext() {
  // Kept to the end of the process: tearing GL down during static destruction gains nothing.
  static GLContext* context = GLContext::create("test").release();
  return context;
}

void GLTest::SetUp() {
  ASSERT_NE(testContext(), nullptr) << "no headless GL context (SDL_VIDEODRIVER=offscreen, Mesa)";
  ASSERT_TRUE(testContext()->makeCurrent());
  // glGetError reports one flag per call, so it is called until clear, dropping errors raised
  // before this test.
  while (glGetError() != GL_NO_ERROR) {
  }
}

void GLTest::TearDown() {
  // Skipped when SetUp failed before a context was made current, since GL calls need a current
  // context.
  if (GLContext::current() != nullptr) {
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
  }
}

::testing::AssertionResult colourNear(RGBA8 got, RGBA8 want, int tolerance) {
  // Each channel may differ by up to tolerance; a larger gap in any channel fails with both
  // colours in the message.
  for (size_t i = 0; i < 4; ++i)
    if (std::abs(int(got[i]) - int(want[i])) > tolerance)
      return ::testing::AssertionFailure() << "got (" << int(got[0]) << ", " << int(got[1]) << ", " << int(got[2])
                                           << ", " << int(got[3]) << ") want (" << int(want[0]) << ", "
                                           << int(want[1]) << ", " << int(want[2]) << ", " << int(want[3]) << ")";
  return ::testing::AssertionSuccess();
}

RGBA8 readPixel(GLuint framebuffer, int x, int y) {
  RGBA8 pixel{};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  // Pack alignment 1 writes the one RGBA pixel with no row padding; the given framebuffer stays
  // bound for reading afterwards.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
  return pixel;
}

namespace {

// Binds a texture on unit 0 for the length of a read and restores the unit and its binding.
class ScopedTextureOnUnit0 {
 public:
  // The active unit is saved before switching and the old binding is read on unit 0, so the
  // destructor can restore both in reverse order.
  explicit ScopedTextureOnUnit0(GLuint texture) {
    glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit_);
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous_);
    glBindTexture(GL_TEXTURE_2D, texture);
  }
  ~ScopedTextureOnUnit0() {
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous_));
    glActiveTexture(static_cast<GLenum>(activeUnit_));
  }
  ScopedTextureOnUnit0(const ScopedTextureOnUnit0&) = delete;
  ScopedTextureOnUnit0& operator=(const ScopedTextureOnUnit0&) = delete;

 private:
  GLint activeUnit_ = GL_TEXTURE0;
  GLint previous_ = 0;
};

}  // namespace

std::vector<uint8_t> readTexture(GLuint texture, GLenum format, int channels) {
  ScopedTextureOnUnit0 bound(texture);
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  // The buffer holds channels bytes per pixel over level 0's size, so channels must match the byte
  // count that format gives.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

GLint textureSide(GLuint texture, GLenum which) {
  ScopedTextureOnUnit0 bound(texture);
  GLint value = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, which, &value);
  return value;
}

// Switches to the requested unit only to read its binding, then switches back, so the active unit
// is left as it was found.
GLuint boundTexture(GLenum unit) {
  GLint active = 0, name = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glActiveTexture(unit);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
  glActiveTexture(static_cast<GLenum>(active));
  return static_cast<GLuint>(name);
}

void fillRect(int x, int y, int width, int height, RGBA8 color) {
  // The scissor limits glClear to the rectangle; the clear colour stays set after the call
  // returns.
  glEnable(GL_SCISSOR_TEST);
  glScissor(x, y, width, height);
  glClearColor(color[0] / 255.0f, color[1] / 255.0f, color[2] / 255.0f, color[3] / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

void drawFullScreenQuad(float texRight, float texTop) { tolvane::drawFullScreenQuad(texRight, texTop); }

}  // namespace tolvane::testing
