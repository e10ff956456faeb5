#pragma once
// The camera sources' real preview window: an SDL window (OutputWindow) made, drawn and destroyed
// on the main thread, showing the newest camera frame scaled to fill its content.
//
// The engine names its main loop once (setPreviewWindowLoop); every source then gets its window
// through makePreviewWindow(), which returns at once: the window itself is made on the main
// loop. Without a window system (SDL's offscreen driver, no display) the main loop logs one line
// and no window is made; the calls then change nothing.
//
// Threads: the port's calls come from the source's queues and only post work to the main loop;
// frames are handed over under a small lock (the newest replaces the one not drawn yet) and at
// most one draw is waiting on the loop, so neither the capture thread nor the render queue ever
// waits for the window.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/platform/MainLoop.h"
#include "engine/sources/capture/PreviewWindowPort.h"

namespace tolvane {

// The loop that owns the preview windows (the program's main loop), or nullptr: sources made
// afterwards have no window.
void setPreviewWindowLoop(MainLoop* loop);
// A preview window on the named loop; nullptr when no loop is named.
std::unique_ptr<PreviewWindowPort> makePreviewWindow();

class CapturePreviewWindow final : public PreviewWindowPort {
 public:
  explicit CapturePreviewWindow(MainLoop& loop);
  ~CapturePreviewWindow() override;

  void setTitle(const std::string& title) override;
  void setShown(bool shown) override;
  void setFloating(bool floating) override;
  void showFrame(const CaptureFrameRef& frame) override;

  // Frames drawn into the window so far (any thread).
  uint64_t framesShown() const;
  // Main thread (tests): draws the last frame again and reads the pixel at (x, y) of the content,
  // from its top-left corner, as RGBA. Zeros without a window or a frame.
  std::array<uint8_t, 4> readPixel(int x, int y);
  // Main thread (tests): the window exists, is shown, and its title and always-on-top state.
  struct WindowState {
    bool exists = false;
    bool visible = false;
    bool alwaysOnTop = false;
    std::string title;
  };
  WindowState windowState() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane
