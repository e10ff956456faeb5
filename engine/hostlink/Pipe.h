#pragma once
// The named-pipe transport to the devices. The engine reads NUL-terminated UTF-8 messages from
// "lum" and writes its replies to "lum2" (both in /tmp unless moved by the "pipeFolder"
// setting or TOLVANE_PIPE_DIR). Each incoming message is split into words and handed to the
// delegate on "Handler Queue", one at a time, in arrival order. Writes run on "Pipe Send Queue"
// in call order, each message whole or not at all.
//
// The pipes are created private (0600) and refused unless they are FIFOs owned by this user and
// closed to group and others; ok() reports whether both opened.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/protocol/MessageWords.h"
#include "engine/platform/SerialQueue.h"

namespace tolvane {

class PipeDelegate {
 public:
  virtual ~PipeDelegate() = default;
  // One message as its words; called on "Handler Queue".
  virtual void takeMessageFromPipe(const Words& words) = 0;
};

struct PipePaths {
  std::string in = "/tmp/lum";    // the engine reads
  std::string out = "/tmp/lum2";  // the engine writes

  // /tmp, or the folder named by TOLVANE_PIPE_DIR, else by the "pipeFolder" setting.
  static PipePaths fromEnvironment();
  static PipePaths inFolder(const std::string& folder);
};

class Pipe {
 public:
  static constexpr size_t MAX_BUF = 65336;
  // Pending messages on "Handler Queue"; past this, new messages are dropped with a log line.
  static constexpr size_t kHandlerQueueCapacity = 100000;

  // Creates (when missing) and opens both pipes. The delegate must outlive the pipe.
  Pipe(PipeDelegate& delegate, PipePaths paths = PipePaths::fromEnvironment());
  // Stops the reader, waits for it and closes both pipes.
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Both pipes opened and passed the checks; when false, the reason was logged.
  bool ok() const { return fifoIn_fd >= 0 && fifoOut_fd >= 0; }

  // Queues the text for writing, unchanged: protocol texts carry their closing NUL themselves.
  void send(std::string text);
  // Starts the reader on "Pipe Receive Queue". Call once, after the receivers are registered.
  void receive();

  // True once the reader has thrown away what waited in the pipe at start and reads for real.
  bool isReading() const { return reading_.load(std::memory_order_acquire); }

  SerialQueue& handlerQueue() { return pipeHandlerQueue; }
  SerialQueue& sendQueue() { return pipeSendQueue; }
  const PipePaths& paths() const { return paths_; }

  // Feeds bytes of one read through the framing (the reader calls it; tests call it directly).
  void processBytes(const char* bytes, size_t count);

 private:
  void readerLoop();
  void deliver(const char* bytes, size_t count);
  void writeWhole(const std::string& text);
  static int openChecked(const std::string& path);

  PipeDelegate& delegate_;
  PipePaths paths_;
  int fifoOut_fd = -1;
  int fifoIn_fd = -1;
  int wakeFd_ = -1;  // eventfd that ends the reader's wait on shutdown
  std::array<char, MAX_BUF> readbuf{};
  std::array<char, 2 * MAX_BUF> readbuf2{};
  std::array<char, MAX_BUF> garbageBuf{};
  bool hasGarbage = false;
  int64_t garbageLength = 0;
  bool skippingOversized_ = false;  // dropping an oversized message up to its NUL
  bool init = true;
  std::atomic<bool> shouldCancel{false};
  std::atomic<bool> readerRunning_{false};
  std::atomic<bool> reading_{false};
  SerialQueue pipeSendQueue{"Pipe Send Queue"};
  SerialQueue pipeReceiveQueue{"Pipe Receive Queue"};
  SerialQueue pipeHandlerQueue{"Handler Queue", kHandlerQueueCapacity};
};

}  // namespace tolvane
