#pragma once
// Test helpers for the mixer programs (blend, crossfade and feedback shaders): pictures as
// tables of 8-bit RGBA texels, one draw of a mode's program over a small target with a plain
// full-screen quad, and the read-back as straight RGBA in 0..1.

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/render/GLObjects.h"
#include "engine/render/Shader.h"
#include "engine/render/GLObjects.h"
#include "testing/GLTest.h"

namespace tolvane::testing {

// One texel, 0..255 per channel.
using Texel = std::array<int, 4>;
// A colour in 0..1 per channel.
using Colour = std::array<double, 4>;

inline Colour toColour(const Texel& t) {
  return {t[0] / 255.0, t[1] / 255.0, t[2] / 255.0, t[3] / 255.0};
}

// A picture of width x height texels, row 0 at the bottom (GL order), nearest filtering.
GLTexture makePicture(int width, int height, const std::vector<Texel>& texels);

// Builds a mixer program from the build's resources (noTransformCF.vert + the fragment shader).
std::unique_ptr<Shader> buildMixerProgram(std::string_view fragmentShader);

// Sets a float uniform when the program has it; returns whether it had it.
bool setFloatUniform(const Shader& shader, const char* name, float value);

// The bound framebuffer's pixels over (0, 0, width, height), row 0 at the bottom, as colours.
std::vector<Colour> readColours(int width, int height);

// Draws `program` with `first` on unit 0 ("sourceA") and `second` on unit 1 ("sourceB") over a
// width x height target; returns the target's pixels (row 0 at the bottom) as colours.
std::vector<Colour> drawMixer(const Shader& program, GLuint first, GLuint second, int width, int height);

// The largest difference in any channel, in 8-bit steps.
double differenceInSteps(const Colour& expected, const Colour& actual);

}  // namespace tolvane::testing
