// Cost of the effect-chain renderer (fxQueue) at 1280x720 against one full-frame textured pass
// measured in the same run: bind a target of the frame's size (which clears it), draw one
// full-frame picture through the track planes' delegate and finish. The chains run on the
// engine's own effect shaders: 1, 4 and 8 brightness/contrast/saturation effects (one pass each)
// and one blur at quality 8 (eight passes). A chain frame is processTextureSource on a still
// picture, finished with glFinish; both sides alternate, each timed by its own steady clock. The
// chains' cost bound is lifted (the bench times effects, it does not switch them off).
//
// Printed per case: the median frame time in textured passes (frame / pass); the effect's own pass
// (its program drawn alone over the frame, into a target bound without a clear, as the chain
// draws it) and the final copy, also in passes; the passes the chain drew plus its one copy, and
// the frame against those drawn alone. Goal: a chain of N one-pass effects costs N of its effect
// passes and one copy, no more (at most N + 1 passes of a program as cheap as the textured pass).
// A pass drawn again and again into one target is cheaper on a software renderer than the chain's
// passes, each of which reads the one before it from another target; so the same passes are also
// drawn that way without the chain, and the frame is set against them plus the copy.
// Then the same frame with the chain's cost meter off (the meter finishes each effect's work
// before the next on a software renderer: what that costs), and the clear the chain no longer
// does: the effect pass into a target bound with its clear, against the pass without.
// Then the value hand-over: a chain of 8 given new values every frame for 1000 frames, with the
// program builds and rebuilds it caused (goal: none) and the time per hand-over. Then a structure
// change: 8 one-pass effects of types this run has not drawn yet made anew and drawn once (the
// programs compiled, the software renderer's code made at the first draw), then the same
// structure made anew again (programs from the cache), each against the refresh period (16.7 ms)
// and against a frame of the same chain without a change.
//
// Run: build/bench/bench/bench_fx_chain [runs] (SDL_VIDEODRIVER=offscreen without a display;
// LP_NUM_THREADS sets llvmpipe's thread count). Prints `uptime` first and last: the machine's load
// changes every figure.

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/BuiltinEffectPlanes.h"
#include "engine/playback/DeviceState.h"
#include "engine/platform/GLContext.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/ProgramCache.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/FxQueue.h"

