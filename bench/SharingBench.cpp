// The master output at 1280x720 published through a private PipeWire daemon (started by the
// bench with tools/sharing-daemon.sh) to one and to three receivers, each with its own PipeWire
// connection, as another program would have.
//
// 1. Cost: refreshes back to back (drawForOutputTime, then wait for the render queue), runs of 60
//    alternating between no master server (the reference, timed by the same steady clock in the
//    same program run) and a master server with the receivers linked (read back and sent every
//    refresh). Printed: the median over runs of the mean refresh time of each, and the ratio.
// 2. Real time: the display clock at 60 Hz for the given seconds with the receivers linked.
//    Printed: frames the server sent, frames each receiver got, and the latency from the server's
//    hand-over (after the read-back, which itself lags the shown frame by one refresh) to the
//    receiver's copy, as percentiles over the frames the receivers' polling threads saw.
//
// Run: build/bench/bench/bench_sharing [runs] [seconds] (SDL_VIDEODRIVER=offscreen without a
// display; LP_NUM_THREADS sets llvmpipe's thread count).

#include <epoxy/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/Clock.h"
#include "engine/platform/DisplayClock.h"
#include "engine/platform/GLContext.h"
#include "engine/playback/DeviceState.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/GlobalState.h"
#include "engine/scene/Scene.h"
#include "engine/sharing/PipeWireSharing.h"
#include "engine/sharing/SharedTextureServer.h"

namespace tolvane {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFramesPerRun = 60;
constexpr int64_t kPeriodNs = 16'666'667;
constexpr const char* kServerName = "Bench master";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

OutputTimeStamp stampAt(uint64_t hostNs) {
  OutputTimeStamp s;
  s.hostTimeNs = hostNs;
  s.videoTimeScale = 1'000'000'000;
  s.videoRefreshPeriod = kPeriodNs;
  return s;
}

class StaticTrack : public TrackStateSource {
 public:
  explicit StaticTrack(std::shared_ptr<TextureSource> source) : source_(std::move(source)) {
    state_.active = true;
    state_.trackNR = 1;
    state_.crossfadeAssign = CrossfadeSide::kNone;
    state_.opacity = 1.0f;
    state_.activeChanged = true;
  }
  std::shared_ptr<DeviceState> updateForTime(uint64_t) override {
    auto s = std::make_shared<DeviceState>(state_);
    s->texturesource = source_;
    state_.activeChanged = false;
    return s;
  }
  std::string description() const override { return "bench track"; }

 private:
  std::shared_ptr<TextureSource> source_;
  DeviceState state_;
};

// Master output on or off; a switch to off drops the server.
class Router : public GlobalStateSource {
 public:
  std::shared_ptr<const GlobalState> updateForTime(uint64_t) override {
    std::lock_guard lock(mutex_);
    auto s = std::make_shared<GlobalState>();
    s->syphonOutput = on_;
    s->syphonName = kServerName;
    s->syphonDeleted = !on_;
    return s;
  }
  void setOn(bool on) {
    std::lock_guard lock(mutex_);
    on_ = on;
  }

 private:
  std::mutex mutex_;
  bool on_ = false;
};

// One program's receiver, polled by a thread of its own.
struct Viewer {
  std::shared_ptr<PipeWireSharing> connection;
  std::unique_ptr<SharedFrameReceiver> receiver;
  std::thread poller;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<double> latencyMs;
  uint64_t firstSequence = 0;
  uint64_t lastSequence = 0;

