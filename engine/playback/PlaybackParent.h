#pragma once
// What the video slots and the clip-slot clock use of the track handler that owns them: its
// device number and its way out to the devices. The track handler implements it; tests fake it
// to capture the replies. The parent outlives the slots and the clock it owns.

#include <cstdint>
#include <string>

namespace tolvane {

class PlaybackParent {
 public:
  virtual ~PlaybackParent() = default;

  // The handler's device number (1 to 64), used in the "/source %d …" replies.
  virtual int32_t deviceNumber() const = 0;
  // Sends one reply through the router (`DataConnection::sendMessageToPipe`); the pipe adds the
  // NUL that ends it. Any thread.
  virtual void sendMessageToPipe(const std::string& text) = 0;
  // Answers the devices with the outcome of a load-to-memory request of the slot index
  // (slot reference − 1): result 1 success, 0 failure, −1 started; size in bytes. Any thread.
  virtual void communicatedLoadRamResult(int32_t result, int64_t size, int32_t slotIndex) = 0;
};

}  // namespace tolvane
