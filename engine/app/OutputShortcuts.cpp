/*
 * Maps key chords to output-window controller actions. Each of the seventeen rows holds a key, the
 * Ctrl and Shift flags, a menu label and a captureless lambda on the controller. runShortcut scans
 * the rows in order and runs the first one whose key and both modifier flags match exactly.
 */
#include "engine/app/OutputShortcuts.h"

#include "engine/app/FullscreenWindowController.h"

namespace tolvane {

namespace {
constexpr int32_t kEscape = 27;
using C = FullscreenWindowController;
}  // namespace

// Modifiers must match exactly, so 't' has two rows (Ctrl+T and Ctrl+Shift+T), and a chord such as
// Ctrl+Shift+0 matches nothing.
const std::array<OutputShortcut, 17> kOutputShortcuts{{
    {'0', true, false, "Ctrl+0", [](C& c) { c.fsDeviceSelected(0); }},
    {'1', true, false, "Ctrl+1", [](C& c) { c.fsDeviceSelected(1); }},
    {'2', true, false, "Ctrl+2", [](C& c) { c.fsDeviceSelected(2); }},
    {'3', true, false, "Ctrl+3", [](C& c) { c.fsDeviceSelected(3); }},
    {'4', true, false, "Ctrl+4", [](C& c) { c.fsDeviceSelected(4); }},
    {'5', true, false, "Ctrl+5", [](C& c) { c.fsDeviceSelected(5); }},
    {'6', true, false, "Ctrl+6", [](C& c) { c.fsDeviceSelected(6); }},
    {'7', true, false, "Ctrl+7", [](C& c) { c.fsDeviceSelected(7); }},
    {'8', true, false, "Ctrl+8", [](C& c) { c.fsDeviceSelected(8); }},
    {'9', true, false, "Ctrl+9", [](C& c) { c.fsDeviceSelected(9); }},
    {kEscape, false, false, "Esc",
     [](C& c) {
       // Outside full screen Escape does nothing, yet runShortcut still returns true because the
       // row matched.
       if (c.isFullscreen()) c.fsDeviceSelected(0);
     }},
    {'f', true, false, "Ctrl+F", [](C& c) { c.fsDeviceSelected(c.isFullscreen() ? 0 : 1); }},
    {'t', true, false, "Ctrl+T", [](C& c) { c.setTitlebarVisibleWithMenu(); }},
    {'t', true, true, "Ctrl+Shift+T", [](C& c) { c.toggleOnTop(); }},
    {'l', true, false, "Ctrl+L", [](C& c) { c.setRenderSizeFollowsWindowSize(); }},
    {'b', true, false, "Ctrl+B", [](C& c) { c.hideStatusBar(); }},
    {'q', true, false, "Ctrl+Q", [](C& c) { c.windowShouldClose(); }},
}};

bool runShortcut(FullscreenWindowController& controller, int32_t key, bool ctrl, bool shift) {
  for (const OutputShortcut& s : kOutputShortcuts) {
    if (s.key == key && s.ctrl == ctrl && s.shift == shift) {
      s.run(controller);
      return true;
    }
  }
  return false;
}

}  // namespace tolvane
