// The whole render loop (Scene::drawForOutputTime: queue a frame, show the newest finished one
// through the feedback stage into the window) with 0, 4 and 8 tracks at 1280x720. Every track
// shows its own full-frame picture at opacity 0.8 on the master stack.
//
// 1. Throughput: refreshes back to back, each waiting for its frame to finish on the render queue
//    (so one refresh = render + show, on the two threads as in the engine). Printed: frames per
//    second, frame-time percentiles, and the frame time in reference passes. The reference is one
//    full-frame textured pass (bind a cleared target, draw one picture, glFinish) on the bench's
//    own context, alternated with the loop runs and timed by its own steady clock.
// 2. Real time: a display clock ticking at 60 Hz for the given seconds; printed: refreshes, frames
//    rendered, frames dropped (queued but cancelled by the next refresh, or skipped for want of a
//    free set) and refreshes that showed no new frame.
//
// Run: build/bench/bench/bench_scene_loop [runs] [seconds] (SDL_VIDEODRIVER=offscreen without a
// display; LP_NUM_THREADS sets llvmpipe's thread count).

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/platform/Clock.h"
#include "engine/platform/DisplayClock.h"
#include "engine/platform/GLContext.h"
#include "engine/platform/Memory.h"
#include "engine/playback/DeviceState.h"
#include "engine/render/Camera.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/Scene.h"

namespace tolvane {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFramesPerRun = 20;
constexpr int64_t kPeriodNs = 16'666'667;

std::shared_ptr<testing::PixelSource> picture(int seed) {
  std::vector<testing::PixelSource::Texel> texels(static_cast<size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      texels[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)] = {
          static_cast<uint8_t>(x * 255 / kWidth), static_cast<uint8_t>(y * 255 / kHeight),
          static_cast<uint8_t>(seed * 40), static_cast<uint8_t>(160 + seed * 10)};
  return std::make_shared<testing::PixelSource>(kWidth, kHeight, texels, GL_LINEAR);
}

class StaticTrack : public TrackStateSource {
 public:
  StaticTrack(int nr, std::shared_ptr<TextureSource> source) : source_(std::move(source)) {
    state_.active = true;
    state_.trackNR = nr;
    state_.crossfadeAssign = CrossfadeSide::kNone;
    state_.opacity = 0.8f;
    state_.activeChanged = true;
  }
  std::shared_ptr<DeviceState> updateForTime(uint64_t) override {
    auto s = std::make_shared<DeviceState>(state_);
    s->texturesource = source_;
    state_.activeChanged = false;
    state_.crossfadeChanged = false;
    state_.trackNRchanged = false;
    return s;
  }
  std::string description() const override { return "bench track"; }

