#pragma once
// Watches a frame-sharing server of another program (the engine's master output) from this
// process, as any other receiving program would: a thread takes every new frame the receiver
// holds and records the number its centre pixel stands for, with the times it was sent and taken
// in. The receiver keeps only the newest frame, so the thread polls often; a frame the server
// sent that this thread did not see shows as a gap in the sent sequence numbers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/sharing/SharingBackend.h"

namespace tolvane::testing {

class OutputWatcher {
 public:
  struct Seen {
    uint64_t sequence = 0;      // the receiver's count
    uint64_t sentSequence = 0;  // the server's count (0 where it does not tell it)
    int64_t sentNs = 0;      // the server's hand-over (steady clock)
    int64_t receivedNs = 0;  // taken in here (steady clock)
    int number = -1;         // what the centre pixel stands for; -1 for none
    uint32_t rgb = 0;        // the centre pixel, 0xRRGGBB
    // A hash of the picture (every 7th pixel): a frame sent again unchanged has the hash of the
    // one before it, so a picture that stopped moving shows although frames keep arriving.
    uint64_t pictureHash = 0;
  };
  // Maps the centre pixel (red, green, blue) to a number, or -1.
  using Decode = std::function<int(int r, int g, int b)>;

  // Waits (a failure guard) for the server named `name` and links to it; nullptr when it did not
  // appear or could not be received.
  static std::unique_ptr<OutputWatcher> watch(SharingBackend& backend, const std::string& name, Decode decode,
                                              std::chrono::milliseconds wait);
  ~OutputWatcher();
  OutputWatcher(const OutputWatcher&) = delete;
  OutputWatcher& operator=(const OutputWatcher&) = delete;

  std::vector<Seen> seen() const;
  size_t seenCount() const;
  // Waits until pred holds for the frames seen so far (true) or the guard runs out (false).
  bool waitUntil(const std::function<bool(const std::vector<Seen>&)>& pred, std::chrono::milliseconds guard) const;

 private:
  OutputWatcher(std::unique_ptr<SharedFrameReceiver> receiver, Decode decode);
  void run();

  std::unique_ptr<SharedFrameReceiver> receiver_;
  Decode decode_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace tolvane::testing
