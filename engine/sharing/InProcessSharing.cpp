/*
 * Keeps published servers and their receivers inside one process, all guarded by the single
 * recursive mutex of InProcessSharing. publishAs creates a Server record, adds it to servers_ and
 * announces it. The returned publisher copies each sent frame into that record, flipping rows when
 * bottomUp, and retires the record when it is destroyed. receive() finds a server by key and hands
 * out a receiver that counts itself on the record and copies the newest frame on request.
 * Directory events reach observers at once, on the calling thread, with the mutex held.
 */
#include "engine/sharing/InProcessSharing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace tolvane {

// Shared by servers_, its publisher and every receiver of it, so a receiver keeps the record alive
// after the publisher has gone; retired then turns that receiver's isValid() false.
struct InProcessSharing::Server {
  SharedServerInfo info;
  bool retired = false;
  // Live receivers of this server; sendFrame drops frames while it is zero.
  int receivers = 0;
  SharedFrame frame;  // the newest frame sent, top row first
};

class InProcessPublisher final : public SharedFramePublisher {
 public:
  InProcessPublisher(std::shared_ptr<InProcessSharing> owner, std::shared_ptr<InProcessSharing::Server> server)
      : owner_(std::move(owner)), server_(std::move(server)) {}
  // Marks the record retired before unlisting it, so receivers still holding it report invalid,
  // then sends kRetire with the last info.
  ~InProcessPublisher() override {
    std::lock_guard lock(owner_->mutex_);
    server_->retired = true;
    auto& list = owner_->servers_;
    list.erase(std::remove(list.begin(), list.end(), server_), list.end());
    owner_->notify(DirectoryEvent::kRetire, server_->info);
  }
  std::string name() const override {
    std::lock_guard lock(owner_->mutex_);
    return server_->info.name;
  }
  std::string uuid() const override { return server_->info.uuid; }
  void setName(const std::string& name) override {
    std::lock_guard lock(owner_->mutex_);
    if (server_->info.name == name) return;
    server_->info.name = name;
    owner_->notify(DirectoryEvent::kUpdate, server_->info);
  }
  bool hasReceivers() const override {
    std::lock_guard lock(owner_->mutex_);
    return server_->receivers > 0;
  }
  // Frames here carry their own size, so a size hint has nothing to change.
  void setFrameSize(int32_t, int32_t) override {}
  bool sendFrame(const uint8_t* rgba, int32_t width, int32_t height, bool bottomUp) override {
    if (!rgba || width <= 0 || height <= 0) return false;
    std::lock_guard lock(owner_->mutex_);
    // With no receivers the copy is skipped and false tells the caller that nobody is watching.
    if (server_->receivers == 0) return false;
    SharedFrame& frame = server_->frame;
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    frame.width = width;
    frame.height = height;
    frame.rgba.resize(rowBytes * static_cast<size_t>(height));
    for (int32_t row = 0; row < height; ++row) {
      // With bottomUp, stored row 0 takes the last source row: for height 3 the rows read are 2,
      // 1, 0.
      const int32_t from = bottomUp ? height - 1 - row : row;
      std::memcpy(frame.rgba.data() + rowBytes * static_cast<size_t>(row), rgba + rowBytes * static_cast<size_t>(from),
                  rowBytes);
    }
    frame.sentNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
    // There is no transport, so the receive time equals the send time and sentSequence equals
    // sequence.
    frame.receivedNs = frame.sentNs;
    ++frame.sequence;
    frame.sentSequence = frame.sequence;
    return true;
  }

 private:
  std::shared_ptr<InProcessSharing> owner_;
  std::shared_ptr<InProcessSharing::Server> server_;
};

class InProcessReceiver final : public SharedFrameReceiver {
 public:
  InProcessReceiver(std::shared_ptr<InProcessSharing> owner, std::shared_ptr<InProcessSharing::Server> server)
      : owner_(std::move(owner)), server_(std::move(server)) {
    // Counted without taking the lock because receive() constructs the receiver while already
    // holding mutex_.
    ++server_->receivers;
  }
  ~InProcessReceiver() override {
    std::lock_guard lock(owner_->mutex_);
    --server_->receivers;
  }
  bool isValid() const override {
    std::lock_guard lock(owner_->mutex_);
    return !server_->retired;
  }
  bool newFrame(uint64_t after, SharedFrame& out) const override {
    std::lock_guard lock(owner_->mutex_);
    // Callers pass the last sequence they saw; after 0 the first sent frame is returned, and an
    // unchanged sequence returns false.
    if (server_->frame.sequence <= after || server_->frame.rgba.empty()) return false;
    out = server_->frame;
    return true;
  }

 private:
  std::shared_ptr<InProcessSharing> owner_;
  std::shared_ptr<InProcessSharing::Server> server_;
};

InProcessSharing::InProcessSharing(std::string appName) : appName_(std::move(appName)) {}

std::vector<SharedServerInfo> InProcessSharing::servers() const {
  std::lock_guard lock(mutex_);
  std::vector<SharedServerInfo> list;
  for (const auto& server : servers_) list.push_back(server->info);
  return list;
}

int InProcessSharing::addObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  const int token = nextToken_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void InProcessSharing::removeObserver(int token) {
  std::lock_guard lock(mutex_);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [token](const auto& o) { return o.first == token; }),
                   observers_.end());
}

// Called with mutex_ held. It walks a copy so observers may add or remove observers, and it
// re-checks the live list so that a token removed during the loop is skipped.
void InProcessSharing::notify(DirectoryEvent event, const SharedServerInfo& info) {
  const auto list = observers_;
  for (const auto& [token, observer] : list) {
    const bool stillThere =
        std::any_of(observers_.begin(), observers_.end(), [token = token](const auto& o) { return o.first == token; });
    if (stillThere) observer(event, info);
  }
}

std::unique_ptr<SharedFramePublisher> InProcessSharing::publish(const std::string& name, const std::string& uuid) {
  return publishAs(appName_, name, uuid);
}

std::unique_ptr<SharedFramePublisher> InProcessSharing::publishAs(const std::string& appName, const std::string& name,
                                                                  const std::string& uuid) {
  std::lock_guard lock(mutex_);
  auto server = std::make_shared<Server>();
  // Keys count up from 1 and are never reused, so a stale SharedServerInfo never matches a newer
  // server; an empty uuid gets a fresh one.
  server->info = {name, appName, uuid.empty() ? makeServerUuid() : uuid, nextKey_++};
  servers_.push_back(server);
  // shared_from_this needs this backend to be owned by a shared_ptr; the publisher then keeps the
  // backend alive.
  auto publisher = std::make_unique<InProcessPublisher>(shared_from_this(), server);
  notify(DirectoryEvent::kAnnounce, server->info);
  return publisher;
}

std::unique_ptr<SharedFrameReceiver> InProcessSharing::receive(const SharedServerInfo& info) {
  std::lock_guard lock(mutex_);
  // While disallowed, every key is refused, just like an unknown key.
  if (!receiversAllowed_) return nullptr;
  for (const auto& server : servers_)
    if (server->info.key == info.key) return std::make_unique<InProcessReceiver>(shared_from_this(), server);
  return nullptr;
}

void InProcessSharing::setReceiversAllowed(bool allowed) {
  std::lock_guard lock(mutex_);
  receiversAllowed_ = allowed;
}

}  // namespace tolvane
