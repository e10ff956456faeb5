// Track-clock figures: the per-frame position work of the clip-slot clocks (goal: 64 playing clip
// slots with 100 warp markers each in under 50 µs per frame on one core) and of the drum clocks.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/playback/ClipSlotPlayback.h"
#include "engine/playback/PlaybackParent.h"
#include "engine/playback/Video.h"
#include "engine/platform/Clock.h"

namespace tolvane {
namespace {

constexpr int kTracks = 64;
constexpr uint64_t kFrameNs = 16'666'667;

class QuietParent : public PlaybackParent {
 public:
  int32_t deviceNumber() const override { return 1; }
  void sendMessageToPipe(const std::string&) override {}
  void communicatedLoadRamResult(int32_t, int64_t, int32_t) override {}
};

// Markers every beat with a slightly uneven tempo, like a warped live recording.
std::string markerText(int count) {
  std::string text;
  double seconds = 0.0;
  for (int i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += std::to_string(i) + ' ' + std::to_string(seconds);
    seconds += 0.5 + 0.01 * (i % 5);
  }
  return text;
}

// One frame of every clip-slot track: warped, looping, Live's reports close to the clock.
void BM_ClipSlotFrame(benchmark::State& state) {
  const int markers = static_cast<int>(state.range(0));
  QuietParent parent;
  std::vector<std::unique_ptr<ClipSlotPlayback>> clips;
  const uint64_t start = clock::nowNs();
  const std::string text = markerText(markers);
  for (int i = 0; i < kTracks; ++i) {
    auto clip = std::make_unique<ClipSlotPlayback>(&parent);
    clip->warpMarkers().parseString(text);
    clip->setWarping(true);
    clip->setTempo(120.0 + i);
    clip->setLooping(true);
    clip->setLoop_start(4.0);
    clip->setLoop_end(markers - 4.0);  // the lookups run over the whole table
    clip->setPosition(5.0 + i, start, true);
    clips.push_back(std::move(clip));
  }
  uint64_t frame = start;
  double sink = 0.0;
  for (auto _ : state) {
    frame += kFrameNs;
    for (auto& clip : clips) sink += clip->updateforTime(frame);
  }
  benchmark::DoNotOptimize(sink);
  state.counters["tracks"] = kTracks;
  state.SetLabel("one frame of 64 clip-slot clocks");
}
BENCHMARK(BM_ClipSlotFrame)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// One frame of every drum-rack track: clock with queued speed changes, loop, warp points, envelope.
void BM_DrumFrame(benchmark::State& state) {
  QuietParent parent;
  std::vector<std::unique_ptr<Video>> pads;
  const uint64_t start = clock::nowNs();
  std::vector<double> points;
  for (int i = 0; i < 50; ++i) {
    points.push_back(i * 1000.0);
    points.push_back(i * 1100.0);
  }
  for (int i = 0; i < kTracks; ++i) {
    auto pad = std::make_unique<Video>(i, &parent);
    pad->setStart(100.0, start);
    pad->setLoopEnable(true);
    pad->setLoopStart(500.0);
    pad->setLoopLength(20000.0);
    pad->setDrumWarpInfo(points);
    pad->setEnvAttack(10);
    pad->setEnvDecay(20);
    pad->setEnvSustain(0.6);
    pads.push_back(std::move(pad));
  }
  uint64_t frame = start;
  double sink = 0.0;
  for (auto _ : state) {
    frame += kFrameNs;
    for (auto& pad : pads) {
      double p = pad->getPositionForTime(frame);
      p = pad->applyLoop(p);
      p = pad->warpDrumPositionLocked(p);
      sink += p + pad->getOpacity(frame, 0, 0);
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetLabel("one frame of 64 drum clocks");
}
BENCHMARK(BM_DrumFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvane
