/*
 * Sends the blend and texture-unit value objects to the current GL context, and adds free
 * fixed-function helpers for sampling, texture-unit cleanup and a full-screen quad. Nothing is
 * read back except texture-unit counts, so each call rewrites all the state it covers.
 */
#include "engine/render/GLState.h"

#include <algorithm>

#include "engine/platform/Log.h"

namespace tolvane {

glState glState::defaultState() {
  glState state;
  state.blendEnable_ = true;
  return state;
}

// Only the destination factor differs from the default constructor, so blending stays off; GL_ONE
// takes effect only after setBlending(true).
glState glState::defaultStateNoBlending() {
  glState state;
  state.blendDst_ = GL_ONE;
  return state;
}

void glState::sendToGL() const {
  if (blendEnable_)
    glEnable(GL_BLEND);
  else
    glDisable(GL_BLEND);
  glBlendFunc(blendSrc_, blendDst_);
  glBlendEquation(blendEquation_);
}

std::string glState::description() const {
  return stringFormat("blend enabe=%u, blend_src=%u, blend_dst=%u", blendEnable_ ? 1u : 0u,
                      blendSrc_, blendDst_);
}

void glTextureState::sendToGL() const {
  glEnable(target_);
  glActiveTexture(nr_);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, static_cast<GLint>(envMode_));
}

void glTextureState::unbindAllTexturesStartingFrom(GLenum first, GLenum last) const {
  if (last < first) return;
  GLint units = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  // Clamps to the last real unit: with 16 combined units, GL_TEXTURE31 becomes GL_TEXTURE15. A
  // query that returns 0 or less leaves `last` unchanged.
  if (units > 0) last = std::min<GLenum>(last, GL_TEXTURE0 + static_cast<GLenum>(units) - 1);
  if (last < first) return;
  // Starting at last + 1 and decrementing inside the test visits `last` down to `first` inclusive,
  // without stepping below `first`.
  for (GLenum unit = last + 1; unit-- > first;) {
    glActiveTexture(unit);
    glBindTexture(target_, 0);
  }
  glActiveTexture(first);
}

void glTextureState::unbindAllTextures() const {
  unbindAllTexturesStartingFrom(GL_TEXTURE0, GL_TEXTURE31);
}

void glTextureState::unbindFirstTwoTextures() const {
  unbindAllTexturesStartingFrom(GL_TEXTURE0, GL_TEXTURE1);
}

std::string glTextureState::description() const {
  return stringFormat("envmode=%u", envMode_);
}

void setLinearClampSampling(GLenum target) {
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void disableFixedFunctionTexturingFrom(GLenum first) {
  GLint units = 0;
  glGetIntegerv(GL_MAX_TEXTURE_UNITS, &units);
  // A negative count is treated as zero, so the loop does not run.
  for (GLenum unit = GL_TEXTURE0 + static_cast<GLenum>(std::max(units, 0)); unit-- > first;) {
    glActiveTexture(unit);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_TEXTURE_RECTANGLE);
  }
  glActiveTexture(first);
}

void drawFullScreenQuad(float texRight, float texTop) {
  // GL_MODELVIEW comes last, so it stays the current matrix mode for the caller.
  for (GLenum mode : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
    glMatrixMode(mode);
    glLoadIdentity();
  }
  glColor4f(1, 1, 1, 1);
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex2f(-1, -1);
  glTexCoord2f(texRight, 0);
  glVertex2f(1, -1);
  glTexCoord2f(texRight, texTop);
  glVertex2f(1, 1);
  glTexCoord2f(0, texTop);
  glVertex2f(-1, 1);
  glEnd();
}

}  // namespace tolvane
