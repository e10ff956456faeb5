#include "engine/platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

struct PriorityEntry {
  ThreadPriority priority;
  int niceDelta;  // added to the process's nice value
  const char* name;
};
// Five nice steps are about a factor of three in CPU share when threads compete for a core.
constexpr PriorityEntry kPriorities[] = {
    {ThreadPriority::kHostLink, -10, "host link"},
    {ThreadPriority::kDecode, 5, "decoder"},
};

std::atomic<bool> gRaiseRefusedLogged{false};

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

int currentThreadNice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId()));
  return errno == 0 ? nice : 0;
}

bool setCurrentThreadPriority(ThreadPriority priority) {
  const auto* entry = std::find_if(std::begin(kPriorities), std::end(kPriorities),
                                   [&](const PriorityEntry& e) { return e.priority == priority; });
  if (entry == std::end(kPriorities)) return false;
  errno = 0;
  int processNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno != 0) processNice = 0;
  const int wanted = std::clamp(processNice + entry->niceDelta, -20, 19);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), wanted) == 0) return true;
  const int error = errno;
  if (!gRaiseRefusedLogged.exchange(true))
    LogFormat("thread priority: the %s threads keep the process's weight (nice %d: %s)", entry->name, wanted,
              std::strerror(error));
  return false;
}

}  // namespace tolvane
