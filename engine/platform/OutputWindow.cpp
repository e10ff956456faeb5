/*
 * Wraps an SDL window that belongs to a GLContext. Each method fetches the SDL_Window from the
 * context and calls SDL directly; only the window ID, read once at construction, is kept for
 * matching events. askQuestion, keepDisplayAwake, hasWindowSystem and pollWindowEvents return at
 * once when SDL video has not started. pollWindowEvents turns the SDL events it recognises into
 * WindowEvent values and consumes the rest without passing them on.
 */
#include "engine/platform/OutputWindow.h"

#include <SDL.h>

#include "engine/platform/Log.h"

namespace tolvane {

std::unique_ptr<OutputWindow> OutputWindow::create(const std::string& title, IntSize size) {
  if (size.width <= 0 || size.height <= 0) {
    LogFormat("output window: refusing a window of %d x %d", size.width, size.height);
    return nullptr;
  }
  // The lambda captures title and size by reference, so it must not be called after create
  // returns.
  auto makeWindow = [&]() -> void* {
    return SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.width, size.height,
                            SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN);
  };
  // GLContext logs why when the window or its context cannot be made.
  std::unique_ptr<GLContext> context = GLContext::createWithWindow("window", makeWindow);
  if (!context) return nullptr;
  return std::unique_ptr<OutputWindow>(new OutputWindow(std::move(context)));
}

OutputWindow::OutputWindow(std::unique_ptr<GLContext> context) : context_(std::move(context)) {
  // The ID is cached because window events carry only this number.
  windowID_ = SDL_GetWindowID(static_cast<SDL_Window*>(context_->sdlWindow()));
}

OutputWindow::~OutputWindow() = default;

SDL_Window* OutputWindow::sdlWindow() const { return static_cast<SDL_Window*>(context_->sdlWindow()); }

void OutputWindow::setWindowSize(IntSize size) {
  // A non-positive size is ignored without a log line, unlike in create.
  if (size.width <= 0 || size.height <= 0) return;
  SDL_SetWindowSize(static_cast<SDL_Window*>(context_->sdlWindow()), size.width, size.height);
}

IntSize OutputWindow::windowSize() const {
  IntSize size;
  SDL_GetWindowSize(static_cast<SDL_Window*>(context_->sdlWindow()), &size.width, &size.height);
  return size;
}

IntSize OutputWindow::drawableSize() const {
  IntSize size;
  SDL_GL_GetDrawableSize(static_cast<SDL_Window*>(context_->sdlWindow()), &size.width, &size.height);
  return size;
}

double OutputWindow::backingScaleFor(IntSize windowSize, IntSize drawableSize) {
  // Only widths are compared: a window 800 points wide with a drawable 1600 pixels wide gives 2.0.
  // A zero width gives 1.0 instead of dividing by zero.
  if (windowSize.width <= 0 || drawableSize.width <= 0) return 1.0;
  return static_cast<double>(drawableSize.width) / static_cast<double>(windowSize.width);
}

double OutputWindow::refreshRateHz() const {
  // The display's current mode drives its refreshes; the window's full-screen mode is the
  // second guess.
  SDL_DisplayMode mode{};
  auto* window = static_cast<SDL_Window*>(context_->sdlWindow());
  // A failed lookup returns -1, so the query falls back to display 0.
  int display = SDL_GetWindowDisplayIndex(window);
  // SDL reports the rate as a whole number of Hz, and 0 when it does not know it, which moves on
  // to the next guess.
  if (SDL_GetCurrentDisplayMode(display >= 0 ? display : 0, &mode) == 0 && mode.refresh_rate > 0)
    return mode.refresh_rate;
  if (SDL_GetWindowDisplayMode(window, &mode) == 0 && mode.refresh_rate > 0) return mode.refresh_rate;
  return kDefaultRefreshHz;
}

IntRect OutputWindow::contentRect() const {
  IntRect rect;
  SDL_GetWindowPosition(sdlWindow(), &rect.x, &rect.y);
  SDL_GetWindowSize(sdlWindow(), &rect.width, &rect.height);
  return rect;
}

void OutputWindow::setContentRect(const IntRect& rect) {
  // A non-positive size skips the resize, but the window is still moved to (x, y).
  if (rect.width > 0 && rect.height > 0) SDL_SetWindowSize(sdlWindow(), rect.width, rect.height);
  SDL_SetWindowPosition(sdlWindow(), rect.x, rect.y);
}

WindowBorders OutputWindow::borders() const {
  WindowBorders borders;
  // Fails (and leaves the zeros) where the window system does not say, e.g. the offscreen driver.
  if (SDL_GetWindowBordersSize(sdlWindow(), &borders.top, &borders.left, &borders.bottom, &borders.right) != 0)
    return WindowBorders{};
  return borders;
}

void OutputWindow::setBordered(bool bordered) { SDL_SetWindowBordered(sdlWindow(), bordered ? SDL_TRUE : SDL_FALSE); }

bool OutputWindow::isBordered() const { return (SDL_GetWindowFlags(sdlWindow()) & SDL_WINDOW_BORDERLESS) == 0; }

void OutputWindow::setAlwaysOnTop(bool onTop) { SDL_SetWindowAlwaysOnTop(sdlWindow(), onTop ? SDL_TRUE : SDL_FALSE); }

void OutputWindow::setTitle(const std::string& title) { SDL_SetWindowTitle(sdlWindow(), title.c_str()); }

std::string OutputWindow::title() const {
  const char* title = SDL_GetWindowTitle(sdlWindow());
  // SDL may return null here; that is mapped to an empty string.
  return title ? title : "";
}

bool OutputWindow::isAlwaysOnTop() const { return (SDL_GetWindowFlags(sdlWindow()) & SDL_WINDOW_ALWAYS_ON_TOP) != 0; }

