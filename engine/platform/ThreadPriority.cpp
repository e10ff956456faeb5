#include "engine/platform/ThreadPriority.h"

#include <sched.h>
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
  int niceDelta;     // added to the process's nice value
  uint64_t sliceNs;  // the scheduler slice asked for; 0 keeps the kernel's
  const char* name;
};
// Five nice steps are about a factor of three in CPU share when threads compete for a core.
// 100 us is the shortest slice the kernel takes; a message's work is a few microseconds.
constexpr PriorityEntry kPriorities[] = {
    {ThreadPriority::kHostLink, -10, 100'000, "host link"},
    {ThreadPriority::kDecode, 5, 0, "decoder"},
};

std::atomic<bool> gRaiseRefusedLogged{false};
std::atomic<bool> gSliceRefusedLogged{false};

// The kernel's struct sched_attr in its first version (48 bytes); the C library of Debian 12
// declares neither it nor sched_setattr.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtimeNs;  // for SCHED_OTHER and SCHED_BATCH: the slice (Linux 6.12 and later)
  uint64_t deadlineNs;
  uint64_t periodNs;
};
static_assert(sizeof(SchedAttr) == 48);

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Asks for the slice for the calling thread, keeping its policy and nice value; 0 when the kernel
// took it (kernels before 6.12 take it and keep their own), else the error. Real-time and
// idle-class threads are left alone.
int setCurrentThreadSliceNs(uint64_t sliceNs) {
  const int policy = ::sched_getscheduler(0);
  if (policy != SCHED_OTHER && policy != SCHED_BATCH) return 0;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = static_cast<uint32_t>(policy);
  attr.nice = currentThreadNice();
  attr.runtimeNs = sliceNs;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0 ? 0 : errno;
}

}  // namespace

int currentThreadNice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId()));
  return errno == 0 ? nice : 0;
}

uint64_t currentThreadSliceNs() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0u) != 0) return 0;
  return attr.runtimeNs;
}

bool setCurrentThreadPriority(ThreadPriority priority) {
  const auto* entry = std::find_if(std::begin(kPriorities), std::end(kPriorities),
                                   [&](const PriorityEntry& e) { return e.priority == priority; });
  if (entry == std::end(kPriorities)) return false;
  errno = 0;
  int processNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno != 0) processNice = 0;
  const int wanted = std::clamp(processNice + entry->niceDelta, -20, 19);
  const bool weighted = ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), wanted) == 0;
  const int weightError = errno;
  if (!weighted && !gRaiseRefusedLogged.exchange(true))
    LogFormat("thread priority: the %s threads keep the process's weight (nice %d: %s)", entry->name, wanted,
              std::strerror(weightError));
  // The slice after the weight: setting it restates the nice value the thread now has.
  if (entry->sliceNs != 0) {
    const int sliceError = setCurrentThreadSliceNs(entry->sliceNs);
    if (sliceError != 0 && !gSliceRefusedLogged.exchange(true))
      LogFormat("thread priority: the %s threads keep the kernel's scheduler slice (%s)", entry->name,
                std::strerror(sliceError));
  }
  return weighted;
}

}  // namespace tolvane
