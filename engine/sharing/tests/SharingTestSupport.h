#pragma once
// Helpers of the frame-sharing tests: the test pattern both sides know, a recorder of directory
// events that tests wait on, and the second program that publishes the pattern.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sharing/SharingBackend.h"
#include "engine/sharing/tests/TestPattern.h"

namespace tolvane::sharingtest {

struct RecordedEvent {
  DirectoryEvent event;
  SharedServerInfo server;
};

// Records a backend's directory events; waits for a predicate over them.
class EventRecorder {
 public:
  explicit EventRecorder(SharingBackend& backend);
  ~EventRecorder();
  std::vector<RecordedEvent> events() const;
  // Waits until some event matches (generous guard against a hang); false when none came.
  bool waitFor(DirectoryEvent event, const std::string& uuid);

 private:
  SharingBackend& backend_;
  int token_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// Starts the producer program publishing `name` with `uuid` as application `app`, a frame about
// every intervalMs.
pid_t startProducer(const std::string& app, const std::string& name, const std::string& uuid, int32_t width,
                    int32_t height, int intervalMs = 5);
// SIGKILL and reap.
void killProducer(pid_t pid);

// Starts the same program as a receiving peer: it links to the server named `name` and writes the
// tenth frame of width × height it receives to `file` (RGBA, the frame's first row first), then
// exits 0 (1 when none came within a minute).
pid_t startReceiver(const std::string& name, int32_t width, int32_t height, const std::string& file);

}  // namespace tolvane::sharingtest
