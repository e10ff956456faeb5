/*
 * Shows update-check alerts one at a time in a small ImGui window of its own. Alerts wait as pages
 * in pages_, and only the front page is drawn. finish() removes that page, reports the button and
 * the suppression box through its closed callback, and destroys the window once no page is left.
 * The window is made by the first push; the ImGui context and the OpenGL renderer are made on the
 * first frame. A main-loop timer redraws every kRedrawInterval while the window exists, and
 * handleEvent() feeds the mouse state that drawFrame() hands to ImGui.
 */
#include "engine/app/UpdateAlertWindow.h"

#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

#include <epoxy/gl.h>

#include "engine/app/ImGuiLock.h"
#include "engine/platform/Log.h"

namespace tolvane {
namespace {
constexpr const char* kSuppressTitle = "Don't show again for this version";
}  // namespace

UpdateAlertWindow::UpdateAlertWindow(MainLoop& mainLoop, bool requireWindowSystem)
    : mainLoop_(mainLoop), requireWindowSystem_(requireWindowSystem) {}

UpdateAlertWindow::~UpdateAlertWindow() { closeWindow(); }

void UpdateAlertWindow::showUpdateAlert(const Alert& alert, std::function<void(Closed)> closed,
                                        std::function<void()> help) {
  Page page;
  page.update = true;
  page.message = alert.message;
  page.hasHelp = alert.hasHelp;
  page.closed = std::move(closed);
  page.help = std::move(help);
  push(std::move(page));
}

void UpdateAlertWindow::closeUpdateAlert() {
  // Only an update alert at the front is closed; when a failure alert is in front, nothing
  // happens. The box's state goes out as suppress.
  if (!pages_.empty() && pages_.front().update) finish(Button::kNone);
}

void UpdateAlertWindow::showFailureAlert(const std::string& message, const std::string& text) {
  Page page;
  page.message = message;
  page.text = text;
  push(std::move(page));
}

void UpdateAlertWindow::push(Page page) {
  if (requireWindowSystem_ && !hasWindowSystem()) {
    // Nobody could see a window: the log says it, and the alert closes at once.
    LogFormat("updatecheck: %s%s%s", page.message.c_str(), page.text.empty() ? "" : ": ", page.text.c_str());
    // Here Closed is the default: no button and suppress false.
    if (page.closed) page.closed(Closed{});
    return;
  }
  pages_.push_back(std::move(page));
  ensureWindow();
  if (!window_) {
    // Logged by the window; the alert cannot be shown.
    Page failed = std::move(pages_.back());
    pages_.pop_back();
    if (failed.closed) failed.closed(Closed{});
  }
}

void UpdateAlertWindow::finish(Button button) {
  if (pages_.empty()) return;
  // The page leaves the queue, and the window closes if this was the last page, before the
  // callback runs. A callback that shows another alert therefore queues it behind the remaining
  // pages or opens a fresh window.
  Page page = std::move(pages_.front());
  pages_.pop_front();
  if (pages_.empty()) closeWindow();
  if (page.closed) page.closed(Closed{button, page.suppress});
}

void UpdateAlertWindow::ensureWindow() {
  if (window_) return;
  window_ = OutputWindow::create("Tolvane", kSize);
  if (!window_) return;
  window_->setAlwaysOnTop(true);
  // -1,-1 lies outside the content, so a position left over from an earlier window cannot hover or
  // press a control.
  mouseX_ = mouseY_ = -1;
  mouseDown_ = false;
  scheduleRedraw();
}

void UpdateAlertWindow::closeWindow() {
  // The redraw timer is cancelled first so it cannot fire against a destroyed window.
  if (redraw_ != 0) mainLoop_.cancelTimer(redraw_);
  redraw_ = 0;
  if (!window_) return;
  if (imgui_ != nullptr) {
    // The OpenGL backend is shut down with the window's GL context current and this ImGui context
    // selected under imguiMutex. If the GL context cannot be made current, the backend's user data
    // is only detached before the ImGui context is destroyed.
    ScopedGLContext current(window_->context());
    std::lock_guard imguiLock(imguiMutex());
    ImGui::SetCurrentContext(imgui_);
    if (rendererReady_ && current.ok()) ImGui_ImplOpenGL2_Shutdown();
    else if (rendererReady_) ImGui::GetIO().BackendRendererUserData = nullptr;
    ImGui::DestroyContext(imgui_);
    imgui_ = nullptr;
    rendererReady_ = false;
  }
  controls_.clear();
  window_.reset();
}

void UpdateAlertWindow::scheduleRedraw() {
  redraw_ = mainLoop_.after(kRedrawInterval, [this] {
    // This is cleared before draw(): if draw() closes the window, closeWindow() finds no timer to
    // cancel, and the chain stops because window_ is then empty.
    redraw_ = 0;
    draw();
    if (window_) scheduleRedraw();
  });
}

uint32_t UpdateAlertWindow::windowID() const { return window_ ? window_->windowID() : 0; }

std::optional<std::string> UpdateAlertWindow::shownMessage() const {
  if (pages_.empty()) return std::nullopt;
  return pages_.front().message;
}

std::optional<IntRect> UpdateAlertWindow::controlRect(const std::string& label) const {
  auto it = controls_.find(label);
  if (it == controls_.end()) return std::nullopt;
  return it->second;
}

bool UpdateAlertWindow::handleEvent(const WindowEvent& event) {
  if (!window_ || event.windowID != window_->windowID()) return false;
  switch (event.kind) {
    case WindowEvent::Kind::kCloseRequested:
      finish(Button::kNone);
      break;
    case WindowEvent::Kind::kMouseMoved:
    case WindowEvent::Kind::kMouseButtonDown:
    case WindowEvent::Kind::kMouseButtonUp:
      mouseX_ = event.x;
      mouseY_ = event.y;
      // Other events only move the pointer, which the next timer frame picks up. A button-1 press
      // or release draws at once, so the two never land in one frame, where ImGui would miss the
      // click.
      if (event.button == 1) {
        mouseDown_ = event.kind == WindowEvent::Kind::kMouseButtonDown;
        // A click is a press and a release: each is seen by one frame of its own.
        draw();
      }
      break;
    case WindowEvent::Kind::kKeyDown:
      if (event.key == 27) finish(Button::kNone);  // Escape
      break;
    default:
      break;
  }
  return true;
}

void UpdateAlertWindow::draw() {
  if (!window_ || pages_.empty()) return;
  std::optional<Button> pressed;
  bool help = false;
  drawFrame(pressed, help);
  // Carried out after the frame, off the window's context: the callbacks may show other alerts or
  // close the window.
  if (pressed) {
    finish(*pressed);
  } else if (help && pages_.front().help) {
    // The callback is copied out first: it may close the alert through closeUpdateAlert(), which
    // would destroy the page and its std::function while it runs.
    std::function<void()> call = pages_.front().help;
    call();
  }
}

void UpdateAlertWindow::drawFrame(std::optional<Button>& pressed, bool& help) {
  ScopedGLContext current(window_->context());
  // Without a current GL context the frame is skipped, and pressed and help stay unset.
  if (!current.ok()) return;
  std::lock_guard imguiLock(imguiMutex());
  ImGuiContext* previous = ImGui::GetCurrentContext();
  // The ImGui current context is process-wide, so it is switched only under imguiMutex and
  // restored on every return path, the early ones included.
  struct Restore {
    ImGuiContext* context;
    ~Restore() { ImGui::SetCurrentContext(context); }
  } restore{previous};
  if (imgui_ == nullptr) {
    imgui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui_);
    // No imgui.ini is read or written for this window.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
  }
  ImGui::SetCurrentContext(imgui_);
  if (!rendererReady_) rendererReady_ = ImGui_ImplOpenGL2_Init();
  if (!rendererReady_) return;
  const IntSize points = window_->windowSize();
  const IntSize pixels = window_->drawableSize();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(points.width), static_cast<float>(points.height));
  // Example: 960 drawable pixels over a 480-point-wide window gives a scale of 2; a zero-width
  // window uses 1.
  const float scale = points.width > 0 ? static_cast<float>(pixels.width) / static_cast<float>(points.width) : 1.0f;
  io.DisplayFramebufferScale = ImVec2(scale, scale);
  io.DeltaTime = static_cast<float>(kRedrawInterval.count()) / 1000.0f;
  io.MousePos = ImVec2(static_cast<float>(mouseX_), static_cast<float>(mouseY_));
  io.MouseDown[0] = mouseDown_;
  ImGui_ImplOpenGL2_NewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  Page& page = pages_.front();
  auto remember = [this](const char* label) {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // Item rectangles are in ImGui screen space, which here equals content points because the
    // window is placed at 0,0.
    controls_[label] = IntRect{static_cast<int>(min.x), static_cast<int>(min.y), static_cast<int>(max.x - min.x),
                               static_cast<int>(max.y - min.y)};
  };
  controls_.clear();
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize;
  if (ImGui::Begin("alert", nullptr, kFlags)) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(page.message.c_str());
    if (!page.text.empty()) {
      ImGui::Spacing();
      ImGui::TextUnformatted(page.text.c_str());
    }
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
    if (page.update) {
      // The checkbox writes straight into the page, and finish() later reports it as suppress.
      ImGui::Checkbox(kSuppressTitle, &page.suppress);
      remember(kSuppressTitle);
      ImGui::Spacing();
      if (page.hasHelp) {
        help = ImGui::Button("?");
        remember("?");
        ImGui::SameLine();
      }
      if (ImGui::Button("Not Now")) pressed = Button::kNotNow;
      remember("Not Now");
      ImGui::SameLine();
      if (ImGui::Button("Download")) pressed = Button::kDownload;
      remember("Download");
    } else {
      if (ImGui::Button("OK")) pressed = Button::kNone;
      remember("OK");
    }
  }
  // End() must follow Begin() even when Begin() returns false.
  ImGui::End();
  ImGui::Render();
  glViewport(0, 0, pixels.width, pixels.height);
  glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  window_->context().swapBuffers();
}

}  // namespace tolvane
