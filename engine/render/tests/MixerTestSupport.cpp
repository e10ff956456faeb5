/*
 * Helpers for drawing mixer programs in tests. makePicture turns a texel table into a
 * nearest-filtered texture. buildMixerProgram compiles a program and points its sampler uniforms
 * at units 0 and 1, and setFloatUniform sets its float parameters. drawMixer binds the two
 * pictures to those units, draws once into a temporary target, and reads the result back through
 * readColours. differenceInSteps compares read-back colours with expected ones in 8-bit steps.
 */
#include "engine/render/tests/MixerTestSupport.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/render/MixerShaders.h"
#include "engine/render/TextureSourceFBO.h"

namespace tolvane::testing {

// Texels are flattened to bytes, and each value is converted to uint8_t, so 256 becomes 0. A table
// shorter than width x height is padded with zero bytes, and a longer one is cut off. For example,
// a 2 x 2 picture given three texels gets an all-zero fourth texel.
GLTexture makePicture(int width, int height, const std::vector<Texel>& texels) {
  std::vector<uint8_t> bytes;
  bytes.reserve(texels.size() * 4);
  for (const Texel& t : texels)
    for (int c : t) bytes.push_back(static_cast<uint8_t>(c));
  bytes.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  GLTexture texture = GLTexture::generate();
  glBindTexture(GL_TEXTURE_2D, texture.name());
  // Nearest filtering with clamped edges makes each texel sample as exactly its own value.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The unpack alignment stays at 1 after return.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

// Returns nullptr when the program fails to build. Each sampler is set only when the program has
// it, so a program that reads only one source still builds.
std::unique_ptr<Shader> buildMixerProgram(std::string_view fragmentShader) {
  auto shader = Shader::initWithVertexShaderFileName(std::string(kMixerVertexShader), std::string(fragmentShader));
  if (!shader) return nullptr;
  if (auto first = shader->findUniform<UniformSampler2D>("sourceA")) first->setData(0);
  if (auto second = shader->findUniform<UniformSampler2D>("sourceB")) second->setData(1);
  return shader;
}

// Returns false and changes nothing when the program has no float uniform of that name.
bool setFloatUniform(const Shader& shader, const char* name, float value) {
  auto uniform = shader.findUniform<Uniform1f>(name);
  if (!uniform) return false;
  uniform->setData(value);
  return true;
}

// Reads from the currently bound read framebuffer starting at the origin. Each byte is divided by
// 255, so 128 becomes about 0.50196.
std::vector<Colour> readColours(int width, int height) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
  std::vector<Colour> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (size_t i = 0; i < pixels.size(); ++i)
    for (size_t c = 0; c < 4; ++c) pixels[i][c] = bytes[i * 4 + c] / 255.0;
  return pixels;
}

std::vector<Colour> drawMixer(const Shader& program, GLuint first, GLuint second, int width, int height) {
  // The target exists only inside this call, so its pixels must be read before it is destroyed at
  // return.
  TextureSourceFBO target(static_cast<uint32_t>(width), static_cast<uint32_t>(height), false);
  target.BindFBO();
  // Blending is off so the target receives the program's output unchanged.
  glDisable(GL_BLEND);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, second);
  glActiveTexture(GL_TEXTURE0);
  // Unit 0 is bound last, so it is the active unit for the draw.
  glBindTexture(GL_TEXTURE_2D, first);
  program.useProgramAndSendUniformValues();
  drawFullScreenQuad();
  glUseProgram(0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);

  // Read while the target is still bound and before the framebuffer binding is reset.
  std::vector<Colour> pixels = readColours(width, height);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return pixels;
}

// Takes the largest absolute channel difference scaled by 255. For example, expected 0.5 against
// read 0.50196 gives about 0.5 steps.
double differenceInSteps(const Colour& expected, const Colour& actual) {
  double worst = 0.0;
  for (size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(expected[c] - actual[c]) * 255.0);
  return worst;
}

}  // namespace tolvane::testing
