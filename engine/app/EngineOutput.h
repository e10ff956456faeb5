#pragma once
// The engine program's output side: the shared GL context, the output window with its GL view,
// Scene and display clock, the output window's controller (sizes, menus, full screen, the output
// device's messages), and the window's events, polled on the main loop.
//
// Start-up: the constructor makes everything with the display clock stopped and gives the
// controller its default state (640 × 360); connect() makes it the router's output controller;
// start() hands the global settings to the view and the Scene, marks the view ready and starts
// the clock (every frame has its global state from the first one on), and keeps the screen saver
// off. A right click opens the menu (OutputMenu); the status bar (StatusBar) is drawn under the
// picture while it is shown. Closing the window or the Quit shortcut quits the main loop (the
// program then says "kill" to the devices, as on a signal). Choosing another GPU saves
// it and, when the user agrees, quits the loop asking for a restart. Main thread.

#include <chrono>
#include <memory>

#include "engine/app/FullscreenWindowController.h"
#include "engine/app/OutputMenu.h"
#include "engine/app/OutputWindowPorts.h"
#include "engine/app/StatusBar.h"
#include "engine/app/UpdateAlertWindow.h"
#include "engine/hostlink/DataConnection.h"
#include "engine/platform/MainLoop.h"
#include "engine/render/SharedOpenGL.h"
#include "engine/scene/OpenGLView.h"

namespace tolvane {

class EngineOutput {
 public:
  // The output window's size and the render size at start-up (points and pixels).
  static constexpr SizeD kDefaultSize = FullscreenWindowController::kDefaultSize;
  // How often the main loop takes the window's events.
  static constexpr std::chrono::milliseconds kEventPollInterval{10};

  explicit EngineOutput(MainLoop& mainLoop);
  ~EngineOutput();
  EngineOutput(const EngineOutput&) = delete;
  EngineOutput& operator=(const EngineOutput&) = delete;

  // The router takes the output device's messages to the window's controller, which replies
  // through it. Before the router's reader starts.
  void connect(const std::shared_ptr<DataConnection>& router);
  void start(const std::shared_ptr<GlobalStateSource>& globalSettings);

  OpenGLViewController& controller() { return controller_; }
  // The output window's controller; nullptr when there is no window.
  const std::shared_ptr<FullscreenWindowController>& fullscreenController() const { return fullscreen_; }
  // The update check's alerts, a window of their own whose events come through this pump.
  UpdateAlertPort& updateAlerts() { return *alerts_; }
  // The user chose another GPU and asked to restart now.
  bool restartRequested() const { return restartRequested_; }

 private:
  void pollEvents();
  void handleEvent(const WindowEvent& event);
  void restartWithRenderer(int32_t rendererID);

  MainLoop& mainLoop_;
  SharedOpenGL sharedOpenGL_;
  OpenGLViewController controller_;
  std::unique_ptr<OutputWindowPorts> ports_;
  std::unique_ptr<StatusBar> statusBar_;
  std::shared_ptr<FullscreenWindowController> fullscreen_;
  // Drawn by the display thread: goes before the view controller (its destructor stops the clock
  // first).
  std::unique_ptr<OutputMenu> menu_;
  std::unique_ptr<UpdateAlertWindow> alerts_;
  bool restartRequested_ = false;
  MainLoop::TimerId pollTimer_ = 0;
};

}  // namespace tolvane
