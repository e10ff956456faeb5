// ISF effects on the render queue's GL (Mesa's software renderer in CI):
//   - load and compile: reading and checking a shader file, rewriting it and building its plane
//     (program, uniforms, pass plan), with Mesa's shader cache cold (every iteration a new text,
//     so no cache entry matches) and warm (the same text every time);
//   - the frame cost at 1280 x 720 of a two-pass effect whose first pass draws at half size into
//     a target that the second pass reads, against the reference of one full-frame textured pass
//     timed in the same run (BM_ReferenceFullFramePass). Each frame ends with glFinish so that the
//     GPU's whole work is counted; the ratio of the two is the result.
// Mesa's shader cache goes to a private folder of this run.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/ISFShaderTools.h"
#include "engine/effects/isf/TexturedPlaneWithShaderISF.h"
#include "engine/platform/GLContext.h"
#include "engine/platform/Log.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/TextureSourcePoolFBO.h"
#include "engine/sources/TextureSourceColor.h"

namespace tolvane {
namespace {

constexpr uint32_t kW = 1280;
constexpr uint32_t kH = 720;

constexpr const char* kTwoPass = R"isf(/*{
	"DESCRIPTION": "two passes, the first at half size",
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}, {"NAME": "amount", "TYPE": "float", "DEFAULT": 1.0}],
	"PASSES": [{"TARGET": "halfRes", "WIDTH": "floor($WIDTH/2.0)", "HEIGHT": "floor($HEIGHT/2.0)"}, {}]
}*/
void main() {
	if (PASSINDEX == 0) {
		vec2 px = amount / RENDERSIZE;
		gl_FragColor = 0.25 * (IMG_NORM_PIXEL(inputImage, isf_FragNormCoord + px) +
			IMG_NORM_PIXEL(inputImage, isf_FragNormCoord - px) +
			IMG_NORM_PIXEL(inputImage, isf_FragNormCoord + vec2(px.x, -px.y)) +
			IMG_NORM_PIXEL(inputImage, isf_FragNormCoord + vec2(-px.x, px.y)));
	} else {
		gl_FragColor = mix(IMG_THIS_PIXEL(inputImage), IMG_THIS_PIXEL(halfRes), 0.5);
	}
}
)isf";

const std::filesystem::path& folder() {
  static const std::filesystem::path* path = [] {
    auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("tolvane-bench-isf-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*p / "mesa-cache");
    // Before the first context: Mesa reads it when the driver starts.
    ::setenv("MESA_SHADER_CACHE_DIR", (*p / "mesa-cache").c_str(), 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "false", 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*path, ec);
    });
    return p;
  }();
  return *path;
}

bool ensureContext(benchmark::State& state) {
  (void)folder();
  static GLContext* context = [] {
    log::setStderrEnabled(false);
    return GLContext::create("bench").release();
  }();
  if (context == nullptr || !context->makeCurrent()) {
    state.SkipWithError("no GL context");
    return false;
  }
  return true;
}

std::string writeShader(const std::string& name, const std::string& text) {
  const auto path = folder() / name;
  std::ofstream(path) << text;
  return path.string();
}

void loadAndCompile(benchmark::State& state, bool warm) {
  if (!ensureContext(state)) return;
  uint64_t n = 0;
  for (auto _ : state) {
    // A different comment makes a different text, which no cache entry matches.
    const std::string text = std::string(kTwoPass) + (warm ? "" : "// " + std::to_string(n++) + "\n");
    ISFShaderTools loader(writeShader("bench.fs", text));
    auto plane = std::make_shared<TexturedPlaneWithShaderISF>(loader.getDictionary());
    glFinish();
    if (!plane->getShader()) {
      state.SkipWithError("the shader does not compile");
      return;
    }
  }
}

void BM_IsfLoadAndCompileCold(benchmark::State& state) { loadAndCompile(state, false); }
BENCHMARK(BM_IsfLoadAndCompileCold)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_IsfLoadAndCompileWarmCache(benchmark::State& state) { loadAndCompile(state, true); }
BENCHMARK(BM_IsfLoadAndCompileWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A picture to read: a render target filled once.
std::shared_ptr<TextureSourceFBO> inputPicture() {
  auto input = std::make_shared<TextureSourceFBO>(kW, kH, false);
  input->BindFBO();
  glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return input;
}

void identityMatrices() {
  for (GLenum mode : {GL_TEXTURE, GL_MODELVIEW, GL_PROJECTION}) {
    glMatrixMode(mode);
    glLoadIdentity();
  }
}

void BM_IsfTwoPassHalfSizeFrame720p(benchmark::State& state) {
  if (!ensureContext(state)) return;
  ISFShaderTools loader(writeShader("two.fs", kTwoPass));
  FxISFDeviceHandler handler(loader.getDictionary());
  auto plane = std::make_shared<TexturedPlaneWithShaderISF>(loader.getDictionary());
  auto input = inputPicture();
  auto write = std::make_shared<TextureSourceFBO>(kW, kH, false);
  TextureSourcePoolFBO pool(plane->tempBufferCount());
  pool.setWorkingFBO(std::make_shared<TextureSourceFBO>(kW, kH, false));
  std::shared_ptr<TextureSource> blank =
      std::make_shared<TextureSourceColor>(TextureSourceColor::Color{0, 0, 0, 0}, SizeD{kW, kH}, GLContext::current());
  uint64_t t = 1'000'000'000;
  for (auto _ : state) {
    plane->updateValuesUsingDeviceParameters(handler.parametersForTime(t += 16'666'667).parameters);
    plane->setTextureDims({kW, kH});
    plane->setShaderTime(static_cast<float>(t) * 1e-9f);
    identityMatrices();
    FxChainPasses lent{write, pool, blank, SizeD{kW, kH}, input, input};
    plane->runOwnPasses(lent);
    glFinish();
    if (lent.passesDrawn != 2) {
      state.SkipWithError("the effect did not draw its two passes");
      return;
    }
  }
}
BENCHMARK(BM_IsfTwoPassHalfSizeFrame720p)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// The reference: one full-frame textured pass at 1280 x 720 (fixed-function copy of the picture).
void BM_ReferenceFullFramePass720p(benchmark::State& state) {
  if (!ensureContext(state)) return;
  auto input = inputPicture();
  auto target = std::make_shared<TextureSourceFBO>(kW, kH, false);
  SimpleObjectVBODraw quad;
  for (auto _ : state) {
    target->BindFBO();
    identityMatrices();
    glUseProgram(0);
    input->bindTextureForTime(MediaTime::invalid(), GL_TEXTURE0);
    glColor4f(1, 1, 1, 1);
    quad.drawVBO(true, true);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glFinish();
  }
}
BENCHMARK(BM_ReferenceFullFramePass720p)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
