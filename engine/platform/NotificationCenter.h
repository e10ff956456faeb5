#pragma once
// A small synchronous notification centre: post() calls every observer of the name on the
// posting thread, before it returns. Observers must be quick and must not block.

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tolvane {

using NotificationInfo = std::map<std::string, std::any>;

class NotificationCenter {
 public:
  using Observer = std::function<void(const std::string& name, const NotificationInfo& info)>;

  static NotificationCenter& shared();

  // Returns a token for removeObserver.
  int addObserver(const std::string& name, Observer observer);
  void removeObserver(int token);
  void post(const std::string& name, const NotificationInfo& info = {});

 private:
  struct Entry {
    std::string name;
    Observer observer;
  };
  std::mutex mutex_;
  std::map<int, Entry> observers_;
  int nextToken_ = 1;
};

}  // namespace tolvane
