#include "engine/platform/NotificationCenter.h"

#include <algorithm>

namespace tolvane {
namespace {
// The registrations this thread is delivering to now, innermost last: a removal from inside a
// delivery must not wait for the delivery it is part of.
thread_local std::vector<const void*> tDelivering;
}  // namespace

NotificationCenter& NotificationCenter::shared() {
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

int NotificationCenter::addErased(std::type_index type, ErasedObserver observer) {
  std::lock_guard lock(mutex_);
  int token = nextToken_++;
  observers_.emplace(token, std::make_shared<Entry>(Entry{type, std::move(observer)}));
  return token;
}

void NotificationCenter::removeObserver(int token) {
  std::unique_lock lock(mutex_);
  auto it = observers_.find(token);
  if (it == observers_.end()) return;
  std::shared_ptr<Entry> entry = std::move(it->second);
  observers_.erase(it);
  entry->removed = true;
  const auto mine = std::count(tDelivering.begin(), tDelivering.end(), entry.get());
  deliveryDone_.wait(lock, [&] { return entry->running == mine; });
}

void NotificationCenter::postErased(std::type_index type, const void* notice) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [token, entry] : observers_)
      if (entry->type == type) targets.push_back(entry);
  }
  // Each observer is called outside the lock so that it may add or remove observers; one removed
  // since the list was taken is skipped.
  for (auto& entry : targets) {
    {
      std::lock_guard lock(mutex_);
      if (entry->removed) continue;
      ++entry->running;
    }
    tDelivering.push_back(entry.get());
    entry->observer(notice);
    tDelivering.pop_back();
    {
      std::lock_guard lock(mutex_);
      --entry->running;
    }
    deliveryDone_.notify_all();
  }
}

}  // namespace tolvane
