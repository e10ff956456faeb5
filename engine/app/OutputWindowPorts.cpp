/*
 * Adapts the SDL output window, the cached display list and the GL view controller to the
 * controller's window, display and view ports. Rectangles cross between the window system's
 * top-down frame and the devices' bottom-up frame using the first display's height. Window frames
 * become content rectangles by adding or removing the window's borders. setFrame records the
 * content rectangle it asks for, so handleEvent can tell the resize and move events it caused from
 * the user's and forward only the user's to the controller. Display descriptions are read at
 * construction and again on display events.
 */
#include "engine/app/OutputWindowPorts.h"

#include <algorithm>
#include <cmath>

#include "engine/app/FullscreenWindowController.h"
#include "engine/platform/Log.h"
#include "engine/scene/OpenGLView.h"
#include "engine/scene/Scene.h"

namespace tolvane {

// Flips y about the first display's height. With height 1080, a rect at y=100 of height 200 has
// its bottom edge 300 from the top, so its device y is 1080-300=780.
RectD toDeviceFrame(const IntRect& rect, double primaryDisplayHeight) {
  return RectD{static_cast<double>(rect.x), primaryDisplayHeight - static_cast<double>(rect.y + rect.height),
               static_cast<double>(rect.width), static_cast<double>(rect.height)};
}

IntRect toWindowSystemFrame(const RectD& rect, double primaryDisplayHeight) {
  // A position from the devices may lie anywhere in 32 bits; the window system gets it clamped
  // to a range its arithmetic cannot overflow.
  auto whole = [](double v) {
    // 1<<30 is exact in double, so after the clamp lround stays inside int range. NaN and
    // infinities become 0.
    constexpr double kLimit = 1 << 30;
    return static_cast<int>(std::lround(std::isfinite(v) ? std::clamp(v, -kLimit, kLimit) : 0.0));
  };
  return IntRect{whole(rect.x), whole(primaryDisplayHeight - (rect.y + rect.height)), whole(rect.width),
                 whole(rect.height)};
}

OutputWindowPorts::OutputWindowPorts(MainLoop& mainLoop, OpenGLViewController& view)
    : mainLoop_(mainLoop), view_(view), window_(*view.window()) {
  // The list must be filled before any frame conversion, because primaryHeight() reads its first
  // entry.
  refreshDisplays();
}

void OutputWindowPorts::refreshDisplays() { displayList_ = listDisplays(); }

double OutputWindowPorts::primaryHeight() const {
  // With no displays the height is 0, so the flip just negates the bottom edge.
  return displayList_.empty() ? 0.0 : static_cast<double>(displayList_.front().bounds.height);
}

void OutputWindowPorts::handleEvent(const WindowEvent& event) {
  // Until setController is called, every event is dropped, display changes included.
  if (controller_ == nullptr) return;
  if (event.kind == WindowEvent::Kind::kDisplaysChanged) {
    refreshDisplays();
    controller_->displayConfigurationChanged();
    return;
  }
  // A display-configuration change concerns every window; every other event must belong to this
  // window.
  if (event.windowID != window_.windowID()) return;
  switch (event.kind) {
    case WindowEvent::Kind::kResized:
      if (requested_ && requested_->width == event.size.width && requested_->height == event.size.height) {
        // Only the size half is cleared. A negative width marks the size as no longer awaited,
        // while a pending move is still matched.
        requested_->width = -1;  // the controller's own resize has arrived
      } else {
        controller_->windowDidEndLiveResize();
      }
      break;
    case WindowEvent::Kind::kMoved: {
      IntRect now = window_.contentRect();
      if (requested_ && requested_->x == now.x && requested_->y == now.y) {
        // INT32_MIN marks the position as no longer awaited.
        requested_->x = INT32_MIN;  // the controller's own move has arrived
      } else {
        controller_->windowDidMove();
      }
      break;
    }
    case WindowEvent::Kind::kCloseRequested:
      controller_->windowShouldClose();
      break;
    case WindowEvent::Kind::kDisplayChanged:
      refreshDisplays();
      break;
    default:
      break;
  }
}

RectD OutputWindowPorts::frame() const { return frameRectForContentRect(toDeviceFrame(window_.contentRect(), primaryHeight())); }

RectD OutputWindowPorts::frameRectForContentRect(const RectD& content) const {
  const WindowBorders b = window_.borders();
  // Device y points up, so the bottom border lowers the origin. Content at y=100 with a bottom
  // border of 4 gives a frame y of 96.
  return RectD{content.x - b.left, content.y - b.bottom, content.width + b.left + b.right,
               content.height + b.top + b.bottom};
}

RectD OutputWindowPorts::contentRectForFrameRect(const RectD& frame) const {
  const WindowBorders b = window_.borders();
  return RectD{frame.x + b.left, frame.y + b.bottom, frame.width - b.left - b.right, frame.height - b.top - b.bottom};
}

void OutputWindowPorts::setFrame(const RectD& frame) {
  const IntRect content = toWindowSystemFrame(contentRectForFrameRect(frame), primaryHeight());
  const IntRect before = window_.contentRect();
  requested_ = content;
  // What does not change sends no event, so it is not waited for.
  if (before.width == content.width && before.height == content.height) requested_->width = -1;
  // If neither part changes, both halves are marked settled, and no later event is mistaken for
  // the controller's.
  if (before.x == content.x && before.y == content.y) requested_->x = INT32_MIN;
  window_.setContentRect(content);
}

SizeD OutputWindowPorts::glAreaSize() const {
  // The status bar's strip is not the GL area's.
  const IntSize size = window_.windowSize();
  // The inset is in points, like windowSize. The clamp keeps a window shorter than the strip at
  // height 0 instead of negative.
  return SizeD{static_cast<double>(size.width), std::max(0.0, static_cast<double>(size.height) - view_.bottomInset())};
}

SizeD OutputWindowPorts::glAreaBackingSize() const {
  const IntSize size = window_.drawableSize();
  // The inset is scaled to pixels: 22 points at scale 2 remove 44 rows from the drawable.
  const double inset = view_.bottomInset() * window_.backingScaleFactor();
  return SizeD{static_cast<double>(size.width), std::max(0.0, static_cast<double>(size.height) - inset)};
}

bool OutputWindowPorts::isFullscreen() const { return window_.isFullscreen(); }

void OutputWindowPorts::toggleFullScreen() {
  if (controller_ == nullptr) return;
  if (!window_.isFullscreen()) {
    controller_->windowWillEnterFullScreen();
    const bool entered = window_.setFullscreen(true);
    // The "did" call is posted rather than made directly, so it runs on a later main-loop turn,
    // after this call has returned.
    mainLoop_.post([this, entered] {
      // A refused entry ends as a plain exit: the window goes back to its place.
      if (entered)
        controller_->windowDidEnterFullScreen();
      else
        controller_->windowDidExitFullScreen();
    });
  } else {
    controller_->windowWillExitFullScreen();
    // If leaving full screen fails, the "will" has already been sent, and no exit notification is
    // posted.
    if (!window_.setFullscreen(false)) return;
    mainLoop_.post([this] { controller_->windowDidExitFullScreen(); });
  }
}

// Any level above normal means always on top; the window system knows no finer levels.
void OutputWindowPorts::setLevel(int level) { window_.setAlwaysOnTop(level > kWindowLevelNormal); }

bool OutputWindowPorts::isTitled() const { return window_.isBordered(); }

void OutputWindowPorts::setTitled(bool titled) { window_.setBordered(titled); }

void OutputWindowPorts::setTitle(const std::string& title) { window_.setTitle(title); }

std::optional<uint32_t> OutputWindowPorts::displayNumber() const {
  const int index = window_.displayIndex();
  // The window's display index is checked against the cached list, so a list read before a change
  // yields nullopt rather than a wrong entry.
  if (index < 0 || static_cast<size_t>(index) >= displayList_.size()) return std::nullopt;
  return displayList_[static_cast<size_t>(index)].number;
}

void OutputWindowPorts::makeKeyAndOrderFront() { window_.raise(); }

std::vector<OutputDisplay> OutputWindowPorts::displays() const {
  std::vector<OutputDisplay> out;
  const double height = primaryHeight();
  for (const DisplayDescription& d : displayList_) {
    OutputDisplay display;
    display.number = d.number;
    display.frame = toDeviceFrame(d.bounds, height);
    display.visibleFrame = toDeviceFrame(d.usableBounds, height);
    display.deviceSize = SizeD{static_cast<double>(d.pixelSize.width), static_cast<double>(d.pixelSize.height)};
    display.vendor = d.vendor;
    display.model = d.model;
    display.productName = d.productName;
    out.push_back(std::move(display));
  }
  return out;
}

void OutputWindowPorts::setRenderSize(SizeD size) { view_.setRenderSize(size); }

void OutputWindowPorts::stopDisplayLink() { view_.stop(); }

void OutputWindowPorts::startDisplayLink() { view_.start(); }

void OutputWindowPorts::changeViewportSize(SizeD pixels) {
  // Without a scene the new size is not passed on.
  if (Scene* scene = view_.getSceneRef()) scene->changeViewportSizeTo(pixels);
}

}  // namespace tolvane
