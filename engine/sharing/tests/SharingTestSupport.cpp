#include "engine/sharing/tests/SharingTestSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tolvane::sharingtest {

namespace {
constexpr auto kGuard = std::chrono::seconds(30);
}

std::vector<uint8_t> patternFrame(int32_t width, int32_t height, uint8_t frameNumber) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = rgba.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = frameNumber;
      p[3] = 255;
    }
  return rgba;
}

EventRecorder::EventRecorder(SharingBackend& backend) : backend_(backend) {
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
  return changed_.wait_for(lock, kGuard, [&] {
    for (const auto& e : events_)
      if (e.event == event && e.server.uuid == uuid) return true;
    return false;
  });
}

pid_t startProducer(const std::string& app, const std::string& name, const std::string& uuid, int32_t width,
                    int32_t height) {
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(TOLVANE_SHARING_PRODUCER, TOLVANE_SHARING_PRODUCER, app.c_str(), name.c_str(), uuid.c_str(), w.c_str(),
          h.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void killProducer(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace tolvane::sharingtest
