// Cost of the effect chains' per-frame snapshots on the render queue: 64 tracks, each with a
// chain of 8 effects and its transform, plus the master chain and the crossfader. Goal: well
// under 0.3 ms per frame on one core.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/effects/Effects.h"
#include "engine/effects/ParamSmoother.h"
#include "engine/effects/TrackTransform.h"

namespace tolvane {
namespace {

constexpr int kTracks = 64;
constexpr int kEffectsPerChain = 8;
constexpr uint64_t kFrameNs = 16'666'667;

struct Track {
  Effects effects;
  TrackTransform transform;
};

// Every effect switched on, smoothed (factor 71) and moving towards new targets, so that every
// value takes a full smoothing step in every frame.
void fillChain(Effects& fx, const std::vector<std::string>& devices, const char* address) {
  Words chain{address, "fx", "update_chain"};
  for (int i = 0; i < kEffectsPerChain; ++i) {
    chain.push_back(devices[static_cast<size_t>(i) % devices.size()]);
    chain.push_back("key" + std::to_string(i));
  }
  FxError error = FxError::kNone;
  fx.handleMessage(chain, error);
  for (int i = 0; i < kEffectsPerChain; ++i) {
    std::string key = "key" + std::to_string(i);
    fx.handleMessage({address, "fx", "update_parameter", key, "state", "1", "0", "0"}, error);
    fx.handleMessage({address, "fx", "update_parameter", key, "smoothing", "1", "0", "0"}, error);
    fx.handleMessage({address, "fx", "update_parameter", key, "dryWet", "0.3", "0", "0"}, error);
  }
}

void frames(benchmark::State& state, const std::vector<std::string>& devices) {
  std::vector<std::unique_ptr<Track>> tracks;
  for (int i = 0; i < kTracks; ++i) {
    tracks.push_back(std::make_unique<Track>());
    fillChain(tracks.back()->effects, devices, "/device1");
    FxError error = FxError::kNone;
    tracks.back()->transform.updateParameter({"/device1", "track_transform", "scale_smoothing", "1"}, error);
    tracks.back()->transform.updateParameter({"/device1", "track_transform", "rotation", "90", "0", "0"}, error);
  }
  Effects master;
  fillChain(master, devices, "/global");
  ParamSmoother crossfader;
  crossfader.setSmoothing(1.0);
  crossfader.setValue(1.0);

  uint64_t timeNs = 1'000'000'000;
  size_t values = 0;
  for (auto _ : state) {
    timeNs += kFrameNs;
    for (auto& track : tracks) {
      auto stack = track->effects.allFxParametersForTime(timeNs);
      auto transform = std::make_shared<DeviceParameters>(track->transform.parametersForTime(timeNs));
      values += stack->effects.size() + transform->parameters.size();
      benchmark::DoNotOptimize(stack);
      benchmark::DoNotOptimize(transform);
    }
    auto masterStack = master.allFxParametersForTime(timeNs);
    benchmark::DoNotOptimize(masterStack);
    benchmark::DoNotOptimize(crossfader.updateForTime(static_cast<double>(timeNs)));
  }
  benchmark::DoNotOptimize(values);
  state.counters["chains"] = kTracks + 1;
  state.counters["effects"] = (kTracks + 1) * kEffectsPerChain;
}

// FxShape has 15 parameters (14 values per frame): above the 12 of the goal, the heaviest type.
void BM_FramesOfShapeChains(benchmark::State& state) { frames(state, {"FxShape"}); }
BENCHMARK(BM_FramesOfShapeChains)->Unit(benchmark::kMicrosecond);

// A mix of the larger types (10 to 15 parameters, about 11 on average).
void BM_FramesOfMixedChains(benchmark::State& state) {
  frames(state, {"FxShape", "FxWave", "FxDanpix", "FxBend", "FxKaputt", "FxCrossHatch", "FxWaveGlass", "FxLoFi"});
}
BENCHMARK(BM_FramesOfMixedChains)->Unit(benchmark::kMicrosecond);

// One "update_parameter" message through the registry to its handler ("Handler Queue" cost).
void BM_UpdateParameterMessage(benchmark::State& state) {
  Effects fx;
  fillChain(fx, {"FxShape"}, "/device1");
  const Words message{"/device1", "fx", "update_parameter", "key5", "blur", "0.37", "12345", "0"};
  for (auto _ : state) {
    FxError error = FxError::kNone;
    fx.handleMessage(message, error);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_UpdateParameterMessage);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
