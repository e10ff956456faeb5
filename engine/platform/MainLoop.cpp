#include "engine/platform/MainLoop.h"

#include "engine/platform/Clock.h"

namespace tolvane {

void MainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

MainLoop::TimerId MainLoop::after(std::chrono::nanoseconds delay, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = nextTimer_++;
    const uint64_t delayNs = delay.count() > 0 ? static_cast<uint64_t>(delay.count()) : 0;
    timers_.emplace(clock::nowNs() + delayNs, Timer{id, std::move(fn)});
  }
  wake_.notify_one();
  return id;
}

void MainLoop::cancelTimer(TimerId id) {
  std::lock_guard lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return;
    }
  }
}

int MainLoop::run() {
  std::unique_lock lock(mutex_);
  runner_ = std::this_thread::get_id();
  // A quit() that came before run() still counts: the loop returns at once.
  while (!quitting_) {
    std::function<void()> work;
    if (!posted_.empty()) {
      work = std::move(posted_.front());
      posted_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first <= clock::nowNs()) {
      work = std::move(timers_.begin()->second.fn);
      timers_.erase(timers_.begin());
    } else if (!timers_.empty()) {
      // Sleeps for what the engine clock says is left; a replaced clock calls clockChanged().
      const uint64_t now = clock::nowNs();
      const uint64_t due = timers_.begin()->first;
      wake_.wait_for(lock, std::chrono::nanoseconds(due > now ? due - now : 0));
      continue;
    } else {
      wake_.wait(lock);
      continue;
    }
    lock.unlock();
    work();
    lock.lock();
  }
  runner_ = {};
  quitting_ = false;  // the loop can be run again
  return exitCode_;
}

void MainLoop::clockChanged() {
  { std::lock_guard lock(mutex_); }  // a run() between its clock reading and its wait sees the change
  wake_.notify_all();
}

size_t MainLoop::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void MainLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    exitCode_ = code;
  }
  wake_.notify_all();
}

bool MainLoop::isCurrent() const {
  std::lock_guard lock(mutex_);
  return runner_ == std::this_thread::get_id();
}

}  // namespace tolvane
