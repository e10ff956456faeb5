// Effect chains as a user meets them: the engine program started alone, driven over its pipes as
// the devices drive it, a numbered clip playing on track 1, its master output received by this
// program through a private PipeWire daemon (started with tools/sharing-daemon.sh), the clip
// started anew before each case (a minute of numbered frames at 30 fps); the display
// clock runs at 60 Hz (no display: SDL's offscreen driver), the output at its start-up size.
//
// Per case, runs alternated with a reference window of the same length in the same run:
//   rebuild   an 8-effect chain (eight one-pass built-in effects, all on) on the master chain,
//             made anew 20 times, 400 ms apart (a new chain message each time, its states sent
//             right after it). Reference: the same chain on, not rebuilt.
//   flood     1000 chain messages a second (two chains of two effects, alternated, so each one
//             is a change) on track 1's chain for 5 s (the rate reached is printed: the pipe
//             holds the sender back when the engine reads slower). Reference: the chain on, no
//             messages.
//   long      64 built-in effects on the master chain, all on, blur at quality 64, for 8 s, then
//             the chain cleared. Reference: no chain.
//   runaway   an ISF effect whose loop count is a float input (1 by default) on the master chain,
//             drawn, then raised tenfold from 1000 by "update_parameter" every 5 s until the
//             fxstatus reply of its switch-off comes; the case watches 4 s more, then clears the
//             chain. Reference: the effect at 1. The window starts at the last raise.
// Figures per window (medians over the runs): frames rendered a second, counted on track 1's own
// output, which is sent once per rendered frame (the master output window shows its newest frame
// again at every refresh, and the master output sends it again, whether a frame was rendered or
// not); the longest gap between two rendered frames, in ms and in refresh periods (16.7 ms); the
// longest gap between two frames of the master output; "/global checkconnection" round
// trips sent every 250 ms (median and worst, ms); the engine's resident memory before the case and
// its peak during it (MB); for "long" and "runaway", the time from clearing the chain to the first
// frame that shows the clip again (a decodable frame number); for "runaway" the time from the raise
// to the fxstatus reply and the longest gap after that reply. "worst" columns (the longest gap,
// the slowest round trip, the time back and the gap after the reply) are the worst of the runs.
//
// Run: build/bench/bench/bench_fx_stage [runs]   (default 5). Prints `uptime` before and after:
// the machine's load changes every figure.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/app/tests/EngineProcess.h"
#include "engine/app/tests/OutputWatcher.h"
#include "engine/hostlink/tests/FakeDevice.h"
#include "engine/protocol/MessageWords.h"
#include "engine/sharing/PipeWireSharing.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EngineProcess;
using testing::FakeDevice;
using testing::OutputWatcher;

constexpr double kPeriodMs = 1000.0 / 60.0;
constexpr int kRate = 30;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Eight one-pass built-in effects.
const std::vector<std::string> kEight = {"FxBrCoSa", "FxRGB", "FxHueRotate", "FxLevels",
                                         "FxHSBShift", "FxHueSat", "FxOneHue", "FxChroma"};

// Every built-in type with a plane of its own, in type order (36 and 10 have none).
const std::vector<std::string> kAllPlanes = {
    "FxBlur",     "FxBrCoSa",    "FxRotaZoom", "FxChroma",  "FxEdgeDetect", "FxPointilize",    "FxRGB",
    "FxMedian",   "FxGlow",      "FxKaleido",  "FxLevels",  "FxCrop",       "FxLoFi",          "FxDanpix",
    "FxGlutch",   "FxWaveGlass", "FxHueRotate", "FxOneHue", "FxHSBShift",   "FxNoise",         "FxSlitscan",
    "FxBend",     "FxSineThreshold", "FxRGBShift", "FxShape", "FxSlitglow", "FxKaputt",        "FxWave",
    "FxHueSat",   "FxFade",      "FxCrossHatch", "FxPolygonize", "FxBulgeTwist"};

const char* kRunawayShader = R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"},
	           {"NAME": "loops", "TYPE": "float", "DEFAULT": 1.0, "MIN": 0.0, "MAX": 1000000.0}]
}*/
void main() {
	vec4 c = IMG_THIS_PIXEL(inputImage);
	float a = 0.0;
	for (float i = 0.0; i < loops; i += 1.0) a += sin(a + c.r + i * 0.001);
	gl_FragColor = vec4(c.rgb + vec3(a * 1e-7), 1.0);
}
)isf";

