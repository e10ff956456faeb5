#pragma once
// What the output-window controller needs of the window, the displays and the GL view. The
// controller owns these interfaces; OutputWindowPorts implements them over the SDL output window,
// and the tests fake them.
//
// Frame of every rectangle and point here (the devices' frame, kept on the wire in "pos" and
// "/output window"): global points, origin at the bottom-left corner of the first display, y
// upwards; a rectangle's (x, y) is its bottom-left corner. The adapter converts to and from the
// window system's frame in one place.
//
// Threads: main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/render/TextureSource.h"

namespace tolvane {

struct PointD {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const PointD&, const PointD&) = default;
};

// Whether inner lies wholly inside outer (edges may touch).
inline bool rectContainsRect(const RectD& outer, const RectD& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// Whether p lies in r (left and bottom edges in, right and top edges out).
inline bool rectContainsPoint(const RectD& r, PointD p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// One display as the controller sees it.
struct OutputDisplay {
  uint32_t number = 0;      // stays with the display while it is connected
  RectD frame;              // the whole display
  RectD visibleFrame;       // without panels and docks
  SizeD deviceSize;         // the mode's size in pixels
  uint32_t vendor = 0xFFFFFFFF;
  uint32_t model = 0xFFFFFFFF;
  std::string productName;  // from the monitor; empty when it does not say
};

class DisplayPort {
 public:
  virtual ~DisplayPort() = default;
  // The displays in order; the first is the primary display.
  virtual std::vector<OutputDisplay> displays() const = 0;
};

// Window levels: normal, always on top, and the level the window takes after full screen.
inline constexpr int kWindowLevelNormal = 0;
inline constexpr int kWindowLevelFloating = 3;
inline constexpr int kWindowLevelAfterFullScreen = 25;

class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // The frame: the content with its title bar.
  virtual RectD frame() const = 0;
  virtual RectD frameRectForContentRect(const RectD& content) const = 0;
  virtual RectD contentRectForFrameRect(const RectD& frame) const = 0;
  // Moves and sizes the window at once, without animation.
  virtual void setFrame(const RectD& frame) = 0;
  // The size of the area the GL view is placed in (the content without the status bar).
  virtual SizeD glAreaSize() const = 0;
  // The GL area in drawable pixels.
  virtual SizeD glAreaBackingSize() const = 0;
  virtual bool isFullscreen() const = 0;
  // Enters or leaves full screen on the display that shows the window; the will/did events
  // reach the controller's windowWill…/windowDid… operations, the did events later on the main
  // loop.
  virtual void toggleFullScreen() = 0;
  virtual void setLevel(int level) = 0;
  virtual bool isTitled() const = 0;
  virtual void setTitled(bool titled) = 0;
  virtual void setTitle(const std::string& title) = 0;
  // The number of the display that shows the window; nothing when unknown.
  virtual std::optional<uint32_t> displayNumber() const = 0;
  virtual void makeKeyAndOrderFront() = 0;
};

// The GL view controller's side the output window uses.
class OutputViewPort {
 public:
  virtual ~OutputViewPort() = default;
  virtual void setRenderSize(SizeD size) = 0;
  // The display link is stopped around frame changes made by the controller.
  virtual void stopDisplayLink() = 0;
  virtual void startDisplayLink() = 0;
  // The Scene's viewport in drawable pixels (the backing scale changed).
  virtual void changeViewportSize(SizeD pixels) = 0;
};

// The status bar under the picture.
class StatusBarPort {
 public:
  virtual ~StatusBarPort() = default;
  // Shown: the strip is drawn under the picture and its figures are sampled; hidden: neither.
  virtual void setStatusBarShown(bool shown) = 0;
  // The GPU's name, and the render size's text.
  virtual void setStatusText(const std::string& text) = 0;
  virtual void setResolutionText(const std::string& text) = 0;
};

}  // namespace tolvane
