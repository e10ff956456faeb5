// Frame cost of the compositor (SceneGL::drawSceneData) with 4 and 8 unassigned tracks at
// 1280x720 and 1920x1080, against the cost of one full-frame textured pass measured in the same
// run: bind a target of the frame's size (which clears it), draw one full-frame picture through
// the track planes' delegate and finish. Both sides end with glFinish, so the renderer's whole
// work is counted; they alternate, each timed by its own steady clock. Every track shows its own
// full-frame picture at opacity 0.8; blend modes cycle through the modes whose programs exist.
//
// Printed per case: median frame time, median pass time, and passes per layer = frame / (tracks
// x pass). Goal: at most 1.5 passes per layer. The frame is timed as the compositor draws it
// (plain track planes blended in one pass with their picture, SceneGL.h) and, for comparison,
// with every plane in a pass of its own before its blend ("two passes"); the three alternate.
//
// Run: build/bench/bench/bench_compositor [runs] (SDL_VIDEODRIVER=offscreen without a display;
// LP_NUM_THREADS sets llvmpipe's thread count).

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/playback/DeviceState.h"
#include "engine/platform/GLContext.h"
#include "engine/render/Camera.h"
#include "engine/render/SceneView.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/LayerLists.h"
#include "engine/scene/SceneData.h"
#include "engine/scene/SceneGL.h"
#include "engine/scene/TrackGL.h"

namespace tolvane {
namespace {

constexpr int kFramesPerRun = 10;

// A full-frame picture (a colour ramp, different per track, partly transparent).
std::shared_ptr<testing::PixelSource> picture(int width, int height, int seed) {
  std::vector<testing::PixelSource::Texel> texels(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      texels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = {
          static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height),
          static_cast<uint8_t>(seed * 40), static_cast<uint8_t>(160 + seed * 10)};
  auto source = std::make_shared<testing::PixelSource>(width, height, texels, GL_LINEAR);
  source->setNeedsAspectFit(true);
  return source;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

template <typename F>
double timeMs(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFramesPerRun; ++i) work();
  glFinish();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kFramesPerRun;
}

void runCase(int width, int height, int tracks, int runs) {
  SceneData data;
  SceneGL compositor(data);
  SceneView view(width, height);
  Camera camera;

  std::vector<int32_t> modes;
  for (size_t m = 0; m < compositor.blenderPlane()->modeCount(); ++m)
    if (compositor.blenderPlane()->mode(m).shader) modes.push_back(static_cast<int32_t>(m));

  std::vector<std::shared_ptr<TexturedPlane>> planes;
  std::vector<std::shared_ptr<DeviceState>> states;
  std::vector<std::shared_ptr<TrackGL>> records;
  for (int i = 0; i < tracks; ++i) {
    auto plane = std::make_shared<TexturedPlane>();
    plane->setDrawDelegate(compositor.DrawTexturedPlane());
    plane->setLatestRenderOutput(std::make_shared<TextureSourceFBO>(width, height, false));
    plane->setCacheRenderOutput(true);
    plane->setTexture(picture(width, height, i));
    auto state = std::make_shared<DeviceState>();
    state->active = true;
    state->trackNR = i + 1;
    state->crossfadeAssign = CrossfadeSide::kNone;
    state->opacity = 0.8f;
    state->blendMode = blendModeFromCode(modes[static_cast<size_t>(i) % modes.size()]);
    plane->setDeviceState(state);
    auto record = TrackGL::trackGLWithHandler(nullptr, plane);
    state->trackGLRef = record;
    planes.push_back(plane);
    states.push_back(state);
    records.push_back(record);
  }
  storeLayerLists(makeRenderAndBlendLists(records, 1, false, data.CrossfadeMixer()), data);

  // The reference pass: the first track's picture drawn full-frame into a cleared target, finished
  // before the next pass starts. (Passes into one target left unfinished would be merged by
  // llvmpipe into one binned scene that stays in its tile caches, which no compositing pass can
  // do: each of those reads pictures that earlier passes wrote.)
  TextureSourceFBO target(static_cast<uint32_t>(width), static_cast<uint32_t>(height), false);
  auto pass = [&] {
    target.BindFBO();
    camera.drawToView(view.size());
    planes[0]->draw();
    glFinish();
  };
  auto frame = [&] {
    compositor.setSinglePassLayers(true);
    compositor.drawSceneData(data, camera, view);
  };
  auto twoPassFrame = [&] {
    compositor.setSinglePassLayers(false);
    compositor.drawSceneData(data, camera, view);
  };

  // Warm up: programs compile at first use, targets are made at first bind.
  timeMs(pass);
  timeMs(twoPassFrame);
  timeMs(frame);
  const size_t singlePass = compositor.singlePassLayerCount();

  std::vector<double> passMs, frameMs, twoPassMs;
  for (int r = 0; r < runs; ++r) {
    passMs.push_back(timeMs(pass));
    frameMs.push_back(timeMs(frame));
    twoPassMs.push_back(timeMs(twoPassFrame));
  }
  const double p = median(passMs);
  const double f = median(frameMs);
  const double f2 = median(twoPassMs);
  std::printf("%4dx%-4d %d tracks  frame %7.2f ms  pass %6.2f ms  passes per layer %.2f  (two passes each: %.2f; "
              "single-pass layers %zu; modes in use: %zu)\n",
              width, height, tracks, f, p, f / (tracks * p), f2 / (tracks * p), singlePass,
              std::min(modes.size(), static_cast<size_t>(tracks)));
  std::fflush(stdout);
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  auto context = GLContext::create("bench_compositor");
  if (!context || !context->makeCurrent()) {
    std::fprintf(stderr, "no GL context\n");
    return 1;
  }
  std::printf("renderer: %s; %d runs of %d frames each, medians\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), runs, kFramesPerRun);
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}})
    for (int tracks : {4, 8}) runCase(w, h, tracks, runs);
  return 0;
}