bool OutputWindow::setFullscreen(bool on) {
  // The desktop variant keeps the display's current mode instead of switching modes; 0 returns the
  // window to windowed.
  if (SDL_SetWindowFullscreen(sdlWindow(), on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
    LogFormat("output window: full screen %s refused: %s", on ? "on" : "off", SDL_GetError());
    return false;
  }
  return true;
}

bool OutputWindow::isFullscreen() const {
  // The desktop flag includes SDL's plain full-screen bit, so exclusive full screen also tests
  // true here.
  return (SDL_GetWindowFlags(sdlWindow()) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
}

void OutputWindow::raise() { SDL_RaiseWindow(sdlWindow()); }

void OutputWindow::setVisible(bool visible) {
  if (visible) SDL_ShowWindow(sdlWindow());
  else SDL_HideWindow(sdlWindow());
}

bool OutputWindow::isVisible() const { return (SDL_GetWindowFlags(sdlWindow()) & SDL_WINDOW_SHOWN) != 0; }

bool hasWindowSystem() {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return false;
  const char* driver = SDL_GetCurrentVideoDriver();
  // The offscreen and dummy drivers count as having no window system, whatever display count they
  // report.
  if (driver == nullptr || std::string(driver) == "offscreen" || std::string(driver) == "dummy") return false;
  return SDL_GetNumVideoDisplays() > 0;
}

int OutputWindow::displayIndex() const { return SDL_GetWindowDisplayIndex(sdlWindow()); }

bool askQuestion(const std::string& title, const std::string& text, const std::string& yesButton,
                 const std::string& noButton) {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return false;
  // The button IDs are 1 for yes and 0 for no; Return picks yes and Escape picks no. Any chosen ID
  // other than 1 counts as no.
  const SDL_MessageBoxButtonData buttons[] = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, yesButton.c_str()},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, noButton.c_str()},
  };
  // The box has no parent window and the default colours.
  const SDL_MessageBoxData box{SDL_MESSAGEBOX_INFORMATION, nullptr, title.c_str(), text.c_str(), 2, buttons, nullptr};
  int chosen = 0;
  if (SDL_ShowMessageBox(&box, &chosen) != 0) {
    LogFormat("output window: could not ask \"%s\": %s", title.c_str(), SDL_GetError());
    return false;
  }
  return chosen == 1;
}

void showMessage(const std::string& title, const std::string& text) {
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title.c_str(), text.c_str(), nullptr) != 0)
    LogFormat("output window: could not show \"%s\": %s", title.c_str(), SDL_GetError());
}

bool keepDisplayAwake() {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return false;
  SDL_DisableScreenSaver();
  // Reports SDL's state after the call instead of assuming the disable worked.
  return SDL_IsScreenSaverEnabled() == SDL_FALSE;
}

size_t pollWindowEvents(const std::function<void(const WindowEvent&)>& handler) {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return 0;
  size_t taken = 0;
  SDL_Event event;
  // `taken` counts every event removed from the queue, including those never handed on.
  while (SDL_PollEvent(&event) != 0) {
    ++taken;
    WindowEvent out;
    if (event.type == SDL_DISPLAYEVENT) {
      // Other display events, such as orientation changes, are consumed but not forwarded.
      if (event.display.event != SDL_DISPLAYEVENT_CONNECTED && event.display.event != SDL_DISPLAYEVENT_DISCONNECTED)
        continue;
      out.kind = WindowEvent::Kind::kDisplaysChanged;
      if (handler) handler(out);
      continue;
    }
    if (event.type == SDL_KEYDOWN) {
      out.kind = WindowEvent::Kind::kKeyDown;
      out.windowID = event.key.windowID;
      out.key = event.key.keysym.sym;
      out.ctrl = (event.key.keysym.mod & KMOD_CTRL) != 0;
      out.shift = (event.key.keysym.mod & KMOD_SHIFT) != 0;
      if (handler) handler(out);
      continue;
    }
    if (event.type == SDL_MOUSEBUTTONUP || event.type == SDL_MOUSEBUTTONDOWN) {
      out.kind = event.type == SDL_MOUSEBUTTONUP ? WindowEvent::Kind::kMouseButtonUp : WindowEvent::Kind::kMouseButtonDown;
      out.windowID = event.button.windowID;
      out.button = event.button.button;
      out.x = event.button.x;
      out.y = event.button.y;
      if (handler) handler(out);
      continue;
    }
    if (event.type == SDL_MOUSEMOTION) {
      out.kind = WindowEvent::Kind::kMouseMoved;
      out.windowID = event.motion.windowID;
      out.x = event.motion.x;
      out.y = event.motion.y;
      if (handler) handler(out);
      continue;
    }
    // Events of any other type are consumed here and dropped.
    if (event.type != SDL_WINDOWEVENT) continue;
    out.windowID = event.window.windowID;
    switch (event.window.event) {
      case SDL_WINDOWEVENT_SIZE_CHANGED:
        out.kind = WindowEvent::Kind::kResized;
        // For this event, data1 and data2 are the new width and height.
        out.size = IntSize{event.window.data1, event.window.data2};
        break;
      case SDL_WINDOWEVENT_CLOSE:
        out.kind = WindowEvent::Kind::kCloseRequested;
        break;
      case SDL_WINDOWEVENT_DISPLAY_CHANGED:
        out.kind = WindowEvent::Kind::kDisplayChanged;
        break;
      case SDL_WINDOWEVENT_MOVED:
        out.kind = WindowEvent::Kind::kMoved;
        break;
      // Other window events, such as focus or exposure, are dropped.
      default:
        continue;
    }
    // With an empty handler, events are still taken off the queue and counted.
    if (handler) handler(out);
  }
  return taken;
}

}  // namespace tolvane
