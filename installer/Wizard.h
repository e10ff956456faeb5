#pragma once
// The installer's window: an SDL2 window with an OpenGL 2 context and Dear ImGui pages drawn
// from the controller's state (welcome, licence agreement, User Library, install progress,
// done), with the sheets as modal popups: the earlier installation (Continue / Quit, with the
// backup check box), the User Library that is not reachable, and the fatal errors (Quit).
// Runs on the main thread until the program should end; returns the process exit status
// (0 after a finished install, 1 after a fatal error, 2 when the user quit before the end).

#include "installer/InstallerFlow.h"

namespace tolvane::installer {

int runWizard(TolvaneInstallerViewController& controller);

}  // namespace tolvane::installer
