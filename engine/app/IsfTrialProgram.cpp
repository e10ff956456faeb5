// tolvane-isf-trial: draws one ISF effect on trial for the engine (engine/effects/isf/
// IsfTrialRunner.h starts it, beside the engine program), so that a shader whose draw never ends
// holds this process, which the engine kills at its deadline, and never the engine.
//
//   tolvane-isf-trial [--parent <pid>] [--size <w>x<h>] <shader file>
//
// It loads the file through the engine's loader and parameter handler (its images decoded),
// builds the effect's plane the way an effect chain does (an fxQueue with the one entry and its
// default values) on a headless GL context of its own (the renderer the engine's settings choose),
// and reports on its standard output, line by line (IsfTrialReport.h): "loaded", the software
// renderer's worker threads, the reference frame of a chain without the effect, "ready", then
// each frame of the chain with the effect at the trial size, every frame waited for on the GPU
// and timed by the wall clock and by the process's CPU time. The shader is compiled before
// "ready" (the plane is built, and a frame is drawn for one pixel, which makes the driver compile
// every pass's program), so the draw deadline measures drawing, not compiling. Log lines go to
// stderr.

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/IsfDeviceFactory.h"
#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/ISFShaderTools.h"
#include "engine/effects/isf/IsfTrialReport.h"
#include "engine/effects/isf/TexturedPlaneWithShaderISF.h"
#include "engine/platform/ChildProcess.h"
#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/platform/ProcessStats.h"
#include "engine/protocol/MessageWords.h"
#include "engine/render/SharedOpenGL.h"
#include "engine/scene/FxQueue.h"
#include "engine/scene/GlobalState.h"

namespace tolvane {
namespace {

struct Arguments {
  int64_t parent = 0;
  uint32_t width = IsfTrialBounds::kTrialWidth;
  uint32_t height = IsfTrialBounds::kTrialHeight;
  std::string path;
};

bool parse(int argc, char** argv, Arguments& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--parent" && i + 1 < argc) {
      out.parent = readInt64(argv[++i]);
    } else if (word == "--size" && i + 1 < argc) {
      const std::string size = argv[++i];
      const size_t x = size.find('x');
      if (x == std::string::npos) return false;
      const int64_t w = readInt64(size.substr(0, x));
      const int64_t h = readInt64(size.substr(x + 1));
      if (w < 1 || h < 1 || w > 4096 || h > 4096) return false;
      out.width = static_cast<uint32_t>(w);
      out.height = static_cast<uint32_t>(h);
    } else {
      out.path = word;
    }
  }
  return !out.path.empty();
}

void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  log::flush(std::chrono::milliseconds(200));
  // No teardown: the GL objects die with the process.
  std::_Exit(code);
}

// A picture of the trial size for the chain to process: a render target cleared to a grey.
std::shared_ptr<TextureSourceFBO> picture(uint32_t width, uint32_t height) {
  auto target = std::make_shared<TextureSourceFBO>(width, height, false);
  target->BindFBO();
  glClearColor(0.5f, 0.4f, 0.3f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return target;
}

// One frame of the chain, waited for on the GPU.
IsfTrialTime timedFrame(fxQueue& chain, TextureSource& source, const GlobalState& state) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t cpuStart = processCpuTimeNs();
  chain.processTextureSource(source, state);
  glFinish();
  const uint64_t cpuEnd = processCpuTimeNs();
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return IsfTrialTime{wall.count(), static_cast<int64_t>((cpuEnd - cpuStart) / 1000)};
}

// Mesa's software renderer draws on worker threads of this process named "llvmpipe-<n>".
int64_t softwareRendererThreads() {
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (renderer == nullptr || std::string(renderer).find("llvmpipe") == std::string::npos) return 0;
  return static_cast<int64_t>(std::max<size_t>(1, countThreadsNamed("llvmpipe")));
}

int run(const Arguments& args) {
  SharedOpenGL gl;
  if (!gl.initialised() || !gl.sharedContext()) {
    report(isfTrialBrokenLine("no GL context"));
    return 1;
  }
  GLContext* context = gl.sharedContext();

  // The loader checks the texture units against the GPU's, as the engine's does once it has drawn.
  GLint units = 0;
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
  ISFShaderTools::setTextureUnitLimit(units);
  int32_t status = 0;
  std::shared_ptr<DeviceHandler> handler = makeIsfDeviceHandler(args.path, status);
  if (!handler) {
    report(isfTrialBrokenLine("the file does not load (status " + std::to_string(status) + ")"));
    return 0;
  }
  static_cast<FxISFDeviceHandler&>(*handler).decodePictures();
  report(isfTrialLoadedLine());
  auto values = [&handler]() { return handler->parametersForTime(clock::nowNs()); };

  const GlobalState state;
  auto source = picture(args.width, args.height);
  auto plain = fxQueue::initOnParentContext(context);
  auto chain = fxQueue::initOnParentContext(context);
  chain->createStackUsingDeviceParameters(std::vector<EffectInfo>{EffectInfo{values(), handler->getInitInfo()}});
  const auto& planes = chain->fxList();
  auto* plane = planes.empty() ? nullptr : dynamic_cast<TexturedPlaneWithShaderISF*>(planes.front().get());
  if (!plane || !plane->getShader()) {
    report(isfTrialBrokenLine("the shader does not build"));
    return 0;
  }

  // The chain without the effect: what the frames cost anyway (the quicker of two). The renderer
  // starts its workers at its first draw.
  IsfTrialTime reference = timedFrame(*plain, *source, state);
  const IsfTrialTime second = timedFrame(*plain, *source, state);
  const int64_t threads = softwareRendererThreads();
  const bool quicker = threads > 0 ? second.cpuUs < reference.cpuUs : second.wallUs < reference.wallUs;
  if (quicker) reference = second;
  report(isfTrialRendererLine(threads));
  report(isfTrialReferenceLine(reference));

  // The driver compiles a pass's program at its first draw, for the formats and textures it
  // meets there: a frame with every pixel but one scissored away compiles each pass's program as
  // the measured frames will use it, at the cost of one pixel a pass. (A draw with no pixel at
  // all compiles nothing.)
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 1, 1);
  chain->setShaderTime(0.0f);
  timedFrame(*chain, *source, state);
  glDisable(GL_SCISSOR_TEST);
  report(isfTrialReadyLine());

  for (int frame = 1; frame <= IsfTrialBounds::kTrialFrames; ++frame) {
    chain->updateParametersUsingDeviceParameters(std::vector<EffectInfo>{EffectInfo{values(), nullptr}});
    chain->setShaderTime(static_cast<float>(frame) / 60.0f);
    report(isfTrialFrameLine(timedFrame(*chain, *source, state)));
  }
  return 0;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  Arguments args;
  if (!parse(argc, argv, args)) {
    std::fputs("usage: tolvane-isf-trial [--parent <pid>] [--size <w>x<h>] <shader file>\n", stderr);
    return 2;
  }
  if (args.parent > 0 && !ChildProcess::endWithParent(static_cast<pid_t>(args.parent))) leave(0);
  leave(run(args));
}
