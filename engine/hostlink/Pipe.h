#pragma once
// The named-pipe transport to the devices. The engine reads NUL-terminated UTF-8 messages from
// "lum" and writes its replies to "lum2" (both in /tmp unless moved by the "pipeFolder"
// setting or TOLVANE_PIPE_DIR). Each incoming message is split into words and handed to the
// delegate as "Handler Queue" work, one at a time, in arrival order.
//
// Safety: the pipes are created private (0600) and refused unless they are FIFOs owned by this
// user and closed to group and others; one engine per pipe folder (an exclusive lock on
// "lum.lock" beside the pipes). Pipes deleted while the engine runs are noticed within a second
// and created again. ok() reports whether the lock was taken and both pipes opened.
//
// Nothing is lost under load:
// - Incoming: when the delegate falls behind, the pending messages are bounded by count and by
//   bytes; once full, the reader stops reading "lum" until there is room, so the kernel pipe
//   holds the devices back instead of the engine dropping their messages.
// - Outgoing: send() adds the closing NUL and writes the reply whole or not at all. A reply
//   waits (bounded) for room in "lum2": the pending replies are bounded by count and bytes, and
//   a reply that the pipe does not take within PipeLimits::replyWait is dropped whole with a
//   log line. A reply longer than the pipe's atomic size is written only when the pipe surely
//   has room for all of it, so a device never reads a cut reply.
//
// Latency: when "Handler Queue" is idle, the reader runs the delegate itself as that queue's
// work (SerialQueue::runHereIfIdle), and send() writes at once when no earlier reply waits and
// the pipe has room; a message and its reply so pass no sleeping thread. Order is the same as
// through the queues. The three threads run at the host link's priority (ThreadPriority.h): a
// raised weight where permitted and, for any user, the shortest scheduler slice, so that the
// reader, woken by a message, takes a core from the render loop's and the decoders' threads at
// once instead of after their slice.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "engine/platform/Fifo.h"
#include "engine/protocol/MessageWords.h"
#include "engine/platform/SerialQueue.h"

namespace tolvane {

class PipeDelegate {
 public:
  virtual ~PipeDelegate() = default;
  // One message as its words; called as "Handler Queue" work (on that queue's thread, or on the
  // reader's while the queue is idle), one message at a time.
  virtual void takeMessageFromPipe(const Words& words) = 0;
};

struct PipePaths {
  std::string in = "/tmp/lum";    // the engine reads
  std::string out = "/tmp/lum2";  // the engine writes

  // /tmp, or the folder named by TOLVANE_PIPE_DIR, else by the "pipeFolder" setting.
  static PipePaths fromEnvironment();
  static PipePaths inFolder(const std::string& folder);
  // The lock file that keeps a second engine off the same pipes ("lum.lock" beside "lum").
  std::string lock() const { return in + ".lock"; }
};

// The bounds of the pipe's queues; tests make them small.
struct PipeLimits {
  // Messages waiting for the delegate, by count and by their memory; past either the reader
  // stops reading until the delegate catches up.
  size_t handlerMessages = 100000;
  size_t handlerBytes = 16 * 1024 * 1024;
  // Replies waiting for "lum2", by count and by bytes; send() waits up to sendRoomWait for room.
  size_t sendMessages = 65536;
  size_t sendBytes = 8 * 1024 * 1024;
  std::chrono::milliseconds sendRoomWait{2000};
  // How long one reply waits for room in "lum2" before it is dropped whole. Once a reply was
  // dropped so, the next ones wait only when the devices have read something since.
  std::chrono::milliseconds replyWait{500};
};

class Pipe {
 public:
  static constexpr size_t MAX_BUF = 65336;
  // How often the reader checks that the pipes still exist.
  static constexpr std::chrono::milliseconds kPipeCheckInterval{500};

  using Limits = PipeLimits;

  // Takes the folder lock, creates (when missing) and opens both pipes. The delegate must
  // outlive the pipe.
  Pipe(PipeDelegate& delegate, PipePaths paths = PipePaths::fromEnvironment(), Limits limits = {});
  // Stops the reader, waits for it and closes both pipes.
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Lock taken and both pipes opened; when false, the reason was logged.
  bool ok() const { return ok_; }

  // Writes one reply followed by its closing NUL (the text itself carries none), whole or not
  // at all, after every reply sent before it. Any thread; waits only for room (bounded).
  void send(std::string text);
  // Starts the reader on "Pipe Receive Queue". Call once, after the receivers are registered.
  void receive();

