#include "engine/sources/capture/CapturePreviewWindow.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "engine/platform/GLContext.h"
#include "engine/platform/Log.h"
#include "engine/platform/OutputWindow.h"

namespace tolvane {
namespace {

std::atomic<MainLoop*> previewLoop{nullptr};

// Where a new preview window's content goes, and its size, in points.
constexpr IntRect kPreviewRect{200, 200, 640, 360};

}  // namespace

void setPreviewWindowLoop(MainLoop* loop) { previewLoop = loop; }

std::unique_ptr<PreviewWindowPort> makePreviewWindow() {
  MainLoop* loop = previewLoop.load();
  if (loop == nullptr) return nullptr;
  return std::make_unique<CapturePreviewWindow>(*loop);
}

struct CapturePreviewWindow::State {
  explicit State(MainLoop& l) : loop(l) {}
  MainLoop& loop;

  // Frame hand-over (any thread → main thread).
  std::mutex mutex;
  CaptureFrameRef pending;
  bool drawPosted = false;
  std::atomic<uint64_t> framesShown{0};

  // Main thread only.
  std::unique_ptr<OutputWindow> window;
  bool shown = false;
  CaptureFrameRef last;
  GLuint texture = 0;
  int textureWidth = 0, textureHeight = 0;
  int pictureWidth = 0, pictureHeight = 0;  // the size the window's aspect follows

  void create() {
    if (!hasWindowSystem()) {
      logLine("capture: no display, the camera preview window is not made");
      return;
    }
    window = OutputWindow::create("tVideoIn", {kPreviewRect.width, kPreviewRect.height});
    if (!window) return;  // OutputWindow logged why
    window->setVisible(false);
    window->setContentRect(kPreviewRect);
  }

  void destroy() {
    if (window && texture != 0) {
      ScopedGLContext current(window->context());
      if (current.ok()) glDeleteTextures(1, &texture);
    }
    texture = 0;
    window.reset();
    last.reset();
  }

  void setShown(bool show) {
    shown = show;
    if (!window) return;
    window->setVisible(show);
    if (show) {
      window->raise();
      if (last) draw(last);
    }
  }

  void takePending() {
    CaptureFrameRef frame;
    {
      std::lock_guard lock(mutex);
      frame = std::exchange(pending, nullptr);
      drawPosted = false;
    }
    if (!frame || !window) return;
    if (frame->width > 0 && frame->height > 0 && (frame->width != pictureWidth || frame->height != pictureHeight)) {
      pictureWidth = frame->width;
      pictureHeight = frame->height;
      // A new camera size: the window keeps its place and width and takes the picture's aspect.
      const IntSize size = window->windowSize();
      window->setWindowSize(
          {size.width, std::max(1, static_cast<int>(static_cast<int64_t>(size.width) * frame->height / frame->width))});
    }
    if (shown) draw(frame);
  }

  // Uploads the frame (when it is not the one in the texture) and fills the content with it.
  // The window's context is current.
  void render(const CaptureFrameRef& frame) {
    if (texture == 0) glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    if (frame != last || textureWidth != frame->width || textureHeight != frame->height) {
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      if (textureWidth != frame->width || textureHeight != frame->height) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, frame->width, frame->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     frame->rgba.data());
        textureWidth = frame->width;
        textureHeight = frame->height;
      } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frame->width, frame->height, GL_RGBA, GL_UNSIGNED_BYTE,
                        frame->rgba.data());
      }
    }
    last = frame;
    const IntSize size = window->drawableSize();
    glViewport(0, 0, size.width, size.height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_BLEND);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    // The frame's first row is the top of the picture; the picture fills the content without
    // keeping its aspect (the window follows the camera's aspect by itself when the user sizes it).
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1);
    glVertex2f(-1, -1);
    glTexCoord2f(1, 1);
    glVertex2f(1, -1);
    glTexCoord2f(1, 0);
    glVertex2f(1, 1);
    glTexCoord2f(0, 0);
    glVertex2f(-1, 1);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  // Draws the frame and shows it; the thread's own context (if any) is current again afterwards.
  void draw(const CaptureFrameRef& frame) {
    ScopedGLContext current(window->context());
    if (!current.ok()) return;
    render(frame);
    if (window->context().swapBuffers()) ++framesShown;
  }
};

CapturePreviewWindow::CapturePreviewWindow(MainLoop& loop) : state_(std::make_shared<State>(loop)) {
  state_->loop.post([state = state_] { state->create(); });
}

CapturePreviewWindow::~CapturePreviewWindow() {
  // The window goes on the main thread; posted work still holding the state runs first.
  state_->loop.post([state = state_] { state->destroy(); });
}

void CapturePreviewWindow::setTitle(const std::string& title) {
  state_->loop.post([state = state_, title] {
    if (state->window) state->window->setTitle(title);
  });
}

void CapturePreviewWindow::setShown(bool shown) {
  state_->loop.post([state = state_, shown] { state->setShown(shown); });
}

void CapturePreviewWindow::setFloating(bool floating) {
  state_->loop.post([state = state_, floating] {
    if (state->window) state->window->setAlwaysOnTop(floating);
  });
}

void CapturePreviewWindow::showFrame(const CaptureFrameRef& frame) {
  bool post = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = frame;
    post = !std::exchange(state_->drawPosted, true);
  }
  if (post) state_->loop.post([state = state_] { state->takePending(); });
}

uint64_t CapturePreviewWindow::framesShown() const { return state_->framesShown.load(); }

std::array<uint8_t, 4> CapturePreviewWindow::readPixel(int x, int y) {
  std::array<uint8_t, 4> pixel{};
  State& s = *state_;
  if (!s.window || !s.last) return pixel;
  ScopedGLContext current(s.window->context());
  if (!current.ok()) return pixel;
  s.render(s.last);
  const IntSize size = s.window->drawableSize();
  const double scale = s.window->backingScaleFactor();
  glFinish();
  glReadBuffer(GL_BACK);
  glReadPixels(static_cast<int>(x * scale), size.height - 1 - static_cast<int>(y * scale), 1, 1, GL_RGBA,
               GL_UNSIGNED_BYTE, pixel.data());
  return pixel;
}

CapturePreviewWindow::WindowState CapturePreviewWindow::windowState() const {
  WindowState out;
  const State& s = *state_;
  if (!s.window) return out;
  out.exists = true;
  out.visible = s.window->isVisible();
  out.alwaysOnTop = s.window->isAlwaysOnTop();
  out.title = s.window->title();
  return out;
}

}  // namespace tolvane