struct Reply {
  int64_t ns;
  std::string text;
};

class Stage {
 public:
  bool open(const std::filesystem::path& runtime, const std::filesystem::path& clip) {
    logPath_ = dir_ / "engine.log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    engine_ = std::make_unique<EngineProcess>(dir_, logFd_, std::vector<std::string>{}, runtime);
    if (engine_->pid() <= 0 || !testing::waitUntil([&] { return testing::pipesExist(dir_); }, 120s)) return false;
    device_ = std::make_unique<FakeDevice>(PipePaths::inFolder(dir_.path()));
    reader_ = std::thread([this] { readReplies(); });
    if (!waitForReply(testing::kVersionAnnouncement, 0, 120s)) return false;
    say("/global loaded");
    say("/global syphon state 1");
    say("name Main -1");
    viewer_ = PipeWireSharing::connect("Fx stage bench");
    if (!viewer_) return false;
    watcher_ = OutputWatcher::watch(*viewer_, "Main", testing::frameNumberFromPixel, 60s);
    if (!watcher_) return false;
    say("/device1 tracknr 0");
    say("/device1 crossfadeassign 1");
    say("/device1 opacity 1");
    // Track 1's own output is sent once per rendered frame (the master output is sent again at
    // every refresh, whether a frame was rendered or not): it counts the renders.
    say("name Track1 1");
    say("/device1 syphon state 1");
    renders_ = OutputWatcher::watch(*viewer_, "Track1", testing::frameNumberFromPixel, 60s);
    if (!renders_) return false;
    const size_t from = replyCount();
    say("/device1 file " + percentEncodeFragment(clip.string()) + " 0 0 1");
    if (!waitForReply("/source 1 loadstatus", from, 60s)) return false;
    restartClip();
    memory_ = std::thread([this] { sampleMemory(); });
    checker_ = std::thread([this] { checkConnection(); });
    return testing::waitUntil([&] { return watcher_->seenCount() > 30; }, 60s);
  }
  ~Stage() {
    stop_ = true;
    if (checker_.joinable()) checker_.join();
    if (memory_.joinable()) memory_.join();
    if (device_) device_->sendMessage("kill");
    if (engine_) engine_->waitForExit();
    if (reader_.joinable()) reader_.join();
    watcher_.reset();
    renders_.reset();
    if (logFd_ >= 0) ::close(logFd_);
  }

  // Starts the clip on track 1 from its beginning now (it lasts a minute, longer than a case).
  void restartClip() {
    say("/device1 playing_slot_info 1 0 0 4 1 0 x x " + testing::timeTagText(static_cast<uint64_t>(nowNs())));
  }
  void say(const std::string& text) {
    std::lock_guard lock(sendMutex_);
    device_->sendMessage(text);
  }
  size_t replyCount() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  // The first reply from index `from` on that starts with prefix, or nothing within the guard.
  std::optional<Reply> waitForReply(const std::string& prefix, size_t from, std::chrono::milliseconds guard) {
    std::optional<Reply> found;
    testing::waitUntil(
        [&] {
          std::lock_guard lock(mutex_);
          for (size_t i = from; i < replies_.size(); ++i)
            if (replies_[i].text.starts_with(prefix)) {
              found = replies_[i];
              return true;
            }
          return false;
        },
        guard);
    return found;
  }
  // Replies from index `from` on that start with prefix.
  int countReplies(const std::string& prefix, size_t from) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (size_t i = from; i < replies_.size(); ++i) n += replies_[i].text.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Round trips (ms) of the checks sent in [fromNs, toNs).
  std::vector<double> roundTrips(int64_t fromNs, int64_t toNs) {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& [sent, back] : trips_)
      if (sent >= fromNs && sent < toNs) out.push_back(static_cast<double>(back - sent) / 1e6);
    return out;
  }
  // Peak resident memory (MB) sampled in [fromNs, toNs), and the last sample before fromNs.
  std::pair<double, double> memory(int64_t fromNs, int64_t toNs) {
    std::lock_guard lock(mutex_);
    double before = NAN, peak = 0;
    for (const auto& [t, mb] : rss_) {
      if (t < fromNs) before = mb;
      if (t >= fromNs && t < toNs) peak = std::max(peak, mb);
    }
    return {before, peak};
  }
  OutputWatcher& watcher() { return *watcher_; }
  OutputWatcher& renders() { return *renders_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string log() const {
    std::ifstream f(logPath_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  void readReplies() {
    while (!stop_) {
      auto got = device_->readMessages(1, 100ms);
      if (got.empty()) continue;
      const int64_t t = nowNs();
      std::lock_guard lock(mutex_);
      for (auto& text : got) {
        if (text == "loaded" && !checksSent_.empty()) {
          trips_.emplace_back(checksSent_.front(), t);
          checksSent_.erase(checksSent_.begin());
        }
        replies_.push_back(Reply{t, std::move(text)});
      }
    }
  }
  void checkConnection() {
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        checksSent_.push_back(nowNs());
      }
      say("/global checkconnection");
      std::this_thread::sleep_for(250ms);
    }
  }
  void sampleMemory() {
    const std::string path = "/proc/" + std::to_string(engine_->pid()) + "/status";
    while (!stop_) {
      std::ifstream f(path);
      std::string line;
      while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) {
          std::lock_guard lock(mutex_);
          rss_.emplace_back(nowNs(), std::atof(line.c_str() + 6) / 1024.0);
        }
      std::this_thread::sleep_for(100ms);
    }
  }

  testing::TempDir dir_;
  std::filesystem::path logPath_;
  int logFd_ = -1;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<FakeDevice> device_;
  std::shared_ptr<PipeWireSharing> viewer_;
  std::unique_ptr<OutputWatcher> watcher_;
  std::unique_ptr<OutputWatcher> renders_;
  std::atomic<bool> stop_{false};
  std::thread reader_, checker_, memory_;
  std::mutex sendMutex_;
  std::mutex mutex_;
  std::vector<Reply> replies_;
  std::vector<int64_t> checksSent_;
  std::vector<std::pair<int64_t, int64_t>> trips_;
  std::vector<std::pair<int64_t, double>> rss_;
};

