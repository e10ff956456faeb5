// The status bar's costs:
// - one sample: reading /proc/self/stat, status, io and /proc/uptime and making the four label
//   texts (the sampler does this every five seconds while the bar is shown);
// - the strip drawn at 1280 × 720 (its texts drawn by Dear ImGui into a texture when they change,
//   copied under the picture every frame) against one full-frame textured pass
//   (a 1280 × 720 texture drawn over a 1280 × 720 target), alternated in the same loop, each ended
//   by glFinish and timed by its own clock. Counters: medians of the iterations in microseconds,
//   the strip's cost as a share of the textured pass and of a 60 Hz frame.
//
// Run: SDL_VIDEODRIVER=offscreen build/bench/bench/bench_status --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/app/StatusBar.h"
#include "engine/platform/GLContext.h"
#include "engine/platform/ProcessStats.h"

namespace tolvane {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

bool ensureContext(benchmark::State& state) {
  static GLContext* context = GLContext::create("bench").release();
  if (context == nullptr || !context->makeCurrent()) {
    state.SkipWithError("no GL context");
    return false;
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_StatusSample(benchmark::State& state) {
  StatusSampler sampler;
  for (auto _ : state) {
    StatusSample sample = sampler.sample(readProcessReadings(), 250'000'000, 12'340'000);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_StatusSample)->Unit(benchmark::kMicrosecond);

void BM_StripAgainstTexturedPass(benchmark::State& state) {
  if (!ensureContext(state)) return;
  std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight * 4);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  GLuint source = 0;
  GLuint target = 0;
  GLuint fbo = 0;
  glGenTextures(1, &source);
  glBindTexture(GL_TEXTURE_2D, source);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, picture.data());
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);

  MainLoop loop;
  StatusBar bar(loop, nullptr, [] { return ProcessReadings{}; });
  bar.setWindowSize({kWidth, kHeight}, {kWidth, kHeight});
  bar.setStatusText("llvmpipe (LLVM 15.0.6, 256 bits)");
  bar.setResolutionText("1280x720");
  bar.setStatusBarShown(true);
  bar.drainSampling();
  loop.post([&] { loop.quit(0); });
  loop.run();  // the first sample's texts

  auto texturedPass = [&] {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, kWidth, kHeight);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, source);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(-1, -1);
    glTexCoord2f(1, 0);
    glVertex2f(1, -1);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(0, 1);
    glVertex2f(-1, 1);
    glEnd();
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
    glFinish();
  };
  auto strip = [&] {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    bar.draw();
    glFinish();
  };
  // Warm-up: the strip's font texture and programs, llvmpipe's first-use compiles.
  texturedPass();
  strip();

  std::vector<double> passUs;
  std::vector<double> stripUs;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    texturedPass();
    const auto t1 = Clock::now();
    strip();
    const auto t2 = Clock::now();
    passUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    stripUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double pass = median(passUs);
  const double stripCost = median(stripUs);
  state.counters["pass_us"] = pass;
  state.counters["strip_us"] = stripCost;
  state.counters["strip_per_pass_pct"] = pass > 0 ? 100.0 * stripCost / pass : 0.0;
  state.counters["strip_per_60Hz_frame_pct"] = 100.0 * stripCost / (1e6 / 60.0);

  bar.setStatusBarShown(false);
  bar.releaseGL();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &target);
  glDeleteTextures(1, &source);
}
BENCHMARK(BM_StripAgainstTexturedPass)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

// The strip drawn anew at every frame (its texts changing each time): what a text change costs,
// once per sample (every five seconds).
void BM_StripTextsRedrawn(benchmark::State& state) {
  if (!ensureContext(state)) return;
  GLuint target = 0;
  GLuint fbo = 0;
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  MainLoop loop;
  StatusBar bar(loop, nullptr, [] { return ProcessReadings{}; });
  bar.setWindowSize({kWidth, kHeight}, {kWidth, kHeight});
  bar.setStatusText("llvmpipe (LLVM 15.0.6, 256 bits)");
  bar.setStatusBarShown(true);
  int n = 0;
  for (auto _ : state) {
    bar.setResolutionText(std::to_string(1000 + (n++ % 2)) + "x720");
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    bar.draw();
    glFinish();
  }
  bar.setStatusBarShown(false);
  bar.releaseGL();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &target);
}
BENCHMARK(BM_StripTextsRedrawn)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
