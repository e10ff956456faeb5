// Costs of the render engine's GL core on the machine's renderer (Mesa's llvmpipe without a GPU):
// - building a program from the engine's encrypted resources (decrypt + compile + link + uniform
//   objects), and its two halves separately;
// - binding a 1920x1080 render target for drawing (which clears it), 8-bit and float, with
//   glFinish so that the clear's whole cost is counted.
//
// Run: build/bench/bench/bench_render (SDL_VIDEODRIVER=offscreen without a display).

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <memory>

#include "engine/platform/GLContext.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/Shader.h"
#include "engine/render/TextureSourceFBO.h"

namespace tolvane {
namespace {

constexpr const char* kVertex = "noTransformCF.vert";
constexpr const char* kFragment = "DebugRGB.frag";

// One context for the whole run, current on the benchmark thread.
bool ensureContext(benchmark::State& state) {
  static GLContext* context = GLContext::create("bench").release();
  if (context == nullptr || !context->makeCurrent()) {
    state.SkipWithError("no GL context");
    return false;
  }
  return true;
}

void BM_ProgramFromEncryptedResource(benchmark::State& state) {
  if (!ensureContext(state)) return;
  kivCrypto crypto;
  for (auto _ : state) {
    auto shader = Shader::initWithVertexShaderFileName(kVertex, kFragment, crypto);
    if (!shader) {
      state.SkipWithError("the program does not build");
      return;
    }
    glFinish();
    benchmark::DoNotOptimize(shader->program());
  }
}
BENCHMARK(BM_ProgramFromEncryptedResource)->Unit(benchmark::kMicrosecond);

// The same plus one draw with the new program: llvmpipe compiles its machine code at first use.
void BM_ProgramFromEncryptedResourceAndFirstDraw(benchmark::State& state) {
  if (!ensureContext(state)) return;
  kivCrypto crypto;
  TextureSourceFBO target(64, 64, false);
  for (auto _ : state) {
    auto shader = Shader::initWithVertexShaderFileName(kVertex, kFragment, crypto);
    if (!shader) {
      state.SkipWithError("the program does not build");
      return;
    }
    target.BindFBO();
    shader->useProgramAndSendUniformValues();
    glBegin(GL_QUADS);
    glVertex2f(-1, -1);
    glVertex2f(1, -1);
    glVertex2f(1, 1);
    glVertex2f(-1, 1);
    glEnd();
    glUseProgram(0);
    glFinish();
  }
}
BENCHMARK(BM_ProgramFromEncryptedResourceAndFirstDraw)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DecryptResourcesOnly(benchmark::State& state) {
  kivCrypto crypto;
  for (auto _ : state) {
    auto vertex = crypto.decryptStringResource(kVertex);
    auto fragment = crypto.decryptStringResource(kFragment);
    if (!vertex || !fragment) {
      state.SkipWithError("resources missing");
      return;
    }
    benchmark::DoNotOptimize(vertex->data());
    benchmark::DoNotOptimize(fragment->data());
  }
}
BENCHMARK(BM_DecryptResourcesOnly)->Unit(benchmark::kMicrosecond);

void BM_ProgramFromSourceOnly(benchmark::State& state) {
  if (!ensureContext(state)) return;
  kivCrypto crypto;
  const std::string vertex = crypto.decryptStringResource(kVertex).value_or("");
  const std::string fragment = crypto.decryptStringResource(kFragment).value_or("");
  for (auto _ : state) {
    auto shader = Shader::initWithVertexShaderSource(vertex, fragment);
    if (!shader) {
      state.SkipWithError("the program does not build");
      return;
    }
    glFinish();
    benchmark::DoNotOptimize(shader->program());
  }
}
BENCHMARK(BM_ProgramFromSourceOnly)->Unit(benchmark::kMicrosecond);

// Argument: 0 for an 8-bit target, 1 for a float target.
void BM_BindAndClear1080p(benchmark::State& state) {
  if (!ensureContext(state)) return;
  TextureSourceFBO target(1920, 1080, state.range(0) != 0);
  target.BindFBO();  // the GL objects are made once, outside the timing
  glFinish();
  for (auto _ : state) {
    target.BindFBO();
    glFinish();
  }
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1920 * 1080, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BindAndClear1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first bind of a new target: texture allocation, framebuffer, clear.
void BM_FirstBind1080p(benchmark::State& state) {
  if (!ensureContext(state)) return;
  for (auto _ : state) {
    TextureSourceFBO target(1920, 1080, false);
    target.BindFBO();
    glFinish();
  }
}
BENCHMARK(BM_FirstBind1080p)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  // The renderer table and headless runs: offscreen unless the caller chose a driver.
  if (std::getenv("SDL_VIDEODRIVER") == nullptr && std::getenv("DISPLAY") == nullptr)
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