  // True once the reader has thrown away what waited in the pipe at start and reads for real.
  bool isReading() const { return reading_.load(std::memory_order_acquire); }

  SerialQueue& handlerQueue() { return pipeHandlerQueue; }
  SerialQueue& sendQueue() { return pipeSendQueue; }
  const PipePaths& paths() const { return paths_; }
  // Waits until every reply sent so far has been written or dropped.
  void flushReplies();
  // The writes the reply bookkeeping still counts (tests: it stays within one pipe's worth).
  size_t trackedReplyWrites();

  // Feeds bytes of one read through the framing (the reader calls it; tests call it directly).
  // May wait for room for the delegate's messages.
  void processBytes(const char* bytes, size_t count);

 private:
  // The lower bound of free room in "lum2". The kernel keeps a pipe's bytes in pages and a
  // write of n bytes takes at most n / page + 1 pages beyond what it adds to a page in use; the
  // engine is the only writer, so the pages in use are bounded by the writes still (partly)
  // unread. Used by whoever writes (never two at once).
  // The pipe holds at most its capacity, so a write further back than that has been read and is
  // forgotten as the next ones are counted: the bookkeeping stays within one pipe's worth of writes
  // however long the session.
  class ReplyRoom {
   public:
    // The pipe's capacity in bytes, as opened; freeBytes keeps it up to date.
    void setCapacity(size_t capacityBytes) { capacityBytes_ = capacityBytes; }
    size_t freeBytes(const UniqueFd& fd);
    void wrote(size_t bytes);
    void reset();
    size_t trackedWrites() const { return writes_.size(); }

   private:
    std::deque<size_t> writes_;  // sizes of writes that may still be in the pipe, oldest first
    uint64_t pendingBytes_ = 0;
    size_t pendingPages_ = 0;    // the bound of pages those writes take
    size_t capacityBytes_ = 0;   // 0: not known; nothing is forgotten then
  };

  void readerLoop();
  void checkPipes();
  void deliver(const char* bytes, size_t count);
  void releaseBacklog(size_t cost);
  bool tryWriteNowLocked(const std::string& text);
  void writeQueued(const std::string& text);
  bool writeAll(const UniqueFd& fd, const std::string& text);

  PipeDelegate& delegate_;
  PipePaths paths_;
  const Limits limits_;
  bool ok_ = false;
  UniqueFd lock_;
  UniqueFd fifoIn_;  // the reader's (replaced only by the reader)
  WakeEvent wake_;   // ends the reader's wait on shutdown
  std::array<char, MAX_BUF> readbuf{};
  std::array<char, 2 * MAX_BUF> readbuf2{};
  std::array<char, MAX_BUF> garbageBuf{};
  bool hasGarbage = false;
  int64_t garbageLength = 0;
  bool skippingOversized_ = false;  // dropping an oversized message up to its NUL
  bool init = true;
  bool recreateFailed_ = false;  // logged once until the pipes are back
  std::chrono::steady_clock::time_point nextCheck_{};
  std::atomic<bool> shouldCancel{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> readerRunning_{false};
  std::atomic<bool> reading_{false};

  // Messages waiting for the delegate.
  std::mutex backlogMutex_;
  std::condition_variable backlogRoom_;
  size_t backlogCount_ = 0;
  size_t backlogBytes_ = 0;

  // Replies: the pipe the writer writes (replaced when re-created), the waiting replies and the
  // room in the pipe; guarded by sendMutex_. The queued writer holds the descriptor it took.
  std::mutex sendMutex_;
  std::condition_variable sendRoom_;
  std::shared_ptr<const UniqueFd> fifoOut_;
  size_t sendCount_ = 0;
  size_t sendBytes_ = 0;
  ReplyRoom room_;
  // Set when a reply found no room for PipeLimits::replyWait; cleared once the devices read again.
  bool peerStalled_ = false;       // send queue only
  size_t queuedAtStall_ = 0;       // send queue only

  SerialQueue pipeSendQueue{"Pipe Send Queue", limits_.sendMessages};
  SerialQueue pipeReceiveQueue{"Pipe Receive Queue"};
  // Room beyond the reader's bound for work that others queue there.
  SerialQueue pipeHandlerQueue{"Handler Queue", limits_.handlerMessages + 4096};
};

}  // namespace tolvane
