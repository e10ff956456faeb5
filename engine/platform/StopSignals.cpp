/*
 * Sends SIGINT, SIGTERM and SIGHUP to one thread that waits for them with sigwait, and restarts
 * the program in place with exec.
 */
#include "engine/platform/StopSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/platform/Log.h"
#include <signal.h>

#include <thread>

namespace tolvane {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void StopSignalWaiter::blockInAllThreads() {
  // Threads created after this call inherit the mask, which is why it must come before any thread
  // starts.
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void StopSignalWaiter::start(std::function<void(int)> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    sigset_t set = stopSignals();
    for (;;) {
      int signalNumber = 0;
      // sigwait only takes signals that are blocked in the waiting thread; a failed wait just
      // loops.
      if (::sigwait(&set, &signalNumber) == 0) onSignal(signalNumber);
    }
  }).detach();
}

void restartProgram() {
  sigset_t none;
  sigemptyset(&none);
  // exec keeps the signal mask, so without this the new run would start with the stop signals
  // blocked.
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  char* const argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
  ::execv("/proc/self/exe", argv);
  LogFormat("tolvane: could not restart: %s", std::strerror(errno));
}

}  // namespace tolvane
