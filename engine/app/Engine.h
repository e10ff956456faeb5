#pragma once
// Start-up of the engine without a window: the router, the 64 track handlers, the global settings
// ("/global"), the comp maker and the ignored addresses are made and registered, then the pipe
// reader and the announcement start.

#include <memory>
#include <string>
#include <vector>

#include "engine/comper/VideoComper.h"
#include "engine/effects/EffectTrials.h"
#include "engine/hostlink/DataConnection.h"
#include "engine/playback/Handler.h"
#include "engine/scene/GlobalSettings.h"
#include "engine/platform/MainLoop.h"

namespace tolvane {

class Engine {
 public:
  static constexpr int kTrackCount = 64;

  explicit Engine(MainLoop& mainLoop, PipePaths paths = PipePaths::fromEnvironment());

  // False when the pipes could not be opened safely (already logged).
  bool ok() const { return connection_->pipe().ok(); }
  // Starts the reader and the announcement; the main loop must be running or about to run.
  void start();
  // The line the program logs at start-up: the pipes it reads and writes and the renderer it
  // will use (the saved "kivRendererID" when present, else the default rule). Lists the GPU
  // devices (tens of milliseconds per device): call once.
  std::string startupLine() const;

  // Gives every effect chain (the 64 tracks' and the master's) the trial of shader effects; their
  // "fxstatus" replies go out through the router. Before start().
  void setEffectTrials(const std::shared_ptr<EffectTrials>& trials);

  // Gives the track handlers the Scene they load their clips through and register with, once
  // the engine has one (held weakly; the caller keeps it alive).
  void setHandlerScene(const std::weak_ptr<HandlerScene>& scene);

  DataConnection& connection() { return *connection_; }
  const std::shared_ptr<DataConnection>& sharedConnection() const { return connection_; }
  const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }
  // The "/global" receiver and the frames' global state; the output's Scene is handed it.
  const std::shared_ptr<GlobalSettings>& globalSettings() const { return globalSettings_; }

 private:
  MainLoop& mainLoop_;
  std::shared_ptr<DataConnection> connection_;
  std::vector<std::shared_ptr<Handler>> handlers_;
  std::shared_ptr<VideoComper> comper_;
  std::shared_ptr<GlobalSettings> globalSettings_;
};

}  // namespace tolvane
