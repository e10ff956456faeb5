// Track handlers on the real Scene (through SceneTrackLink), 1080p clips decoded through FFmpeg.
//
// 1. Start latency: a 1080p H.264 clip whose frames carry colour-coded numbers is loaded under a
//    slot reference ("file", preload 0). After it has had time to pin its start frames (preloaded,
//    500 ms) or right away (cold), "playing_slot_info" starts it with the time tag of the next
//    refresh's frame. Refreshes then run in real time (one every 16.7 ms of the engine clock, as
//    the display clock would), each rendering the frame and reading the destination target's
//    centre back; counted: display frames from the start to the first rendered frame that shows
//    the clip (1 = the very next frame, the goal when the clip was preloaded), and which of the
//    clip's frames that was (0 when its start was pinned in time).
// 2. Frame time with 8 tracks playing 1080p clips at once (three H.264, three ProRes 422, two
//    Hap): refreshes back to back, each waiting for its frame on the render queue, against one
//    full-frame textured pass at 1920x1080 on the bench's own context (bind a cleared target,
//    draw one picture, glFinish), alternated run by run and timed by its own steady clock.
//    Printed: frame-time percentiles and the median in reference passes.
//
// Run: build/bench/bench/bench_track_handler [runs] (SDL_VIDEODRIVER=offscreen without a
// display). Fixtures are made with the ffmpeg command line in a temp folder (about a minute).

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/Clock.h"
#include "engine/platform/GLContext.h"
#include "engine/platform/Memory.h"
#include "engine/playback/Handler.h"
#include "engine/protocol/MessageReceiver.h"
#include "engine/render/Camera.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/tests/PixelSource.h"
#include "engine/scene/Scene.h"
#include "engine/scene/SceneTrackLink.h"

namespace tolvane {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 120;  // 4.8 s at 25 fps
constexpr int kRefreshesPerRun = 30;
constexpr int64_t kPeriodNs = 16'666'667;

// The handlers' queue: a clip's load is answered through it.
SerialQueue& handlerQueue() {
  static SerialQueue queue("Handler Queue");
  return queue;
}

// Replies go nowhere.
class NoRouter : public TrackRouter {
 public:
  void sendMessageToPipe(const std::string&) override {}
  void registerHandler(int32_t) override {}
  void freeHandler(int32_t) override {}
  void clearSyphonName(int32_t) override {}
  bool runOnHandlerQueue(std::function<void()> work) override { return handlerQueue().async(std::move(work)); }
};

std::string tag(uint64_t t) {
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(t))) + " " +
         std::to_string(static_cast<int32_t>(static_cast<uint32_t>(t >> 32)));
}

OutputTimeStamp stampAt(uint64_t hostNs) {
  OutputTimeStamp s;
  s.hostTimeNs = hostNs;
  s.videoTimeScale = 1'000'000'000;
  s.videoRefreshPeriod = kPeriodNs;
  s.rateScalar = 1.0;
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Frame n's colour digits, as the fixtures encode them: 20 + 43 × digit per channel.
int frameNumber(uint8_t r, uint8_t g, uint8_t b) {
  auto digit = [](int c) {
    int d = (c - 20 + 21) / 43;
    int off = c - (20 + 43 * d);
    return (d < 0 || d > 5 || off < -14 || off > 14) ? -1 : d;
  };
  int dr = digit(r), dg = digit(g), db = digit(b);
  return (dr < 0 || dg < 0 || db < 0) ? -1 : dr + 6 * dg + 36 * db;
}

std::filesystem::path makeClip(const std::filesystem::path& folder, const std::string& name, const std::string& codec) {
  const std::filesystem::path path = folder / name;
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"color=c=black:s=" + std::to_string(kWidth) + "x" +
      std::to_string(kHeight) +
      ":r=25,format=rgb24,geq=r='20+43*mod(N\\,6)':g='20+43*mod(floor(N/6)\\,6)':b='20+43*mod(floor(N/36)\\,6)'\""
      " -frames:v " + std::to_string(kFrames) + " " + codec + " '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make %s\n", name.c_str());
    std::exit(1);
  }
  return path;
}

