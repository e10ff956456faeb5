#pragma once
// Camera: sets up the GL state and the projection for one render into a target of a given size.
// The shorter side of the view spans 2 units, which the unit quad of the planes fills; the longer
// side shows more. After drawToView() the modelview matrix is current (and the identity), so the
// planes' transforms go onto it.
//
// Render queue, render context current.

#include "engine/render/Drawables.h"
#include "engine/render/TextureSource.h"

namespace tolvane {

// The glOrtho bounds of a view: (-x, x, -y, y).
struct CameraProjection {
  float x = 1.0f;
  float y = 1.0f;
};

class Camera : public Object3D {
 public:
  // Depth test and blending off, the clip-volume hint to GL_NICEST, identity texture, modelview
  // and projection matrices, 2D textures unbound on units 1 and 0 (unit 0 active).
  void setGLState();
  // setGLState, the viewport (0, 0, width, height) and the projection; modelview left current.
  // Sizes are truncated to integers and taken as at least 1 x 1.
  void drawToView(const SizeD& size);

  // The projection of a view: a = width / height; x = max(1, a); y = 1/a below 1, else 1.
  static CameraProjection projectionForSize(const SizeD& size);
  // Width and height truncated to integers, each at least 1.
  static void viewportForSize(const SizeD& size, int& width, int& height);
};

}  // namespace tolvane
