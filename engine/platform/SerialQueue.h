#pragma once
// One serial queue = one named thread running work items one at a time, in submission order.
// Every named queue of the engine ("Handler Queue", "Pipe Send Queue", render queues, decoder
// queues) is one of these. The queue is bounded: async() on a full queue drops the item and
// returns false, so the caller can log. sync() is never refused for capacity: it runs the
// function inline when called on the queue, otherwise it waits for its turn; only a queue that is
// stopping refuses it, and says so.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane {

// A work item that can be cancelled until it starts. Shared between the submitter and the queue.
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> fn) : fn_(std::move(fn)) {}
  // A cancelled item that has not started yet never runs; a running one runs to its end.
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Runs the function unless cancelled; called by the queue.
  void perform() {
    if (!isCancelled() && fn_) fn_();
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> cancelled_{false};
};

class SerialQueue {
 public:
  static constexpr size_t kDefaultCapacity = 65536;

  // Starts the queue's thread, named threadNameFor(name).
  explicit SerialQueue(std::string name, size_t capacity = kDefaultCapacity);
  // Lets the running item finish, drops the items still waiting and joins the thread.
  // Must not be called from the queue's own thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues fn; false (and fn is dropped) when the queue is full or stopping.
  bool async(std::function<void()> fn);
  bool async(std::shared_ptr<WorkItem> item);
  // Runs fn on the queue and waits for it; runs it inline when already on this queue. False when
  // fn did not run: the queue was stopping (being destroyed) before fn's turn came.
  [[nodiscard]] bool sync(const std::function<void()>& fn);
  // Waits until everything queued before this call has run (tests, shutdown); false when the
  // queue is stopping and dropped the rest.
  bool drain();

  // The thread name for a queue name: Linux keeps 15 bytes of a thread name. A longer name
  // "<Prefix>-<tail>" (e.g. "HapPreloadQueue-<TextureSourceHAP: 0x5581c0d2e3f0>") becomes the
  // prefix's capitals, a '-' and as much as fits of the end of the tail's last run of letters and
  // digits ("HPQ-581c0d2e3f0"), so that the threads of two sources differ; a longer name without
  // such a tail is cut.
  static std::string threadNameFor(const std::string& name);
  // Runs fn at once on the calling thread, as this queue's work, when the queue is idle (nothing
  // waiting, nothing running): order and one-at-a-time hold as if it had been queued, without a
  // wake-up of the queue's thread. Returns false without running fn when the queue is busy.
  bool runHereIfIdle(const std::function<void()>& fn);

  bool isCurrent() const;
  // The queue whose thread is calling, or nullptr.
  static SerialQueue* current();
  const std::string& name() const { return name_; }
  size_t pending() const;

 private:
  void run();

  std::string name_;
  size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<WorkItem>> items_;
  bool running_ = false;  // an item runs, on the queue's thread or on a caller's (runHereIfIdle)
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvane
