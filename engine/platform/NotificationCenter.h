#pragma once
// A small synchronous notification centre: post() calls every observer of the notice's type on
// the posting thread, before it returns. Observers must be quick and must not block.
//
// A notice is a small struct of its own, one per notification, naming itself:
//   struct ResourceTrackerNotice {
//     static constexpr const char* kName = "kResourceTrackerNotification";
//     ...fields...
//   };
// Observers are matched by the notice's type, so an observer always gets the struct it expects.
//
// Removal: after removeObserver returns, the observer is not running on any other thread and is
// never called again, so the observer's owner may go away right after it. Called from inside a
// delivery on the same thread (an observer removing itself or another observer it runs under), it
// does not wait for that delivery. Two deliveries on two threads that each remove the other's
// observer would wait for each other: observers must not do that.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

namespace tolvane {

class NotificationCenter {
 public:
  static NotificationCenter& shared();

  // Registers an observer of Notice; returns a token for removeObserver. Any thread.
  template <class Notice>
  int addObserver(std::function<void(const Notice&)> observer) {
    return addErased(std::type_index(typeid(Notice)),
                     [fn = std::move(observer)](const void* notice) { fn(*static_cast<const Notice*>(notice)); });
  }
  // Stops an observer and waits for a delivery to it under way on another thread (see above).
  // An unknown or already removed token does nothing.
  void removeObserver(int token);
  // Calls every observer of Notice with the notice, on this thread, and returns afterwards.
  template <class Notice>
  void post(const Notice& notice) {
    postErased(std::type_index(typeid(Notice)), &notice);
  }

 private:
  using ErasedObserver = std::function<void(const void* notice)>;
  // One registration; shared with the deliveries running it.
  struct Entry {
    std::type_index type;
    ErasedObserver observer;
    int running = 0;       // deliveries under way, guarded by mutex_
    bool removed = false;  // guarded by mutex_
  };

  int addErased(std::type_index type, ErasedObserver observer);
  void postErased(std::type_index type, const void* notice);

  std::mutex mutex_;
  std::condition_variable deliveryDone_;
  std::map<int, std::shared_ptr<Entry>> observers_;
  int nextToken_ = 1;
};

}  // namespace tolvane