  void startPolling() {
    stop = false;
    poller = std::thread([this] {
      SharedFrame frame;
      uint64_t seen = 0;
      while (!stop.load()) {
        if (receiver->newFrame(seen, frame)) {
          seen = frame.sequence;
          std::lock_guard lock(mutex);
          if (firstSequence == 0) firstSequence = frame.sequence;
          lastSequence = frame.sequence;
          latencyMs.push_back(static_cast<double>(frame.receivedNs - frame.sentNs) / 1e6);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  void stopPolling() {
    stop = true;
    if (poller.joinable()) poller.join();
  }
};

struct Bench {
  GLContext& context;
  Scene& scene;
  Router& router;

  void refresh() {
    scene.drawForOutputTime(stampAt(clock::nowNs() + kPeriodNs));
    scene.sceneRenderQueue().drain();
  }
  double runMeanMs() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFramesPerRun; ++i) refresh();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kFramesPerRun;
  }
  // Output on, the viewers linked and each holding a frame (refreshing meanwhile).
  bool linkViewers(std::vector<std::unique_ptr<Viewer>>& viewers) {
    router.setOn(true);
    for (int i = 0; i < 4; ++i) refresh();
    for (auto& viewer : viewers) {
      SharedServerInfo info;
      for (int i = 0; i < 600 && info.key == 0; ++i) {
        for (const auto& s : viewer->connection->servers())
          if (s.name == kServerName) info = s;
        if (info.key == 0) refresh();
      }
      viewer->receiver = viewer->connection->receive(info);
      if (!viewer->receiver) return false;
    }
    for (auto& viewer : viewers) {
      SharedFrame frame;
      int guard = 0;
      while (!viewer->receiver->newFrame(0, frame) && guard++ < 2000) refresh();
      if (guard >= 2000) return false;
    }
    return true;
  }
  void dropViewers(std::vector<std::unique_ptr<Viewer>>& viewers) {
    for (auto& viewer : viewers) viewer->receiver.reset();
    router.setOn(false);
    refresh();
    refresh();
  }
};

void runCase(Bench& bench, int receivers, int runs, double seconds) {
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < receivers; ++i) {
    auto viewer = std::make_unique<Viewer>();
    viewer->connection = PipeWireSharing::connect("Bench viewer " + std::to_string(i));
    if (!viewer->connection) return;
    viewers.push_back(std::move(viewer));
  }
  // 1. Cost, alternating.
  std::vector<double> off;
  std::vector<double> on;
  bench.router.setOn(false);
  bench.runMeanMs();  // warm up
  for (int r = 0; r < runs; ++r) {
    bench.router.setOn(false);
    bench.refresh();
    off.push_back(bench.runMeanMs());
    if (!bench.linkViewers(viewers)) {
      std::fprintf(stderr, "the receivers got no frame\n");
      return;
    }
    on.push_back(bench.runMeanMs());
    bench.dropViewers(viewers);
  }
  const double offMs = percentile(off, 0.5);
  const double onMs = percentile(on, 0.5);
  std::printf("%d receiver(s): refresh without a server %6.2f ms, publishing %6.2f ms (medians of %d runs of %d)"
              " = %.2f x\n",
              receivers, offMs, onMs, runs, kFramesPerRun, onMs / offMs);

  // 2. Real time at 60 Hz.
  if (!bench.linkViewers(viewers)) return;
  auto server = std::dynamic_pointer_cast<SharedTextureServer>(bench.scene.masterServer());
  const uint64_t sentBefore = server ? server->framesSent() : 0;
  const uint64_t droppedBefore = server ? server->readsDropped() : 0;
  for (auto& viewer : viewers) viewer->startPolling();
  DisplayClock displayClock;
  displayClock.setRefreshRate(60.0);
  std::atomic<uint64_t> refreshes{0};
  displayClock.setCallback([&](const OutputTimeStamp& stamp) {
    bench.scene.drawForOutputTime(stamp);
    refreshes.fetch_add(1);
  });
  displayClock.start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  displayClock.stop();
  bench.scene.sceneRenderQueue().drain();
  for (auto& viewer : viewers) viewer->stopPolling();
  const uint64_t sent = server ? server->framesSent() - sentBefore : 0;
  const uint64_t dropped = server ? server->readsDropped() - droppedBefore : 0;
  std::printf("   %.0f s at 60 Hz: %llu refreshes, %llu frames sent, %llu reads dropped\n", seconds,
              static_cast<unsigned long long>(refreshes.load()), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(dropped));
  for (size_t i = 0; i < viewers.size(); ++i) {
    auto& viewer = *viewers[i];
    std::lock_guard lock(viewer.mutex);
    std::printf("   receiver %zu: %llu frames delivered (%zu seen by its poller), latency p50 %.3f  p90 %.3f"
                "  p99 %.3f  max %.3f ms\n",
                i + 1, static_cast<unsigned long long>(viewer.lastSequence - viewer.firstSequence + 1),
                viewer.latencyMs.size(), percentile(viewer.latencyMs, 0.5), percentile(viewer.latencyMs, 0.9),
                percentile(viewer.latencyMs, 0.99), percentile(viewer.latencyMs, 1.0));
  }
  std::fflush(stdout);
  server.reset();
  bench.dropViewers(viewers);
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 5.0;
  const std::string start = std::string(TOLVANE_SHARING_DAEMON_SCRIPT) + " start " + TOLVANE_SHARING_RUNTIME_DIR +
                            " " + TOLVANE_SHARING_DAEMON_CONFIG;
  if (std::system(start.c_str()) != 0) {
    std::fprintf(stderr, "the private PipeWire daemon did not start\n");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", TOLVANE_SHARING_RUNTIME_DIR, 1);
  int code = 0;
  {
    auto context = GLContext::create("bench_sharing");
    auto window = GLContext::create("bench window");
    auto engineSide = PipeWireSharing::connect("Tolvane");
    if (!context || !window || !engineSide) {
      std::fprintf(stderr, "no GL context or no daemon\n");
      code = 1;
    } else {
      GLContext::clearCurrent();
      Scene scene(*window, SizeD{kWidth, kHeight});
      scene.setSceneRenderSizeTo({kWidth, kHeight}, {kWidth, kHeight});
      auto router = std::make_shared<Router>();
      scene.setGlobalStateSource(router);
      scene.setSyphonServerFactory(makeSharedTextureServerFactory(engineSide));
      context->makeCurrent();
      std::vector<testing::PixelSource::Texel> texels(static_cast<size_t>(kWidth) * kHeight);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          texels[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)] = {
              static_cast<uint8_t>(x * 255 / kWidth), static_cast<uint8_t>(y * 255 / kHeight), 96, 255};
      auto picture = std::make_shared<testing::PixelSource>(kWidth, kHeight, texels, GL_LINEAR);
      glFinish();
      context->doneCurrent();
      auto track = std::make_shared<StaticTrack>(picture);
      scene.registerHandler(track);
      Bench bench{*context, scene, *router};
      std::printf("master output %dx%d, runs %d, %.0f s real time\n", kWidth, kHeight, runs, seconds);
      for (int receivers : {1, 3}) runCase(bench, receivers, runs, seconds);
      scene.unregisterHandler(track);
      context->makeCurrent();
      picture.reset();
      context->doneCurrent();
    }
  }
  const std::string stop = std::string(TOLVANE_SHARING_DAEMON_SCRIPT) + " stop " + TOLVANE_SHARING_RUNTIME_DIR;
  if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "the daemon did not stop cleanly\n");
  return code;
}
