#pragma once
// The output-window controller's ports over the real output window (SDL, through
// engine/platform), the machine's displays and the GL view controller; and the window's events
// turned into the controller's window events and keyboard shortcuts.
//
// The one place where the window system's frame (y downwards from the top of the first display,
// rectangles by their top-left corner) and the devices' frame (y upwards from the bottom of the
// first display, rectangles by their bottom-left corner) meet: toDeviceFrame / toWindowSystemFrame.
//
// Full screen: SDL has no will/did notifications; toggleFullScreen() calls the controller's
// "will" operation, switches, and posts the "did" operation to the main loop.
//
// Main thread only.

#include <optional>
#include <vector>

#include "engine/app/OutputPorts.h"
#include "engine/platform/Displays.h"
#include "engine/platform/MainLoop.h"
#include "engine/platform/OutputWindow.h"

namespace tolvane {

class FullscreenWindowController;
class OpenGLViewController;

// A rectangle of the window system's frame in the devices' frame, and back (whole points, halves
// away from zero, each value clamped to ±2^30), given the height of the first display.
RectD toDeviceFrame(const IntRect& rect, double primaryDisplayHeight);
IntRect toWindowSystemFrame(const RectD& rect, double primaryDisplayHeight);

class OutputWindowPorts : public WindowPort, public DisplayPort, public OutputViewPort {
 public:
  // The view controller's window must exist and outlive this object.
  OutputWindowPorts(MainLoop& mainLoop, OpenGLViewController& view);

  // The controller that receives the window's events (not owned; set before events arrive).
  void setController(FullscreenWindowController* controller) { controller_ = controller; }
  // One window event (main thread, from the event pump): resize and move ends that the
  // controller did not cause itself, close requests, display changes; others are ignored here.
  void handleEvent(const WindowEvent& event);
  // Reads the display list again (after a display change).
  void refreshDisplays();

  // WindowPort
  RectD frame() const override;
  RectD frameRectForContentRect(const RectD& content) const override;
  RectD contentRectForFrameRect(const RectD& frame) const override;
  void setFrame(const RectD& frame) override;
  SizeD glAreaSize() const override;
  SizeD glAreaBackingSize() const override;
  bool isFullscreen() const override;
  void toggleFullScreen() override;
  void setLevel(int level) override;
  bool isTitled() const override;
  void setTitled(bool titled) override;
  void setTitle(const std::string& title) override;
  std::optional<uint32_t> displayNumber() const override;
  void makeKeyAndOrderFront() override;

  // DisplayPort
  std::vector<OutputDisplay> displays() const override;

  // OutputViewPort
  void setRenderSize(SizeD size) override;
  void stopDisplayLink() override;
  void startDisplayLink() override;
  void changeViewportSize(SizeD pixels) override;

 private:
  double primaryHeight() const;

  MainLoop& mainLoop_;
  OpenGLViewController& view_;
  OutputWindow& window_;
  FullscreenWindowController* controller_ = nullptr;
  std::vector<DisplayDescription> displayList_;
  // The content rectangle the controller last asked for: the resize and move events it causes
  // are not the user's.
  std::optional<IntRect> requested_;
};

}  // namespace tolvane