namespace tolvane {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFramesPerRun = 10;
constexpr int32_t kBrCoSa = 2;
constexpr int32_t kBlur = 1;

std::shared_ptr<testing::PixelSource> picture() {
  std::vector<testing::PixelSource::Texel> texels(static_cast<size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      texels[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)] = {
          static_cast<uint8_t>(x * 255 / kWidth), static_cast<uint8_t>(y * 255 / kHeight), 96, 255};
  return std::make_shared<testing::PixelSource>(kWidth, kHeight, texels, GL_LINEAR);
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

// BrCoSa on, with a little of each value so every term of the shader counts.
EffectInfo brCoSa(double amount) {
  return EffectInfo{DeviceParameters{kBrCoSa, {1.0, 1.0, 0.1 * amount, 0.1, 0.2}}, nullptr};
}

// A chain without the cost bound (the bench times effects, it does not switch them off).
std::shared_ptr<fxQueue> unboundedChain() {
  auto chain = fxQueue::initOnParentContext(GLContext::current());
  EffectCostBound::Limits limits;
  limits.planeBoundNs = UINT64_MAX;
  limits.chainBoundNs = UINT64_MAX;
  chain->setCostLimits(limits);
  return chain;
}

// A full-frame pass of one effect plane drawn alone (bind, draw, finish), as the chain draws a
// pass: into a target bound without a clear, or (cleared) with one.
struct EffectPass {
  TexturedPlane2dFX& effect;
  const std::shared_ptr<TextureSource>& input;
  TextureSourceFBO& target;
  TexturedPlane2dFXDraw& draw;
  bool cleared = false;
  void operator()() {
    if (cleared)
      target.BindFBO();
    else
      target.bindFBOForOverwrite();
    effect.setTexture(input);
    draw.draw(effect);
    effect.setTexture(nullptr);
    glFinish();
  }
};

// Alternates the references and the chain frame, each timed by its own clock: a textured pass,
// one pass of the chain's first effect drawn alone, the final copy (a blit between two targets of
// the frame's size), and the chain's frame (processTextureSource, finished).
void runCase(const char* what, const std::vector<EffectInfo>& effects, int runs, TexturedPlane& reference,
             TextureSourceFBO& target) {
  auto chain = unboundedChain();
  chain->createStackUsingDeviceParameters(effects);
  auto unmetered = unboundedChain();
  unmetered->setCostMeter(nullptr);
  unmetered->createStackUsingDeviceParameters(effects);
  const std::shared_ptr<TextureSource>& source = reference.texture();
  const DeviceState state;
  TexturedPlane2dFXDraw effectDraw;
  TextureSourceFBO copyTarget(kWidth, kHeight, false);
  auto pass = [&] {
    target.BindFBO();
    reference.draw();
    glFinish();
  };
  EffectPass effectPass{*chain->fxList().front(), source, target, effectDraw};
  EffectPass clearedPass{*chain->fxList().front(), source, target, effectDraw, true};
  auto copy = [&] {
    target.copyContentToFBO(copyTarget);
    glFinish();
  };
  auto frame = [&] {
    chain->processTextureSource(*source, state);
    glFinish();
  };
  auto unmeteredFrame = [&] {
    unmetered->processTextureSource(*source, state);
    glFinish();
  };
  // The chain's passes drawn as the chain draws them, without the chain: each into one of two
  // targets, reading the other one's output (the first reads the picture), no clears.
  chain->processTextureSource(*source, state);
  const int drawnPasses = chain->passesDrawn();
  TextureSourceFBO pingTargets[2] = {TextureSourceFBO(kWidth, kHeight, false), TextureSourceFBO(kWidth, kHeight, false)};
  TexturedPlane2dFX& firstEffect = *chain->fxList().front();
  auto pingPong = [&] {
    std::shared_ptr<TextureSource> input = source;
    for (int i = 0; i < drawnPasses; ++i) {
      TextureSourceFBO& into = pingTargets[i % 2];
      firstEffect.setPassIndex(i);
      into.bindFBOForOverwrite();
      firstEffect.setTexture(input);
      effectDraw.draw(firstEffect);
      input = std::shared_ptr<TextureSource>(std::shared_ptr<void>(), &into);
    }
    firstEffect.setTexture(nullptr);
    glFinish();
  };
  timeMs(pass);
  timeMs(effectPass);
  timeMs(clearedPass);
  timeMs(copy);
  timeMs(frame);
  timeMs(unmeteredFrame);
  timeMs(pingPong);
  std::vector<double> passMs, effectMs, clearedMs, copyMs, frameMs, unmeteredMs, pingPongMs;
  for (int r = 0; r < runs; ++r) {
    passMs.push_back(timeMs(pass));
    effectMs.push_back(timeMs(effectPass));
    clearedMs.push_back(timeMs(clearedPass));
    copyMs.push_back(timeMs(copy));
    frameMs.push_back(timeMs(frame));
    unmeteredMs.push_back(timeMs(unmeteredFrame));
    pingPongMs.push_back(timeMs(pingPong));
  }
  const double p = median(passMs);
  const double e = median(effectMs);
  const double ec = median(clearedMs);
  const double c = median(copyMs);
  const double f = median(frameMs);
  const double u = median(unmeteredMs);
  const double pp = median(pingPongMs);
  const int drawn = chain->passesDrawn();
  std::printf("%-22s frame %7.2f ms = %6.2f passes | pass %5.2f ms, effect pass %6.2f ms (%5.2f passes), copy %5.2f ms "
              "(%4.2f passes) | drawn %d + 1 copy; frame / (drawn x effect pass + copy) = %.2f\n",
              what, f, f / p, p, e, e / p, c, c / p, drawn, f / (drawn * e + c));
  std::printf("%-22s the same %d passes drawn alone from target to target %7.2f ms; frame / (those + copy) = %.2f\n", "",
              drawn, pp, f / (pp + c));
  std::printf("%-22s meter off: frame %7.2f ms (metered / unmetered = %.2f) | effect pass with a clear first %6.2f ms "
              "(cleared / uncleared = %.2f)\n",
              "", u, f / u, ec, ec / e);
  std::fflush(stdout);
}

// A structure change of 8 one-pass effects: made anew and drawn once, timed together.
void runRebuild(const std::vector<int32_t>& types, TexturedPlane& reference) {
  auto chain = unboundedChain();
  std::vector<EffectInfo> effects;
  for (int32_t type : types) effects.push_back(EffectInfo{DeviceParameters{type, {1.0, 1.0}}, nullptr});
  const std::shared_ptr<TextureSource>& source = reference.texture();
  const DeviceState state;
  auto rebuildAndDraw = [&] {
    const auto start = std::chrono::steady_clock::now();
    chain->createStackUsingDeviceParameters(effects);
    const auto built = std::chrono::steady_clock::now();
    chain->processTextureSource(*source, state);
    glFinish();
    const auto drawn = std::chrono::steady_clock::now();
    return std::pair{std::chrono::duration<double, std::milli>(built - start).count(),
                     std::chrono::duration<double, std::milli>(drawn - built).count()};
  };
  const uint64_t buildsBefore = ProgramCache::shared().builds();
  const auto [coldBuild, coldDraw] = rebuildAndDraw();
  const uint64_t coldBuilds = ProgramCache::shared().builds() - buildsBefore;
  std::vector<double> warmBuild, warmDraw, plain;
  for (int i = 0; i < 5; ++i) {
    const auto [b, d] = rebuildAndDraw();
    warmBuild.push_back(b);
    warmDraw.push_back(d);
    // A frame of the same chain without a structure change, for reference.
    const auto start = std::chrono::steady_clock::now();
    chain->processTextureSource(*source, state);
    glFinish();
    plain.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  constexpr double kRefreshMs = 1000.0 / 60.0;
  std::printf("structure change of 8 effects, first time: made %.1f ms + first frame %.1f ms = %.1f refreshes (%llu "
              "programs compiled)\n",
              coldBuild, coldDraw, (coldBuild + coldDraw) / kRefreshMs, static_cast<unsigned long long>(coldBuilds));
  std::printf("the same structure made anew (median of 5): made %.1f ms + first frame %.1f ms = %.1f refreshes (%llu "
              "programs compiled); a frame without a change %.1f ms\n",
              median(warmBuild), median(warmDraw), (median(warmBuild) + median(warmDraw)) / kRefreshMs,
              static_cast<unsigned long long>(ProgramCache::shared().builds() - buildsBefore - coldBuilds), median(plain));
  std::fflush(stdout);
}

void runValueHandOver() {
  auto chain = unboundedChain();
  std::vector<EffectInfo> effects(8, brCoSa(1.0));
  chain->createStackUsingDeviceParameters(effects);
  const uint64_t builds = TexturedPlane2dFX::programBuildsTried();
  const uint64_t rebuilds = chain->rebuildCount();
  constexpr int kFrames = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    for (auto& e : effects) e = brCoSa(i % 10);
    chain->updateParametersUsingDeviceParameters(effects);
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kFrames;
  std::printf("values of 8 effects handed over %d times: %.2f us each; program builds %llu, rebuilds %llu\n", kFrames,
              us, static_cast<unsigned long long>(TexturedPlane2dFX::programBuildsTried() - builds),
              static_cast<unsigned long long>(chain->rebuildCount() - rebuilds));
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  std::fflush(stdout);
  std::system("uptime");
  auto context = GLContext::create("bench_fx_chain");
  if (!context || !context->makeCurrent()) {
    std::fprintf(stderr, "no GL context\n");
    return 1;
  }
  for (GLenum mode : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
    glMatrixMode(mode);
    glLoadIdentity();
  }
  std::printf("renderer: %s; %dx%d; %d runs of %d frames each, medians\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), kWidth, kHeight, runs, kFramesPerRun);
  {
    auto draw = std::make_shared<TexturedPlaneDraw>();
    TexturedPlane reference;
    reference.setTexture(picture());
    reference.setDrawDelegate(draw);
    TextureSourceFBO target(kWidth, kHeight, false);
    for (int n : {1, 4, 8}) {
      const std::string what = std::to_string(n) + " one-pass effect" + (n > 1 ? "s" : "");
      runCase(what.c_str(), std::vector<EffectInfo>(static_cast<size_t>(n), brCoSa(1.0)), runs, reference, target);
    }
    runCase("blur at quality 8", {EffectInfo{DeviceParameters{kBlur, {1.0, 1.0, 1.0, 8.0}}, nullptr}}, runs,
            reference, target);
    runValueHandOver();
    // Types not drawn above (BrCoSa and Blur are): their programs are compiled here first.
    runRebuild({7, 12, 18, 19, 20, 30, 31, 4}, reference);
  }
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
