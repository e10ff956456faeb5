#pragma once
// What the router needs of the output-window controller: it takes the "/global tOutput"
// messages (all but "preview") and answers "loaded" with the render size. The router owns this
// interface; the application's output window implements it and is handed to the router at start-up.

#include "engine/protocol/MessageWords.h"

namespace tolvane {

class FullscreenController {
 public:
  virtual ~FullscreenController() = default;
  // Called on "Handler Queue"; queues its work on the main thread and returns at once.
  virtual void handleMessageFromPipe(const Words& words) = 0;
  // Sends "rendersize %.0f %.0f" through the router; called on "Handler Queue".
  virtual void requestRenderSize() = 0;
};

}  // namespace tolvane
