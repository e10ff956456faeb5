#pragma once
// The preview window of a camera source, as the source drives it: its title, shown or hidden,
// floating above other windows or not, and the newest camera frame. The real window is an SDL
// window on the main thread (CapturePreviewWindow.h); tests give the source a fake.
//
// Every call returns at once from any thread: the window does its work on its own thread, and a
// frame handed over replaces the one not yet shown (the newest wins).

#include <functional>
#include <memory>
#include <string>

#include "engine/sources/capture/CaptureProvider.h"

namespace tolvane {

class PreviewWindowPort {
 public:
  virtual ~PreviewWindowPort() = default;
  virtual void setTitle(const std::string& title) = 0;
  // True: shown, in front, with keyboard focus. False: hidden (the window is kept).
  virtual void setShown(bool shown) = 0;
  // True: above normal windows.
  virtual void setFloating(bool floating) = 0;
  // Called for every frame while the window is shown.
  virtual void showFrame(const CaptureFrameRef& frame) = 0;
};

// Makes a source's preview window; nullptr for none.
using PreviewWindowFactory = std::function<std::unique_ptr<PreviewWindowPort>()>;

}  // namespace tolvane