 private:
  std::shared_ptr<TextureSource> source_;
  DeviceState state_;
};

OutputTimeStamp stampAt(uint64_t hostNs) {
  OutputTimeStamp s;
  s.hostTimeNs = hostNs;
  s.videoTimeScale = 1'000'000'000;
  s.videoRefreshPeriod = kPeriodNs;
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void runCase(GLContext& benchContext, int trackCount, int runs, double seconds) {
  auto window = GLContext::create("bench window");
  Scene scene(*window, SizeD{kWidth, kHeight});
  if (!scene.ok()) {
    std::fprintf(stderr, "no scene\n");
    return;
  }
  std::vector<std::shared_ptr<testing::PixelSource>> pictures;
  std::vector<std::shared_ptr<StaticTrack>> tracks;
  benchContext.makeCurrent();
  for (int i = 0; i < trackCount; ++i) pictures.push_back(picture(i));
  glFinish();
  for (int i = 0; i < trackCount; ++i) {
    tracks.push_back(std::make_shared<StaticTrack>(i + 1, pictures[static_cast<size_t>(i)]));
    scene.registerHandler(tracks.back());
  }

  // The reference pass, on the bench's own context.
  auto reference = picture(7);
  auto delegate = std::make_shared<TexturedPlaneDraw>();  // planes hold their delegate weakly
  auto plane = std::make_shared<TexturedPlane>();
  plane->setTexture(reference);
  plane->setDrawDelegate(delegate);
  TextureSourceFBO target(kWidth, kHeight, false);
  Camera camera;
  auto passMs = [&] {
    benchContext.makeCurrent();  // the refreshes take the thread's context away
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFramesPerRun; ++i) {
      target.BindFBO();
      camera.drawToView({kWidth, kHeight});
      plane->draw();
      glFinish();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kFramesPerRun;
  };

  std::vector<double> frameMs;
  auto loopRun = [&] {
    for (int i = 0; i < kFramesPerRun; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // Stamps from the clock as the display clock makes them: frames are shown only when not
      // older than the one shown before.
      scene.drawForOutputTime(stampAt(clock::nowNs() + kPeriodNs));
      if (!scene.sceneRenderQueue().drain()) return;
      frameMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  };
  passMs();  // warm up: programs compile, targets are made
  loopRun();
  frameMs.clear();
  std::vector<double> passes;
  for (int r = 0; r < runs; ++r) {
    passes.push_back(passMs());
    loopRun();
  }
  const double pass = percentile(passes, 0.5);
  const double p50 = percentile(frameMs, 0.5);
  double mean = 0;
  for (double v : frameMs) mean += v;
  mean /= static_cast<double>(std::max<size_t>(1, frameMs.size()));
  std::printf("%d tracks  %6.1f fps  frame p50 %6.2f  p90 %6.2f  p99 %6.2f  max %6.2f ms  = %5.2f reference passes"
              " (pass %.2f ms)\n",
              trackCount, 1000.0 / mean, p50, percentile(frameMs, 0.9), percentile(frameMs, 0.99),
              percentile(frameMs, 1.0), p50 / pass, pass);

  // Real time at 60 Hz on the display clock.
  benchContext.doneCurrent();
  const uint64_t renderedBefore = scene.framesRendered();
  const uint64_t skippedBefore = scene.framesSkipped();
  std::mutex mutex;
  uint64_t refreshes = 0;
  uint64_t held = 0;
  uint64_t lastShown = scene.prevShownTS();
  DisplayClock clock;
  clock.setRefreshRate(60.0);
  clock.setCallback([&](const OutputTimeStamp& stamp) {
    scene.drawForOutputTime(stamp);
    std::lock_guard lock(mutex);
    ++refreshes;
    if (scene.prevShownTS() == lastShown) ++held;
    lastShown = scene.prevShownTS();
  });
  clock.start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  clock.stop();
  if (!scene.sceneRenderQueue().drain()) return;
  std::lock_guard lock(mutex);
  const uint64_t rendered = scene.framesRendered() - renderedBefore;
  const uint64_t skipped = scene.framesSkipped() - skippedBefore;  // part of the dropped ones
  std::printf("          %.0f s at 60 Hz: %llu refreshes, %llu frames rendered, %llu dropped (%llu for want of a set),"
              " %llu refreshes without a new frame\n",
              seconds, static_cast<unsigned long long>(refreshes), static_cast<unsigned long long>(rendered),
              static_cast<unsigned long long>(refreshes - rendered), static_cast<unsigned long long>(skipped),
              static_cast<unsigned long long>(held));
  std::fflush(stdout);
  benchContext.makeCurrent();
  for (auto& t : tracks) scene.unregisterHandler(t);
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  keepFreedMemoryForReuse();  // as the engine does
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
  auto context = GLContext::create("bench_scene_loop");
  if (!context || !context->makeCurrent()) {
    std::fprintf(stderr, "no GL context\n");
    return 1;
  }
  std::printf("renderer: %s; %dx%d; %d runs of %d refreshes each; percentiles over all refreshes\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), kWidth, kHeight, runs, kFramesPerRun);
  for (int tracks : {0, 4, 8}) runCase(*context, tracks, runs, seconds);
  return 0;
}
