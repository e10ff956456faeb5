#include "engine/platform/SerialQueue.h"

#include <pthread.h>

#include <cassert>
#include <future>

namespace tolvane {
namespace {
thread_local SerialQueue* tCurrentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string name, size_t capacity)
    : name_(std::move(name)), capacity_(capacity == 0 ? 1 : capacity) {
  thread_ = std::thread([this] { run(); });
  std::string threadName = name_.substr(0, 15);
  ::pthread_setname_np(thread_.native_handle(), threadName.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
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

void SerialQueue::sync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto item = std::make_shared<WorkItem>([&] {
    fn();
    done.set_value();
  });
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    items_.push_back(item);  // sync work is never dropped for capacity: the caller waits anyway
  }
  wake_.notify_one();
  done.get_future().wait();
}

void SerialQueue::drain() {
  sync([] {});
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
      wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
      if (stopping_) return;
      item = std::move(items_.front());
      items_.pop_front();
    }
    item->perform();
  }
}

}  // namespace tolvane
