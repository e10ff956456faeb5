// The tolvane engine: reads the devices' messages and answers them until "kill" or a signal.

#include <signal.h>

#include <thread>

#include "engine/app/Engine.h"
#include "engine/platform/Log.h"

int main() {
  using namespace tolvane;
  // Block the stop signals in every thread; one thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  log::enableSyslog("tolvane");

  MainLoop mainLoop;
  Engine engine(mainLoop);
  if (!engine.ok()) {
    logLine("tolvane: cannot use the pipes, exiting");
    return 1;
  }
  std::thread signalWaiter([&] {
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    LogFormat("tolvane: signal %d, quitting", signalNumber);
    mainLoop.quit(0);
  });
  signalWaiter.detach();

  logLine(engine.startupLine());
  engine.start();
  int code = mainLoop.run();
  // Tell the devices the engine is gone, then leave without tearing the threads down.
  engine.connection().sendMessageToPipe(std::string("kill", 5));
  engine.connection().pipe().sendQueue().drain();
  logLine("tolvane: stopped");
  std::_Exit(code);
}
