/*
 * Starts the opener program directly with posix_spawnp, with the address as its only argument,
 * then polls for its exit every 20 ms until the wait runs out. An exit status of 0 counts as
 * success; a failed start or a nonzero status is logged and gives false.
 */
#include "engine/platform/OpenURL.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/platform/HttpGet.h"
#include "engine/platform/Log.h"

extern char** environ;

namespace tolvane {

bool openURLInBrowser(const std::string& address, const OpenURLOptions& options) {
  if (!isWebAddress(address)) {
    logLine("open address: refused, not an http or https address");
    return false;
  }
  // The const_cast is needed only to fit posix_spawnp's char* array; both strings outlive the
  // spawn call.
  std::vector<char*> argv{const_cast<char*>(options.program.c_str()), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, options.program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    LogFormat("open address: %s could not be started: %s", options.program.c_str(), std::strerror(error));
    return false;
  }
  // The steady clock means changes to the wall clock neither shorten nor stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  int status = 0;
  while (true) {
    // With WNOHANG, waitpid returns 0 while the child still runs; EINTR loops back and tries
    // again.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      LogFormat("open address: waiting for %s failed: %s", options.program.c_str(), std::strerror(errno));
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still running: the browser itself, most likely. Someone must reap it.
      std::thread([pid] {
        int ignored = 0;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // A child ended by a signal is logged with status -1.
  LogFormat("open address: %s failed (status %d)", options.program.c_str(),
            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return false;
}

}  // namespace tolvane
