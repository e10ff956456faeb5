/*
 * Implements the sharing-test helpers. An EventRecorder registers an observer on a backend for its
 * whole lifetime. That observer may run on another thread, so it appends each directory event
 * under a mutex and wakes any waiter. The other helpers fork and exec the producer program, in
 * publishing or receiving mode, and kill and reap it.
 */
#include "engine/sharing/tests/SharingTestSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tolvane::sharingtest {

namespace {
// Upper bound on each waitFor, so a missing event fails the test instead of hanging it.
constexpr auto kGuard = std::chrono::seconds(30);
}

EventRecorder::EventRecorder(SharingBackend& backend) : backend_(backend) {
  // The lambda captures this, so the destructor must remove the observer before the members it
  // touches are destroyed.
  token_ = backend_.addObserver([this](DirectoryEvent event, const SharedServerInfo& server) {
    std::lock_guard lock(mutex_);
    events_.push_back({event, server});
    changed_.notify_all();
  });
}

EventRecorder::~EventRecorder() { backend_.removeObserver(token_); }

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool EventRecorder::waitFor(DirectoryEvent event, const std::string& uuid) {
  std::unique_lock lock(mutex_);
  // The predicate rescans the whole list, so an event recorded before this call also counts; it
  // returns false once kGuard passes with no match.
  return changed_.wait_for(lock, kGuard, [&] {
    for (const auto& e : events_)
      if (e.event == event && e.server.uuid == uuid) return true;
    return false;
  });
}

pid_t startProducer(const std::string& app, const std::string& name, const std::string& uuid, int32_t width,
                    int32_t height, int intervalMs) {
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  const std::string interval = std::to_string(intervalMs);
  const pid_t pid = fork();
  if (pid == 0) {
    // In the child, argv[0] repeats the program path. If exec fails, _exit(127) ends the child
    // without running the parent's exit handlers or destructors.
    execl(TOLVANE_SHARING_PRODUCER, TOLVANE_SHARING_PRODUCER, app.c_str(), name.c_str(), uuid.c_str(), w.c_str(),
          h.c_str(), interval.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

pid_t startReceiver(const std::string& name, int32_t width, int32_t height, const std::string& file) {
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(TOLVANE_SHARING_PRODUCER, TOLVANE_SHARING_PRODUCER, "--receive", name.c_str(), w.c_str(), h.c_str(),
          file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void killProducer(pid_t pid) {
  // A failed fork returns -1. kill with 0 or -1 would signal the process group or every process,
  // hence the guard.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  // Reaping leaves no zombie behind.
  waitpid(pid, &status, 0);
}

}  // namespace tolvane::sharingtest
