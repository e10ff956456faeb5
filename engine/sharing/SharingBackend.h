#pragma once
// The frame-sharing transport the engine's servers, inputs and server lists use: a directory of
// named servers (other programs' and our own), servers that send RGBA frames, and receivers that
// keep the newest frame of one server. PipeWireSharing is the real one; InProcessSharing is a
// double that keeps everything inside the process (tests).
//
// Directory: every server has a name, an application name and a uuid that stays the same across
// renames. Observers hear kAnnounce when a server appears, kUpdate when its name or application
// changes and kRetire when it goes away (its program quit or died), in that order per server.
//
// Threads: every operation may be called from any thread. Observers run on the backend's own
// thread (PipeWire's loop; for the double, the thread that caused the event) and may call back
// into the backend. sendFrame() and newFrame() never wait on that thread: they copy under a
// short lock of their own, so the render queue and the display thread never stall on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvane {

struct SharedServerInfo {
  std::string name;
  std::string appName;
  std::string uuid;
  // The backend's identity of the server for this run (never reused); 0 for none.
  uint64_t key = 0;
};

enum class DirectoryEvent { kAnnounce, kUpdate, kRetire };

// One received frame: RGBA rows, top row first, width × 4 bytes per row.
struct SharedFrame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
  // Counts the frames the receiver got, from 1.
  uint64_t sequence = 0;
  // The server's count of the frames it handed over, where it tells it (0 where not): a gap shows
  // frames the server sent that this receiver never took in.
  uint64_t sentSequence = 0;
  // When the server handed the frame over and when the receiver took it in (steady clock, ns).
  int64_t sentNs = 0;
  int64_t receivedNs = 0;
};

// A published server. Dropping it retires the server.
class SharedFramePublisher {
 public:
  virtual ~SharedFramePublisher() = default;
  virtual std::string name() const = 0;
  virtual std::string uuid() const = 0;
  virtual void setName(const std::string& name) = 0;
  // Whether some receiver is linked (frames are worth making).
  virtual bool hasReceivers() const = 0;
  // The size the coming frames will have: a receiver linking later is offered that size.
  // Cheap; call it for every frame, read back or not.
  virtual void setFrameSize(int32_t width, int32_t height) = 0;
  // Copies one frame (width × 4 bytes per row; bottomUp: the first row is the picture's bottom)
  // and hands it to the receivers. False when nobody receives it or the size is unusable.
  virtual bool sendFrame(const uint8_t* rgba, int32_t width, int32_t height, bool bottomUp) = 0;
};

// A connection to one server. Dropping it unlinks.
class SharedFrameReceiver {
 public:
  virtual ~SharedFrameReceiver() = default;
  // The server is still there and the link stands.
  virtual bool isValid() const = 0;
  // Copies the newest frame into out when its sequence is above `after`; false otherwise.
  virtual bool newFrame(uint64_t after, SharedFrame& out) const = 0;
};

class SharingBackend {
 public:
  using Observer = std::function<void(DirectoryEvent event, const SharedServerInfo& server)>;

  virtual ~SharingBackend() = default;
  // The servers present now, in the order they appeared.
  virtual std::vector<SharedServerInfo> servers() const = 0;
  // Returns a token for removeObserver; after removeObserver returns, the observer is not
  // running (unless the call comes from the observer itself) and is never called again.
  virtual int addObserver(Observer observer) = 0;
  virtual void removeObserver(int token) = 0;
  // Announces a server under this program's application name; empty when it cannot (logged).
  virtual std::unique_ptr<SharedFramePublisher> publish(const std::string& name, const std::string& uuid) = 0;
  // Connects to a server of servers(); empty when it is gone or cannot be reached.
  virtual std::unique_ptr<SharedFrameReceiver> receive(const SharedServerInfo& server) = 0;
  virtual std::string appName() const = 0;
};

// A new random uuid in the usual 8-4-4-4-12 hexadecimal form.
std::string makeServerUuid();

// The process's backend for the engine's sources and servers (like a system-wide directory):
// set once at start-up (main), read anywhere. Empty when sharing is off.
std::shared_ptr<SharingBackend> sharedSharingBackend();
void setSharedSharingBackend(std::shared_ptr<SharingBackend> backend);

}  // namespace tolvane