// What the viewers saw in a window of time.
struct Window {
  double rendersPerSecond = NAN;  // frames rendered a second (track 1's own output)
  double longestGapMs = NAN;      // between rendered frames
  double longestSentGapMs = NAN;  // between frames of the master output, of any content
  double checkMedianMs = NAN;
  double checkWorstMs = NAN;
  double rssBeforeMb = NAN;
  double rssPeakMb = NAN;
};

// The longest gap between frames received in [fromNs, toNs) (the window's edges count), and how
// many there were.
std::pair<double, int> gaps(const std::vector<OutputWatcher::Seen>& seen, int64_t fromNs, int64_t toNs) {
  int64_t last = fromNs;
  int frames = 0;
  double gap = 0;
  for (const auto& s : seen) {
    if (s.receivedNs < fromNs || s.receivedNs >= toNs) continue;
    gap = std::max(gap, static_cast<double>(s.receivedNs - last) / 1e6);
    last = s.receivedNs;
    ++frames;
  }
  return {std::max(gap, static_cast<double>(toNs - last) / 1e6), frames};
}

Window look(Stage& stage, int64_t fromNs, int64_t toNs) {
  Window w;
  const auto [renderGap, renders] = gaps(stage.renders().seen(), fromNs, toNs);
  w.longestGapMs = renderGap;
  w.rendersPerSecond = renders / (static_cast<double>(toNs - fromNs) / 1e9);
  w.longestSentGapMs = gaps(stage.watcher().seen(), fromNs, toNs).first;
  auto trips = stage.roundTrips(fromNs, toNs);
  w.checkMedianMs = median(trips);
  w.checkWorstMs = trips.empty() ? NAN : *std::max_element(trips.begin(), trips.end());
  std::tie(w.rssBeforeMb, w.rssPeakMb) = stage.memory(fromNs, toNs);
  return w;
}

// The time (ms) from `fromNs` to the first frame received after it that shows a clip frame.
double recoveryMs(Stage& stage, int64_t fromNs, std::chrono::milliseconds guard) {
  double found = NAN;
  testing::waitUntil(
      [&] {
        for (const auto& s : stage.watcher().seen())
          if (s.sentNs >= fromNs && s.number >= 0) {
            found = static_cast<double>(s.receivedNs - fromNs) / 1e6;
            return true;
          }
        return false;
      },
      guard);
  return found;
}

std::string chainMessage(const std::string& address, const std::vector<std::string>& names, const std::string& prefix) {
  std::string text = address + " fx update_chain";
  for (size_t i = 0; i < names.size(); ++i) text += " " + names[i] + " " + prefix + std::to_string(i);
  return text;
}

