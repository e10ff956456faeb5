#pragma once
// The drop window: an SDL2 window with an OpenGL 2 context and a Dear ImGui panel showing
// the pass choice, the status line, the session's log lines and an About box. Every drop
// (SDL's begin, files, complete) becomes one list handed to the view's parseFiles.
// Runs on the main thread until the window is closed; returns the process exit status.

#include "livesettool/DropView.h"

namespace tolvane::livesettool {

int runDropWindow(DropView& view);

}  // namespace tolvane::livesettool
