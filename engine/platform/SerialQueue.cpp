/*
 * Runs submitted functions one at a time on a thread that each queue object owns. Producers append
 * to items_ under mutex_ and wake the thread through wake_; run pops the front item, sets running_
 * and performs the item outside the lock. runHereIfIdle claims the same running_ flag, so work on
 * a caller's thread and work on the queue's thread never overlap. tCurrentQueue records which
 * queue a thread is serving, which lets sync run inline instead of waiting on itself.
 */
#include "engine/platform/SerialQueue.h"

#include <pthread.h>

#include <cassert>

namespace tolvane {
namespace {
// run sets this on each queue's thread for good; runHereIfIdle sets it only while fn runs.
thread_local SerialQueue* tCurrentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string name, size_t capacity)
    : name_(std::move(name)), capacity_(capacity == 0 ? 1 : capacity) {
  // The thread starts in the body, after every member it uses has been built.
  thread_ = std::thread([this] { run(); });
  std::string threadName = threadNameFor(name_);
  ::pthread_setname_np(thread_.native_handle(), threadName.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Waiting items are destroyed here. For a sync item this destroys its Signal, which wakes the
    // waiting caller with false.
    items_.clear();
  }
  wake_.notify_all();
  assert(!isCurrent() && "a serial queue cannot be destroyed from its own thread");
  thread_.join();
}

bool SerialQueue::async(std::function<void()> fn) {
  return async(std::make_shared<WorkItem>(std::move(fn)));
}

bool SerialQueue::async(std::shared_ptr<WorkItem> item) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
  return true;
}

bool SerialQueue::sync(const std::function<void()>& fn) {
  // On the queue's own thread, waiting for a later turn would never end, so fn runs now.
  if (isCurrent()) {
    fn();
    return true;
  }
  // The caller learns the outcome through this state. The item's function owns a Signal: when the
  // queue drops the item unrun (it is stopping), destroying the function tells the caller.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool ran = false;
  };
  struct Signal {
    std::shared_ptr<State> state;
    bool ran = false;
    ~Signal() {
      {
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->ran = ran;
      }
      state->changed.notify_all();
    }
  };
  auto state = std::make_shared<State>();
  {
    auto signal = std::make_shared<Signal>();
    signal->state = state;
    // fn is held by reference, which holds because the caller stays blocked below until the item
    // is finished with it.
    auto item = std::make_shared<WorkItem>([&fn, signal] {
      fn();
      signal->ran = true;
    });
    signal.reset();  // from now on only the item owns it
    std::lock_guard lock(mutex_);
    if (stopping_) return false;  // the item dies here unrun
    items_.push_back(std::move(item));  // sync work is never dropped for capacity: the caller waits anyway
  }
  wake_.notify_one();
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->finished; });
  return state->ran;
}

bool SerialQueue::drain() {
  return sync([] {});
}

std::string SerialQueue::threadNameFor(const std::string& name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return name;
  // For example, "DecoderQueue-video 12" (21 bytes) gives the head "DQ" and the last run "12", so
  // the name is "DQ-12".
  const size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0) return name.substr(0, kMax);
  auto isAlnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string head;
  for (size_t i = 0; i < dash && head.size() < 6; ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) head += c;
  }
  if (head.empty()) head = name.substr(0, 1);
  // The last run of letters and digits after the dash: the part that tells two queues apart.
  size_t end = name.size();
  while (end > dash + 1 && !isAlnum(name[end - 1])) --end;
  size_t begin = end;
  while (begin > dash + 1 && isAlnum(name[begin - 1])) --begin;
  if (begin == end) return name.substr(0, kMax);
  // head holds at most 6 characters, so room is at least 8 and the result never exceeds 15 bytes.
  const size_t room = kMax - head.size() - 1;
  if (end - begin > room) begin = end - room;
  return head + "-" + name.substr(begin, end - begin);
}

bool SerialQueue::runHereIfIdle(const std::function<void()>& fn) {
  {
    std::lock_guard lock(mutex_);
    // Claiming running_ keeps run from starting an item, because its wait also needs running_ to
    // be false.
    if (stopping_ || running_ || !items_.empty()) return false;
    running_ = true;
  }
  SerialQueue* previous = tCurrentQueue;
  // While fn runs, isCurrent is true, so a sync on this queue from inside fn runs inline. The
  // previous value is restored for a caller that is itself another queue's thread.
  tCurrentQueue = this;
  fn();
  tCurrentQueue = previous;
  bool more;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    more = !items_.empty();
  }
  // Items queued during fn woke the thread while running_ was set, and its wait kept it asleep;
  // this wakes it again.
  if (more) wake_.notify_one();
  return true;
}

bool SerialQueue::isCurrent() const { return tCurrentQueue == this; }

SerialQueue* SerialQueue::current() { return tCurrentQueue; }

size_t SerialQueue::pending() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void SerialQueue::run() {
  tCurrentQueue = this;
  for (;;) {
    std::shared_ptr<WorkItem> item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || (!items_.empty() && !running_); });
      // Items still waiting are not run; the destructor has already cleared them.
      if (stopping_) return;
      item = std::move(items_.front());
      items_.pop_front();
      running_ = true;
    }
    item->perform();
    std::lock_guard lock(mutex_);
    // item is released at the end of this iteration, after the lock; for a sync item that release
    // is what wakes its caller.
    running_ = false;
  }
}

}  // namespace tolvane
