// The tolvane engine: shows its picture in the output window, reads the devices' messages and
// answers them until "kill", a signal or the window is closed.

#include <chrono>
#include <cstdlib>
#include <memory>

#include "engine/app/Engine.h"
#include "engine/app/EngineOutput.h"
#include "engine/platform/Log.h"
#include "engine/app/UpdateCheck.h"
#include "engine/effects/isf/IsfTrialRunner.h"
#include "engine/platform/Memory.h"
#include "engine/protocol/Replies.h"
#include "engine/platform/Settings.h"
#include "engine/platform/StopSignals.h"
#include "engine/scene/Scene.h"
#include "engine/scene/SceneTrackLink.h"
#include "engine/sharing/PipeWireSharing.h"
#include "engine/sharing/SharedTextureServer.h"
#include "engine/sharing/TextureSourceSyphonInput.h"
#include "engine/sharing/SyphonDirectoryAdapter.h"

int main() {
  using namespace tolvane;
  keepFreedMemoryForReuse();
  StopSignalWaiter::blockInAllThreads();
  log::enableSyslog("tolvane");

  MainLoop mainLoop;
  Engine engine(mainLoop);
  if (!engine.ok()) {
    // The pipe said why in one line.
    log::flush(std::chrono::milliseconds(200));
    std::_Exit(1);
  }
  StopSignalWaiter::start([&](int signalNumber) {
    LogFormat("tolvane: signal %d, quitting", signalNumber);
    mainLoop.quit(0);
  });

  logLine(engine.startupLine());
  // Every new ISF effect is drawn on trial by the trial program beside this one before it may
  // reach the render queue (a shader that never finishes holds that program, not the frames).
  auto isfTrials = std::make_shared<IsfTrialRunner>(IsfTrialRunner::Options{IsfTrialRunner::programBesideThisOne(), {}});
  engine.setEffectTrials(isfTrials);
  // The output window, its Scene and the display clock come before the devices hear from the
  // engine, so that their first messages (clip loads) find the Scene.
  EngineOutput output(mainLoop);
  std::shared_ptr<SceneTrackLink> trackLink;
  // The track handlers load their clips through the Scene and register with it.
  if (Scene* scene = output.controller().getSceneRef()) {
    trackLink = std::make_shared<SceneTrackLink>(*scene);
    engine.setHandlerScene(trackLink);
    // What became of an effect on the render queue goes to the devices as a status reply, queued
    // for the pipe's "Handler Queue" (the render queue never waits on the pipe; a full queue drops
    // the reply with a line).
    scene->setEffectStatusSink([connection = engine.sharedConnection()](const EffectStatusNote& note) {
      std::string text = reply::sourceFxStatus(note.device, note.key, note.status, note.costMs);
      if (!connection->pipe().handlerQueue().async([connection, text] { connection->sendMessageToPipe(text); }))
        LogFormat("fx: status reply dropped (the message queue is full): %s", text.c_str());
    });
  }
  // Frame sharing: the master and track outputs, Syphon input and the server lists. Without a
  // PipeWire daemon the engine runs on with sharing off.
  std::string sharingOff;
  std::shared_ptr<SharingBackend> sharing = PipeWireSharing::connect("Tolvane", &sharingOff);
  if (!sharing) LogFormat("Frame sharing is off: %s", sharingOff.c_str());
  setSharedSharingBackend(sharing);
  // Frame-sharing addresses load as input sources with or without a daemon (without one they
  // never connect).
  if (Scene* scene = output.controller().getSceneRef()) scene->setSyphonInputFactory(makeSyphonInputFactory(sharing));
  if (sharing) {
    if (Scene* scene = output.controller().getSceneRef())
      scene->setSyphonServerFactory(makeSharedTextureServerFactory(sharing));
    auto directory = std::make_shared<SyphonDirectoryAdapter>(sharing);
    for (const auto& handler : engine.handlers()) handler->setSyphonDirectory(directory);
  }
  logLine("did finish launching");
  // Once a day, when an address for the version file is set; nothing here waits for it.
  UpdateCheck::Ports updatePorts;
  updatePorts.alerts = &output.updateAlerts();
  UpdateCheck updateCheck(mainLoop, Settings::shared(), updatePorts);
  updateCheck.start();
  output.connect(engine.sharedConnection());
  engine.start();
  output.start(engine.globalSettings());
  int code = mainLoop.run();
  // No trial program outlives the engine.
  isfTrials->shutdown();
  // Tell the devices the engine is gone, then leave without tearing the threads down.
  engine.connection().sendMessageToPipe(reply::kill());
  engine.connection().pipe().flushReplies();
  logLine("tolvane: stopped");
  log::flush(std::chrono::milliseconds(200));
  if (output.restartRequested()) {
    // Another GPU was chosen: the program starts again with it. The pipes and their lock are
    // closed on exec, so the new process opens them afresh.
    restartProgram();
    log::flush(std::chrono::milliseconds(200));
  }
  std::_Exit(code);
}
