#include "engine/render/Camera.h"

#include <algorithm>
#include <cmath>

#include <epoxy/gl.h>

namespace tolvane {

void Camera::viewportForSize(const SizeD& size, int& width, int& height) {
  // A zero, negative or non-finite size (a window being made, a bad message) would give a
  // viewport GL refuses and a projection of NaNs.
  auto clamp = [](double v) {
    if (!std::isfinite(v) || v < 1.0) return 1;
    return static_cast<int>(std::min(v, 1.0e9));
  };
  width = clamp(size.width);
  height = clamp(size.height);
}

CameraProjection Camera::projectionForSize(const SizeD& size) {
  int width = 1;
  int height = 1;
  viewportForSize(size, width, height);
  const float a = static_cast<float>(width) / static_cast<float>(height);
  return CameraProjection{std::max(1.0f, a), a < 1.0f ? 1.0f / a : 1.0f};
}

void Camera::setGLState() {
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  // Only where the driver knows the hint; elsewhere GL would answer GL_INVALID_ENUM.
  if (epoxy_has_gl_extension("GL_EXT_clip_volume_hint")) glHint(GL_CLIP_VOLUME_CLIPPING_HINT_EXT, GL_NICEST);
  glMatrixMode(GL_TEXTURE);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void Camera::drawToView(const SizeD& size) {
  setGLState();
  int width = 1;
  int height = 1;
  viewportForSize(size, width, height);
  glViewport(0, 0, width, height);
  const CameraProjection p = projectionForSize(size);
  glOrtho(-p.x, p.x, -p.y, p.y, 0.0001, -100.0);
  // The planes' transforms belong on the modelview matrix, not on the projection.
  glMatrixMode(GL_MODELVIEW);
}

}  // namespace tolvane