void switchOn(Stage& stage, const std::string& address, size_t count, const std::string& prefix) {
  for (size_t i = 0; i < count; ++i)
    stage.say(address + " fx update_parameter " + prefix + std::to_string(i) + " state 1 0 0");
}

void sleepUntil(int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, ns - nowNs()))); }

struct Figures {
  std::vector<double> fps, gap, sentGap, checkMedian, checkWorst, rssBefore, rssPeak, recovery, statusMs, gapAfter;
  void add(const Window& w) {
    fps.push_back(w.rendersPerSecond);
    gap.push_back(w.longestGapMs);
    sentGap.push_back(w.longestSentGapMs);
    checkMedian.push_back(w.checkMedianMs);
    checkWorst.push_back(w.checkWorstMs);
    rssBefore.push_back(w.rssBeforeMb);
    rssPeak.push_back(w.rssPeakMb);
  }
};

void printRow(const char* name, const Figures& f) {
  auto m = [](const std::vector<double>& v) { return median(v); };
  auto worst = [](const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); };
  std::printf("%-22s %7.1f %9.1f %7.1f %9.1f %9.1f %8.1f %8.1f %8.0f %8.0f %10.0f %9.0f %10.1f\n", name, m(f.fps),
              m(f.gap), m(f.gap) / kPeriodMs, worst(f.gap), m(f.sentGap), m(f.checkMedian), worst(f.checkWorst),
              m(f.rssBefore), m(f.rssPeak), worst(f.recovery), m(f.statusMs), worst(f.gapAfter));
}

