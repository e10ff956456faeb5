#pragma once
// The update check's alerts as a small window of their own (Dear ImGui on an SDL window, like the
// output window's menu): the update alert with "Download", "Not Now", the box "Don't show again for
// this version" and a help button "?", and the failure alert with its text and "OK". Alerts asked
// for while one is shown wait their turn. Nothing is drawn over the output picture.
//
// The window is made when an alert is shown and destroyed when the last one closes; it is redrawn
// on the main loop while it exists. Without a window system (SDL's offscreen driver, no display)
// no window is made: the alert's text goes to the log and it counts as closed without a button.
//
// Threads: main thread only (the window's events come from the output window's event pump).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/app/UpdateCheck.h"
#include "engine/platform/MainLoop.h"
#include "engine/platform/OutputWindow.h"

struct ImGuiContext;

namespace tolvane {

class UpdateAlertWindow : public UpdateAlertPort {
 public:
  static constexpr IntSize kSize{480, 150};
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  // requireWindowSystem false: make the window on the offscreen driver too (tests).
  explicit UpdateAlertWindow(MainLoop& mainLoop, bool requireWindowSystem = true);
  ~UpdateAlertWindow() override;
  UpdateAlertWindow(const UpdateAlertWindow&) = delete;
  UpdateAlertWindow& operator=(const UpdateAlertWindow&) = delete;

  // UpdateAlertPort
  void showUpdateAlert(const Alert& alert, std::function<void(Closed)> closed, std::function<void()> help) override;
  void closeUpdateAlert() override;
  void showFailureAlert(const std::string& message, const std::string& text) override;

  // One event from the event pump; true when it was this window's.
  bool handleEvent(const WindowEvent& event);
  // Draws the alert shown now (the redraw timer calls it).
  void draw();

  // Tests: whether a window is open, its SDL window id, the alert shown now, and where a control
  // labelled so was drawn last (points from the content's top-left corner).
  bool isOpen() const { return window_ != nullptr; }
  uint32_t windowID() const;
  std::optional<std::string> shownMessage() const;
  std::optional<IntRect> controlRect(const std::string& label) const;

 private:
  struct Page {
    bool update = false;
    std::string message;
    std::string text;
    bool hasHelp = false;
    bool suppress = false;
    std::function<void(Closed)> closed;
    std::function<void()> help;
  };
  void push(Page page);
  // Closes the page shown now; the next one, if any, is shown.
  void finish(Button button);
  void ensureWindow();
  void closeWindow();
  void scheduleRedraw();
  // One frame of the page shown now, with the window's context current; says what was pressed.
  void drawFrame(std::optional<Button>& pressed, bool& help);

  MainLoop& mainLoop_;
  bool requireWindowSystem_;
  std::deque<Page> pages_;
  std::unique_ptr<OutputWindow> window_;
  ImGuiContext* imgui_ = nullptr;
  bool rendererReady_ = false;
  MainLoop::TimerId redraw_ = 0;
  int mouseX_ = -1;
  int mouseY_ = -1;
  bool mouseDown_ = false;
  std::map<std::string, IntRect> controls_;
};

}  // namespace tolvane
