#pragma once
// The output window: a visible, resizable SDL window with its own GL context (the window
// context) in the engine's share group, and the SDL events that concern it.
//
// Threads: create(), the size and display queries and pollWindowEvents() run on the main thread
// (the thread that started SDL video: the first GLContext::create()). The window context is made
// current and released by threads like any GLContext; the thread that holds it swaps its buffers.
// Without a display the window lives on SDL's offscreen driver: it is drawn into but never shown.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/platform/GLContext.h"

struct SDL_Window;

namespace tolvane {

// A size in whole points or pixels.
struct IntSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const IntSize&, const IntSize&) = default;
};

// A rectangle in whole points in SDL's global frame: origin at the top-left corner of the first
// display, y downwards; (x, y) is the top-left corner.
struct IntRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const IntRect&, const IntRect&) = default;
};

// The decorations around a window's content, in points (all 0 without a title bar or on the
// offscreen driver).
struct WindowBorders {
  int top = 0;
  int left = 0;
  int bottom = 0;
  int right = 0;
};

class OutputWindow {
 public:
  static constexpr double kDefaultRefreshHz = 60.0;

  // A window of width × height points, titled, centred on the first display, current on no
  // thread. nullptr (with a log line giving SDL's reason) when GL or the window is not available.
  static std::unique_ptr<OutputWindow> create(const std::string& title, IntSize size);
  ~OutputWindow();
  OutputWindow(const OutputWindow&) = delete;
  OutputWindow& operator=(const OutputWindow&) = delete;

  GLContext& context() { return *context_; }
  uint32_t windowID() const { return windowID_; }

  // Asks for a new content size in points; the window system answers with a kResized event
  // (pollWindowEvents), at once or later.
  void setWindowSize(IntSize size);
  // The content size in points, and the drawable's size in pixels (larger on a high-density
  // display).
  IntSize windowSize() const;
  IntSize drawableSize() const;
  // Drawable pixels per point (1 when the window has no size).
  double backingScaleFactor() const { return backingScaleFor(windowSize(), drawableSize()); }
  static double backingScaleFor(IntSize windowSize, IntSize drawableSize);
  // The refresh rate of the display that shows the window, in Hz; 60 when SDL does not know it
  // (it reports 0 for the offscreen driver and some virtual displays).
  double refreshRateHz() const;

  // The content's top-left corner in SDL's global frame (points), and moving it there.
  IntRect contentRect() const;
  void setContentRect(const IntRect& rect);
  WindowBorders borders() const;
  // Title bar and frame on or off.
  void setBordered(bool bordered);
  bool isBordered() const;
  void setAlwaysOnTop(bool onTop);
  void setTitle(const std::string& title);
  std::string title() const;
  bool isAlwaysOnTop() const;
  // Full screen at the desktop's resolution on the display that shows the window; false (logged)
  // when the window system refused.
  bool setFullscreen(bool on);
  bool isFullscreen() const;
  void raise();
  // Shown or hidden (a hidden window keeps its size, place and context).
  void setVisible(bool visible);
  bool isVisible() const;
  // Index of the display that shows the window in the display list; -1 when unknown.
  int displayIndex() const;

 private:
  explicit OutputWindow(std::unique_ptr<GLContext> context);
  // The SDL window (an SDL_Window*).
  SDL_Window* sdlWindow() const;
  std::unique_ptr<GLContext> context_;  // owns the SDL window
  uint32_t windowID_ = 0;
};

// One event of an output window.
struct WindowEvent {
  enum class Kind {
    kResized,         // the content size changed (width, height in points)
    kCloseRequested,  // the user asked to close the window
    kDisplayChanged,  // the window moved to another display (its refresh rate may differ)
    kMoved,           // the window was moved
    kDisplaysChanged, // a display was connected or disconnected (windowID 0)
    kKeyDown,         // a key was pressed over the window (key, modifiers)
    kMouseButtonDown, // a mouse button was pressed over the window (button, position)
    kMouseButtonUp,   // a mouse button was let go over the window (button, position)
    kMouseMoved,      // the mouse moved over the window (position)
  };
  Kind kind = Kind::kResized;
  uint32_t windowID = 0;
  IntSize size;
  // kKeyDown: the key's SDL key code (letters and digits are their lower-case ASCII codes,
  // Escape 27) and whether Ctrl / Shift were held.
  int32_t key = 0;
  bool ctrl = false;
  bool shift = false;
  // Mouse events: the button (1 left, 2 middle, 3 right) and the position in the window's content,
  // in points from its top-left corner.
  int button = 0;
  int x = 0;
  int y = 0;
};

// SDL video runs on a window system with at least one display (not on the offscreen driver):
// windows made now can be seen. Main thread.
bool hasWindowSystem();

// A modal question with two buttons (SDL message box); true when the first button was chosen.
// False without a window system or when the box could not be shown (logged).
bool askQuestion(const std::string& title, const std::string& text, const std::string& yesButton,
                 const std::string& noButton);

// A modal message with an OK button (SDL message box); logged when it cannot be shown.
void showMessage(const std::string& title, const std::string& text);

// Keeps the screen saver and display blanking off while the program runs (SDL video must have
// started). Returns whether the screen saver is now off.
bool keepDisplayAwake();

// Takes every pending SDL event and hands the window events above to the handler, in order; other
// events are dropped. Main thread; nothing when SDL video has not started. Returns the number of
// events taken.
size_t pollWindowEvents(const std::function<void(const WindowEvent&)>& handler);

}  // namespace tolvane
