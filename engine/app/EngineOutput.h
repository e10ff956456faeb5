#pragma once
// The engine program's output side: the shared GL context, the output window with its GL view,
// Scene and display clock, and the window's events, polled on the main loop.
//
// Start-up: the constructor makes everything with the display clock stopped; start() hands the
// router to the view, marks it ready and starts the clock (every frame has a router from the
// first one on). Closing the window quits the main loop (the program then says "kill" to the
// devices, as on a signal). Main thread.

#include <chrono>
#include <memory>

#include "engine/hostlink/DataConnection.h"
#include "engine/platform/MainLoop.h"
#include "engine/render/SharedOpenGL.h"
#include "engine/scene/OpenGLView.h"

namespace tolvane {

class EngineOutput {
 public:
  // The output window's size and the render size at start-up (points and pixels).
  static constexpr SizeD kDefaultSize{640, 360};
  // How often the main loop takes the window's events.
  static constexpr std::chrono::milliseconds kEventPollInterval{10};

  explicit EngineOutput(MainLoop& mainLoop);
  ~EngineOutput();
  EngineOutput(const EngineOutput&) = delete;
  EngineOutput& operator=(const EngineOutput&) = delete;

  void start(const std::shared_ptr<DataConnection>& router);

  OpenGLViewController& controller() { return controller_; }

 private:
  void pollEvents();

  MainLoop& mainLoop_;
  SharedOpenGL sharedOpenGL_;
  OpenGLViewController controller_;
  MainLoop::TimerId pollTimer_ = 0;
};

}  // namespace tolvane
