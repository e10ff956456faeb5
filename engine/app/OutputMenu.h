#pragma once
// The output window's menu: a right-click menu (Dear ImGui) drawn over the picture only while it
// is open. Its entries are the window sizes, the render sizes with "render size follows window",
// the GPUs, the full-screen settings (rebuilt from the displays each time the menu opens), the
// view toggles (always on top, status bar, title bar), About and Quit, with the keyboard
// shortcuts that do the same beside them.
//
// Threads: the model is built and the chosen entry carried out on the main thread (the
// controller's thread); the menu is drawn on the display thread, inside the frame, with the window
// context current (Scene's window overlay). The two meet under one lock: the main thread hands
// over the model and the mouse, the display thread hands back the choice through the main loop.
// When the menu is closed the display thread takes the lock, sees it closed and draws nothing.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/MainLoop.h"
#include "engine/platform/OutputWindow.h"

struct ImGuiContext;

namespace tolvane {

class FullscreenWindowController;

enum class MenuActionKind {
  kWindowSize,        // value: item index
  kRenderSize,        // value: item index
  kRenderFollows,
  kRenderer,          // value: renderer id
  kFullScreenPreset,  // value: preset
  kOnTop,
  kStatusBar,
  kTitleBar,
  kAbout,
  kQuit,
};

struct MenuAction {
  MenuActionKind kind = MenuActionKind::kAbout;
  int64_t value = 0;
  friend bool operator==(const MenuAction&, const MenuAction&) = default;
};

struct MenuEntry {
  std::string label;
  std::string shortcut;  // empty: none
  bool checked = false;
  bool enabled = true;
  MenuAction action;
};

struct MenuSection {
  std::string title;  // a submenu; empty: entries at the top level
  std::vector<MenuEntry> entries;
};

// The About text: the version and the build.
std::string aboutText();
// The menu as it is when it opens, in display order. Main thread.
std::vector<MenuSection> buildMenuModel(FullscreenWindowController& controller);
// Carries out a chosen entry. Main thread.
void applyMenuAction(FullscreenWindowController& controller, const MenuAction& action);

class OutputMenu {
 public:
  OutputMenu(MainLoop& mainLoop, FullscreenWindowController& controller);
  ~OutputMenu();
  OutputMenu(const OutputMenu&) = delete;
  OutputMenu& operator=(const OutputMenu&) = delete;

  // Main thread: a right click opens the menu where it was made; the mouse is passed on while it
  // is open. windowPoints and drawablePixels size the drawing. Returns whether the menu took the
  // event.
  bool handleEvent(const WindowEvent& event, IntSize windowPoints, IntSize drawablePixels);
  void open(int x, int y);
  bool isOpen() const;

  // Display thread, window context current: draws the open menu over the frame; nothing when
  // closed. A chosen entry is posted to the main loop.
  void draw();

 private:
  MainLoop& mainLoop_;
  FullscreenWindowController& controller_;

  mutable std::mutex mutex_;
  bool open_ = false;
  bool justOpened_ = false;
  std::vector<MenuSection> model_;
  int openX_ = 0;
  int openY_ = 0;
  int mouseX_ = 0;
  int mouseY_ = 0;
  bool mouseDown_ = false;
  IntSize windowPoints_{1, 1};
  IntSize drawablePixels_{1, 1};

  // Display thread.
  ImGuiContext* imgui_ = nullptr;
  bool rendererReady_ = false;
};

}  // namespace tolvane
