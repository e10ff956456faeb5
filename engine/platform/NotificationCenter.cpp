#include "engine/platform/NotificationCenter.h"

#include <vector>

namespace tolvane {

NotificationCenter& NotificationCenter::shared() {
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

int NotificationCenter::addObserver(const std::string& name, Observer observer) {
  std::lock_guard lock(mutex_);
  int token = nextToken_++;
  observers_.emplace(token, Entry{name, std::move(observer)});
  return token;
}

void NotificationCenter::removeObserver(int token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, const NotificationInfo& info) {
  std::vector<Observer> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [token, entry] : observers_)
      if (entry.name == name) targets.push_back(entry.observer);
  }
  // Called outside the lock so an observer may add or remove observers.
  for (auto& observer : targets) observer(name, info);
}

}  // namespace tolvane
