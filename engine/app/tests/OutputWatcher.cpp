/*
 * Watches one named sharing server from a thread of its own: watch polls the backend's list of
 * servers until the name appears, and the constructor starts run, which stores each new frame as a
 * Seen under the mutex until the destructor sets stop_ and joins. seen, seenCount and waitUntil
 * read that list from other threads.
 */
#include "engine/app/tests/OutputWatcher.h"

namespace tolvane::testing {

using namespace std::chrono_literals;

std::unique_ptr<OutputWatcher> OutputWatcher::watch(SharingBackend& backend, const std::string& name, Decode decode,
                                                    std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    for (const SharedServerInfo& server : backend.servers()) {
      if (server.name != name) continue;
      auto receiver = backend.receive(server);
      // The first server with the name decides: if it cannot be received, no other server is
      // tried.
      if (!receiver) return nullptr;
      return std::unique_ptr<OutputWatcher>(new OutputWatcher(std::move(receiver), std::move(decode)));
    }
    std::this_thread::sleep_for(5ms);
  }
  return nullptr;
}

// thread_ is the last member, so run starts only after receiver_ and decode_ are set.
OutputWatcher::OutputWatcher(std::unique_ptr<SharedFrameReceiver> receiver, Decode decode)
    : receiver_(std::move(receiver)), decode_(std::move(decode)), thread_([this] { run(); }) {}

OutputWatcher::~OutputWatcher() {
  stop_ = true;
  thread_.join();
}

void OutputWatcher::run() {
  SharedFrame frame;
  uint64_t last = 0;
  while (!stop_.load()) {
    if (!receiver_->newFrame(last, frame)) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    last = frame.sequence;
    Seen s;
    s.sequence = frame.sequence;
    s.sentSequence = frame.sentSequence;
    s.sentNs = frame.sentNs;
    s.receivedNs = frame.receivedNs;
    if (frame.width > 0 && frame.height > 0) {
      // Byte offset of the centre pixel in tightly packed RGBA rows. In a 640 × 360 frame it is
      // (180 × 640 + 320) × 4 = 462080.
      const size_t i = (static_cast<size_t>(frame.height / 2) * static_cast<size_t>(frame.width) +
                        static_cast<size_t>(frame.width / 2)) * 4;
      s.number = decode_(frame.rgba[i], frame.rgba[i + 1], frame.rgba[i + 2]);
      s.rgb = (uint32_t{frame.rgba[i]} << 16) | (uint32_t{frame.rgba[i + 1]} << 8) | frame.rgba[i + 2];
      uint64_t hash = 1469598103934665603ull;  // FNV-1a over every 7th pixel's colour
      // Steps of 28 bytes. The test p + 3 < size keeps the three colour bytes inside the buffer.
      for (size_t p = 0; p + 3 < frame.rgba.size(); p += 7 * 4)
        for (size_t c = 0; c < 3; ++c) hash = (hash ^ frame.rgba[p + c]) * 1099511628211ull;
      s.pictureHash = hash;
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(s);
  }
}

std::vector<OutputWatcher::Seen> OutputWatcher::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

size_t OutputWatcher::seenCount() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

bool OutputWatcher::waitUntil(const std::function<bool(const std::vector<Seen>&)>& pred,
                              std::chrono::milliseconds guard) const {
  const auto end = std::chrono::steady_clock::now() + guard;
  do {
    // The do-while tests pred once even when the guard is zero, and each test copies the whole
    // list.
    if (pred(seen())) return true;
    std::this_thread::sleep_for(2ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace tolvane::testing
