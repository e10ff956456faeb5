#include "engine/platform/OutputWindow.h"

#include <SDL.h>

#include "engine/platform/Log.h"

namespace tolvane {

std::unique_ptr<OutputWindow> OutputWindow::create(const std::string& title, IntSize size) {
  if (size.width <= 0 || size.height <= 0) {
    LogFormat("output window: refusing a window of %d x %d", size.width, size.height);
    return nullptr;
  }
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
  windowID_ = SDL_GetWindowID(static_cast<SDL_Window*>(context_->sdlWindow()));
}

OutputWindow::~OutputWindow() = default;

void OutputWindow::setWindowSize(IntSize size) {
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
  if (windowSize.width <= 0 || drawableSize.width <= 0) return 1.0;
  return static_cast<double>(drawableSize.width) / static_cast<double>(windowSize.width);
}

double OutputWindow::refreshRateHz() const {
  // The display's current mode drives its refreshes; the window's full-screen mode is the
  // second guess.
  SDL_DisplayMode mode{};
  auto* window = static_cast<SDL_Window*>(context_->sdlWindow());
  int display = SDL_GetWindowDisplayIndex(window);
  if (SDL_GetCurrentDisplayMode(display >= 0 ? display : 0, &mode) == 0 && mode.refresh_rate > 0)
    return mode.refresh_rate;
  if (SDL_GetWindowDisplayMode(window, &mode) == 0 && mode.refresh_rate > 0) return mode.refresh_rate;
  return kDefaultRefreshHz;
}

size_t pollWindowEvents(const std::function<void(const WindowEvent&)>& handler) {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return 0;
  size_t taken = 0;
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) {
    ++taken;
    if (event.type != SDL_WINDOWEVENT) continue;
    WindowEvent out;
    out.windowID = event.window.windowID;
    switch (event.window.event) {
      case SDL_WINDOWEVENT_SIZE_CHANGED:
        out.kind = WindowEvent::Kind::kResized;
        out.size = IntSize{event.window.data1, event.window.data2};
        break;
      case SDL_WINDOWEVENT_CLOSE:
        out.kind = WindowEvent::Kind::kCloseRequested;
        break;
      case SDL_WINDOWEVENT_DISPLAY_CHANGED:
        out.kind = WindowEvent::Kind::kDisplayChanged;
        break;
      default:
        continue;
    }
    if (handler) handler(out);
  }
  return taken;
}

}  // namespace tolvane
