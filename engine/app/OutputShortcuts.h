#pragma once
// The output window's keyboard shortcuts: the menu's actions without opening the menu.

#include <array>
#include <cstdint>

namespace tolvane {

class FullscreenWindowController;

struct OutputShortcut {
  int32_t key;  // SDL key code: lower-case ASCII for letters and digits, 27 for Escape
  bool ctrl;
  bool shift;
  const char* label;  // as the menu shows it
  void (*run)(FullscreenWindowController&);
};

// Ctrl+0 windowed, Ctrl+1..9 full screen on that display, Escape leaves full screen, Ctrl+F
// toggles full screen on the first display, Ctrl+T title bar, Ctrl+Shift+T always on top,
// Ctrl+L render size follows the window, Ctrl+B status bar, Ctrl+Q quit.
extern const std::array<OutputShortcut, 17> kOutputShortcuts;

// Runs the shortcut for the key, if there is one; returns whether there was.
bool runShortcut(FullscreenWindowController& controller, int32_t key, bool ctrl, bool shift);

}  // namespace tolvane