int run(int runs) {
  const std::filesystem::path runtime = TOLVANE_SHARING_RUNTIME_DIR;
  const std::string daemon = std::string(TOLVANE_SHARING_DAEMON_SCRIPT) + " ";
  if (std::system((daemon + "start '" + runtime.string() + "' '" + TOLVANE_SHARING_DAEMON_CONFIG + "'").c_str()) != 0) {
    std::fprintf(stderr, "no PipeWire daemon\n");
    return 1;
  }
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::fflush(stdout);
  std::system("uptime");

  testing::TempDir files;
  const auto clip = files / "clip.mp4";
  if (!testing::runFFmpeg(testing::colourFramesSource(16, 9, kRate) + " -frames:v 1800 -vf scale=640:360:flags=neighbor "
                          "-c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -g 30 '" + clip.string() + "'"))
    return 1;
  const auto shader = files / "runaway.fs";
  { std::ofstream(shader) << kRunawayShader; }

  Stage stage;
  if (!stage.open(runtime, clip)) {
    std::fprintf(stderr, "the engine did not come up\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);

  Figures rebuildRef, rebuild, floodRef, flood, longRef, longChain, runawayRef, runaway;
  std::vector<double> floodRate;
  int statuses = 0;
  for (int r = 0; r < runs; ++r) {
    std::printf("run %d of %d\n", r + 1, runs);
    std::fflush(stdout);
    // rebuild
    stage.restartClip();
    stage.say(chainMessage("/global", kEight, "a"));
    switchOn(stage, "/global", kEight.size(), "a");
    std::this_thread::sleep_for(1s);
    int64_t t0 = nowNs();
    std::this_thread::sleep_for(8s);
    rebuildRef.add(look(stage, t0, nowNs()));
    t0 = nowNs();
    for (int i = 0; i < 20; ++i) {
      const std::string prefix = (i % 2 == 0 ? "b" : "a") + std::to_string(r) + "_" + std::to_string(i) + "_";
      stage.say(chainMessage("/global", kEight, prefix));
      switchOn(stage, "/global", kEight.size(), prefix);
      std::this_thread::sleep_for(400ms);
    }
    rebuild.add(look(stage, t0, nowNs()));
    stage.say("/global fx update_chain");
    std::this_thread::sleep_for(1s);

    // flood
    stage.restartClip();
    stage.say(chainMessage("/device1", {"FxRGB", "FxLevels"}, "f"));
    switchOn(stage, "/device1", 2, "f");
    std::this_thread::sleep_for(1s);
    t0 = nowNs();
    std::this_thread::sleep_for(5s);
    floodRef.add(look(stage, t0, nowNs()));
    t0 = nowNs();
    int sent = 0;
    for (int64_t next = t0; next < t0 + 5'000'000'000; next += 1'000'000, ++sent) {
      sleepUntil(next);
      stage.say(chainMessage("/device1", sent % 2 ? std::vector<std::string>{"FxRGB", "FxLevels"}
                                                  : std::vector<std::string>{"FxLevels", "FxRGB"}, "f"));
    }
    flood.add(look(stage, t0, nowNs()));
    floodRate.push_back(sent / (static_cast<double>(nowNs() - t0) / 1e9));
    stage.say("/device1 fx update_chain");
    std::this_thread::sleep_for(1s);

    // long
    stage.restartClip();
    t0 = nowNs();
    std::this_thread::sleep_for(5s);
    longRef.add(look(stage, t0, nowNs()));
    std::vector<std::string> sixtyFour;
    for (size_t i = 0; i < 64; ++i) sixtyFour.push_back(kAllPlanes[i % kAllPlanes.size()]);
    size_t from = stage.replyCount();
    t0 = nowNs();
    stage.say(chainMessage("/global", sixtyFour, "l"));
    switchOn(stage, "/global", 64, "l");
    stage.say("/global fx update_parameter l0 blurQuality 64 0 0");
    std::this_thread::sleep_for(8s);
    Window w = look(stage, t0, nowNs());
    int64_t cleared = nowNs();
    stage.say("/global fx update_chain");
    longChain.add(w);
    longChain.recovery.push_back(recoveryMs(stage, cleared, 30s));
    statuses += stage.countReplies("/source -1 fxstatus", from);
    std::this_thread::sleep_for(2s);

    // runaway
    stage.restartClip();
    stage.say("/global fx update_chain ISF:" + percentEncodeFragment(shader.string()) + " isf");
    std::this_thread::sleep_for(2s);
    t0 = nowNs();
    std::this_thread::sleep_for(4s);
    runawayRef.add(look(stage, t0, nowNs()));
    from = stage.replyCount();
    t0 = nowNs();
    // Raised tenfold every 5 s until the bound acts: what a loop costs depends on the machine.
    auto status = decltype(stage.waitForReply("", from, 1s)){};
    for (int loops = 1000; !status && loops <= 100'000'000; loops *= 10) {
      t0 = nowNs();
      stage.say("/global fx update_parameter isf loops " + std::to_string(loops) + " 0 0");
      status = stage.waitForReply("/source -1 fxstatus isf 2", from, 5s);
    }
    if (status) {
      runaway.statusMs.push_back(static_cast<double>(status->ns - t0) / 1e6);
      std::this_thread::sleep_for(4s);
      runaway.gapAfter.push_back(look(stage, status->ns + 500'000'000, nowNs()).longestGapMs);
    }
    w = look(stage, t0, nowNs());
    cleared = nowNs();
    stage.say("/global fx update_chain");
    runaway.add(w);
    runaway.recovery.push_back(recoveryMs(stage, cleared, 30s));
    std::this_thread::sleep_for(2s);
  }

  std::printf("\n%d runs, medians; refresh period %.1f ms; output 640x360\n", runs, kPeriodMs);
  std::printf("%-22s %7s %9s %7s %9s %9s %8s %8s %8s %8s %10s %9s %10s\n", "case", "fps", "gap ms", "gap/rp",
              "worst gap", "sent gap", "check", "worst", "RSS MB", "peak MB", "back ms", "status", "gap after");
  printRow("rebuild: reference", rebuildRef);
  printRow("rebuild: 20 x 8 fx", rebuild);
  printRow("flood: reference", floodRef);
  printRow("flood: 1000/s", flood);
  printRow("long: reference", longRef);
  printRow("long: 64 fx", longChain);
  printRow("runaway: loops 1", runawayRef);
  printRow("runaway: raised", runaway);
  std::printf("fxstatus replies during the long chain: %d over %d runs\n", statuses, runs);
  std::printf("chain messages sent during the flood: %.0f a second (median)\n", median(floodRate));
  std::fflush(stdout);
  std::system("uptime");
  if (std::getenv("TOLVANE_BENCH_LOG")) std::printf("\nengine log:\n%s", stage.log().c_str());
  if (const char* dump = std::getenv("TOLVANE_BENCH_FRAMES")) {
    std::ofstream out(dump);
    for (const auto& s : stage.watcher().seen())
      out << s.receivedNs << " " << s.sentNs << " " << s.number << " " << std::hex << s.rgb << " " << s.pictureHash
          << std::dec << "\n";
  }
  std::system((daemon + "stop '" + runtime.string() + "'").c_str());
  return 0;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return tolvane::run(runs);
}