struct Rig {
  std::unique_ptr<GLContext> window;
  std::unique_ptr<Scene> scene;
  std::shared_ptr<SceneTrackLink> link;
  std::shared_ptr<NoRouter> router = std::make_shared<NoRouter>();
  std::vector<std::shared_ptr<Handler>> handlers;

  Rig() {
    window = GLContext::create("bench window");
    scene = std::make_unique<Scene>(*window, SizeD{kWidth, kHeight});
    link = std::make_shared<SceneTrackLink>(*scene);
  }
  ~Rig() {
    handlers.clear();
    link.reset();
    scene.reset();
  }
  Handler& add(int device) {
    auto h = std::make_shared<Handler>();
    h->setDeviceNumber(device);
    h->setThisDataConnection(router);
    h->setSceneRef(link);
    handlers.push_back(h);
    return *h;
  }
  // Runs the message on the handlers' queue and returns once the loads it started are answered.
  static void say(Handler& h, const std::string& text) {
    const Words words = *splitWords("/device1 " + text);
    bool done = false;
    if (!handlerQueue().sync([&] { h.handleMessageFromPipe(words); })) return;
    while (handlerQueue().sync([&] { done = h.loadsWaiting() == 0; }) && !done)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One refresh at host time; the frame aimed at host + one period is rendered and finished.
  bool refresh(uint64_t host) {
    scene->drawForOutputTime(stampAt(host));
    return scene->sceneRenderQueue().drain();
  }
  // The frame number the destination target of the frame rendered for target shows, or -1.
  int shownFrame(uint64_t target) {
    for (const auto& v : scene->scvManager()->SceneViews()) {
      if (v->renderTimestamp() != target) continue;
      const auto& d = v->destinationFBO();
      ScopedGLContext scope(*window);
      glBindTexture(GL_TEXTURE_2D, d->RenderTexture());
      std::vector<uint8_t> p(static_cast<size_t>(d->Width()) * d->Height() * 4);
      glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
      const size_t i = ((d->Height() / 2) * d->Width() + d->Width() / 2) * 4;
      return frameNumber(p[i], p[i + 1], p[i + 2]);
    }
    return -1;
  }
};

struct Start {
  int displayFrames = 0;  // from the start to the first frame showing the clip; 0: none within the run
  int clipFrame = -1;     // the clip's frame it showed
};

Start startLatency(const std::filesystem::path& clip, bool preloaded) {
  Rig rig;
  Handler& h = rig.add(1);
  Rig::say(h, "tracknr 1");
  Rig::say(h, "crossfadeassign 1");
  Rig::say(h, "opacity 1");
  Rig::say(h, "live_set tempo 120");
  Rig::say(h, "file " + percentEncodeFragment(clip.string()) + " 0 0 1");
  if (preloaded) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t host = clock::nowNs();
  Rig::say(h, "playing_slot_info 1 0 0 4 0 0 x x " + tag(host + kPeriodNs));
  for (int n = 1; n <= kRefreshesPerRun; ++n) {
    if (!rig.refresh(host)) return {};
    if (int shown = rig.shownFrame(host + kPeriodNs); shown >= 0) return {n, shown};
    host += kPeriodNs;
    while (clock::nowNs() < host) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return {};
}

void frameTime(const std::vector<std::filesystem::path>& clips, int runs, GLContext& benchContext) {
  Rig rig;
  for (size_t i = 0; i < clips.size(); ++i) {
    Handler& h = rig.add(static_cast<int>(i) + 1);
    Rig::say(h, "tracknr " + std::to_string(i + 1));
    Rig::say(h, "crossfadeassign 1");
    Rig::say(h, "opacity 0.8");
    Rig::say(h, "live_set tempo 120");
    Rig::say(h, "file " + percentEncodeFragment(clips[i].string()) + " 0 0 1");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t host = clock::nowNs();
  for (auto& h : rig.handlers) Rig::say(*h, "playing_slot_info 1 0 0 4 0 0 x x " + tag(host + kPeriodNs));

  // The reference pass on the bench's own context.
  benchContext.makeCurrent();
  std::vector<testing::PixelSource::Texel> texels(static_cast<size_t>(kWidth) * kHeight, {90, 120, 150, 255});
  auto picture = std::make_shared<testing::PixelSource>(kWidth, kHeight, texels, GL_LINEAR);
  auto delegate = std::make_shared<TexturedPlaneDraw>();  // planes hold their delegate weakly
  auto plane = std::make_shared<TexturedPlane>();
  plane->setTexture(picture);
  plane->setDrawDelegate(delegate);
  TextureSourceFBO target(kWidth, kHeight, false);
  Camera camera;
  auto passMs = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRefreshesPerRun; ++i) {
      target.BindFBO();
      camera.drawToView({kWidth, kHeight});
      plane->draw();
      glFinish();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
           kRefreshesPerRun;
  };
  benchContext.doneCurrent();

  std::vector<double> frameMs;
  auto loopRun = [&] {
    for (int i = 0; i < kRefreshesPerRun; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!rig.refresh(host)) return;
      frameMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      host += kPeriodNs;
    }
  };
  benchContext.makeCurrent();
  passMs();  // warm up
  benchContext.doneCurrent();
  loopRun();
  frameMs.clear();
  std::vector<double> passes;
  for (int r = 0; r < runs; ++r) {
    benchContext.makeCurrent();
    passes.push_back(passMs());
    benchContext.doneCurrent();
    loopRun();
  }
  const double pass = percentile(passes, 0.5);
  const double p50 = percentile(frameMs, 0.5);
  std::printf("%zu tracks of 1080p clips: frame p50 %6.2f  p90 %6.2f  p99 %6.2f  max %6.2f ms"
              "  = %5.2f reference passes (pass %.2f ms, median of %d runs)\n",
              clips.size(), p50, percentile(frameMs, 0.9), percentile(frameMs, 0.99), percentile(frameMs, 1.0),
              p50 / pass, pass, runs);
  benchContext.makeCurrent();
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  keepFreedMemoryForReuse();  // as the engine does
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  auto context = GLContext::create("bench_track_handler");
  if (!context || !context->makeCurrent()) {
    std::fprintf(stderr, "no GL context\n");
    return 1;
  }
  std::printf("renderer: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  char pattern[] = "/tmp/tolvane-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path folder(pattern);
  const std::string h264Options =
      "-c:v libx264 -preset veryfast -crf 12 -pix_fmt yuv420p -x264-params bframes=3:keyint=25";
  const auto h264 = makeClip(folder, "h264.mp4", h264Options);
  const auto prores = makeClip(folder, "prores.mov", "-c:v prores_ks -profile:v 2");
  const auto hap = makeClip(folder, "hap.mov", "-c:v hap -format hap");
  context->doneCurrent();

  for (bool preloaded : {true, false}) {
    std::vector<double> latencies;
    std::string runsText;
    for (int r = 0; r < runs; ++r) {
      Start s = startLatency(h264, preloaded);
      latencies.push_back(s.displayFrames);
      char run[48];
      std::snprintf(run, sizeof run, " %d(frame %d)", s.displayFrames, s.clipFrame);
      runsText += run;
    }
    std::printf("start of a %s 1080p H.264 clip to its first picture in the destination: median %.0f display frames"
                " (runs:%s; 1 = the next frame, 0 = none within %d)\n",
                preloaded ? "preloaded" : "cold", percentile(latencies, 0.5), runsText.c_str(), kRefreshesPerRun);
  }
  frameTime({h264, h264, h264, prores, prores, prores, hap, hap}, runs, *context);
  std::filesystem::remove_all(folder);
  return 0;
}
