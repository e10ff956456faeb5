#include "engine/app/EngineOutput.h"

#include "engine/platform/OutputWindow.h"

namespace tolvane {

EngineOutput::EngineOutput(MainLoop& mainLoop) : mainLoop_(mainLoop) {
  controller_.initUsingSharedOpenGL(sharedOpenGL_, kDefaultSize);
}

EngineOutput::~EngineOutput() {
  if (pollTimer_ != 0) mainLoop_.cancelTimer(pollTimer_);
}

void EngineOutput::start(const std::shared_ptr<DataConnection>& router) {
  controller_.setDataConnection(router);
  controller_.markReady();
  controller_.start();
  pollEvents();
}

void EngineOutput::pollEvents() {
  pollWindowEvents([this](const WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::kCloseRequested) {
      mainLoop_.quit(0);
      return;
    }
    controller_.handleWindowEvent(event);
  });
  pollTimer_ = mainLoop_.after(kEventPollInterval, [this] { pollEvents(); });
}

}  // namespace tolvane
