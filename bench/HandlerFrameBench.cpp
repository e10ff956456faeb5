// The track handlers' own share of a frame: 64 handlers (as many as the engine makes), each
// playing a clip in a clip slot with four sends, asked for their frame record one after another
// as the Scene does once per refresh. No GL and no decoding: the Scene and the clips are the test
// doubles, so what is timed is the handlers' per-frame work alone.
//
// 1. Quiet: no messages meanwhile.
// 2. Busy: a message thread changes the opacity, a send and the song beat of 8 tracks per frame
//    (24 messages per frame, all 64 tracks in turn): host automation on every track, far more than
//    a set sends on stage, at the same rate on every build.
// 3. Flood: the same messages as fast as the message thread can handle them. A faster message side
//    changes the tracks more often, so flood figures compare only beside their messages per frame.
// Reference: per frame, 64 bare records made and filled with the same values (allocate a
// DeviceState, copy four send levels), the least a frame must do; alternated with the cases run by
// run and timed by its own steady clock. Printed: the median frame time of each case over the
// runs, in microseconds and in reference frames, and the messages handled per frame.
//
// Run: build/bench/bench/bench_handler_frame [runs]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/playback/Handler.h"
#include "engine/playback/tests/PlaybackFakes.h"

namespace tolvane {
namespace {

constexpr int kTracks = 64;
constexpr int kFramesPerRun = 20000;
constexpr uint64_t kPeriodNs = 16'666'667;

using Clock = std::chrono::steady_clock;

Words words(const std::string& device, const std::string& text) {
  Words w{device};
  size_t at = 0;
  while (at <= text.size()) {
    size_t space = text.find(' ', at);
    if (space == std::string::npos) space = text.size();
    w.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  return w;
}

struct Rig {
  std::shared_ptr<testing::FakeScene> scene = std::make_shared<testing::FakeScene>();
  std::shared_ptr<testing::FakeRouter> router = std::make_shared<testing::FakeRouter>();
  std::vector<std::shared_ptr<Handler>> handlers;

  Rig() {
    for (int i = 1; i <= kTracks; ++i) {
      auto h = std::make_shared<Handler>();
      h->setDeviceNumber(i);
      h->setThisDataConnection(router);
      h->setSceneRef(scene);
      const std::string device = "/device" + std::to_string(i);
      for (const std::string& m : {std::string("tracknr ") + std::to_string(i), std::string("opacity 1"),
                                   std::string("sendcount 4"), std::string("send 2 0.5"),
                                   std::string("file %2Fclips%2Fa.mov 0 0 1 ")})
        h->handleMessageFromPipe(words(device, m));
      h->handleMessageFromPipe(words(device, "playing_slot_info 1 0 0 4 1 0 0 0 " + testing::timeTagText(kPeriodNs)));
      handlers.push_back(std::move(h));
    }
  }
};

// Frame times of one run, microseconds per frame (all tracks).
double runFrames(Rig& rig, uint64_t& t, std::atomic<uint64_t>* framesDone = nullptr) {
  const auto start = Clock::now();
  for (int f = 0; f < kFramesPerRun; ++f) {
    if (framesDone) framesDone->store(static_cast<uint64_t>(f), std::memory_order_relaxed);
    t += kPeriodNs;
    for (auto& h : rig.handlers) {
      auto d = h->updateForTime(t);
      if (!d) std::abort();
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFramesPerRun;
}

double runReference() {
  const std::vector<double> sends{0.0, 0.5, 0.0, 0.0};
  const auto start = Clock::now();
  for (int f = 0; f < kFramesPerRun; ++f) {
    for (int i = 0; i < kTracks; ++i) {
      auto d = std::make_shared<DeviceState>();
      d->trackNR = i;
      d->opacity = 1.0f;
      d->sends = sends;
      if (!d->sends.data()) std::abort();
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFramesPerRun;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs the frames while a message thread changes the tracks: perFrame messages per frame, or as
// many as it can when perFrame is 0. Returns the frame time; messages handled per frame in handled.
double runWithMessages(Rig& rig, uint64_t& t, uint64_t perFrame, double& handledPerFrame) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> framesDone{0};
  std::atomic<uint64_t> handled{0};
  const uint64_t beatTime = t;  // the frames move t on meanwhile
  std::thread messages([&] {
    uint64_t n = 0;
    while (!done.load(std::memory_order_relaxed)) {
      if (perFrame != 0 && handled.load(std::memory_order_relaxed) >=
                               (framesDone.load(std::memory_order_relaxed) + 1) * perFrame) {
        std::this_thread::yield();
        continue;
      }
      const int i = static_cast<int>(n % kTracks);
      const uint64_t round = n / kTracks;
      const std::string device = "/device" + std::to_string(i + 1);
      auto& h = rig.handlers[static_cast<size_t>(i)];
      h->handleMessageFromPipe(words(device, round % 2 ? "opacity 0.9" : "opacity 1"));
      h->handleMessageFromPipe(words(device, "send 1 0." + std::to_string(round % 10)));
      h->handleMessageFromPipe(words(device, "live_set beat " + std::to_string(round % 4) + " " + testing::timeTagText(beatTime)));
      handled.fetch_add(3, std::memory_order_relaxed);
      ++n;
    }
  });
  const double us = runFrames(rig, t, &framesDone);
  handledPerFrame = static_cast<double>(handled.load()) / kFramesPerRun;
  done = true;
  messages.join();
  return us;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  tolvane::testing::LogCapture quiet;  // the handlers' log lines stay out of the figures
  Rig rig;
  uint64_t t = kPeriodNs;
  runFrames(rig, t);  // the starts' first frames
  std::vector<double> reference, calm, busy, busyMessages, flood, floodMessages;
  for (int r = 0; r < runs; ++r) {
    reference.push_back(runReference());
    calm.push_back(runFrames(rig, t));
    double handled = 0;
    busy.push_back(runWithMessages(rig, t, 24, handled));
    busyMessages.push_back(handled);
    flood.push_back(runWithMessages(rig, t, 0, handled));
    floodMessages.push_back(handled);
  }
  const double ref = median(reference);
  std::printf("%d tracks, %d runs of %d frames; medians\n", kTracks, runs, kFramesPerRun);
  std::printf("reference  %8.2f us/frame\n", ref);
  std::printf("quiet      %8.2f us/frame  = %6.2f reference frames\n", median(calm), median(calm) / ref);
  std::printf("busy       %8.2f us/frame  = %6.2f reference frames, %.1f messages per frame\n", median(busy),
              median(busy) / ref, median(busyMessages));
  std::printf("flood      %8.2f us/frame  = %6.2f reference frames, %.1f messages per frame\n", median(flood),
              median(flood) / ref, median(floodMessages));
  return 0;
}
