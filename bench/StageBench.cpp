// Clip starts and playback as a user meets them: the engine program started alone, driven over its
// pipes as the devices drive it, its master output received by this program through a private
// PipeWire daemon (started with tools/sharing-daemon.sh). Clips are 1280x720 at 30 fps whose
// frames are numbered by colour (made with the ffmpeg command line), preloaded 500 ms into the
// file; the display clock runs at 60 Hz (no display: SDL's offscreen driver).
//
// 1. starts: rounds of H.264, ProRes 422 and Hap started one after the other on one track (each
//    start comes after another clip), 1.5 s apart, every clip loaded 3 s before the first round,
//    each start's time tag 100 ms ahead. Per codec: how often the first frame received was the
//    preload position; display frames from the time tag to the refresh that showed the clip (its
//    output time, from the engine's start trace: 1 is the first refresh after the time tag) and
//    to the frame received here (sent one refresh after it was shown); median and worst.
// 2. playback: per codec, runs of 10 s after a start: for every frame received, the frame number
//    shown minus the frame due at the refresh that showed it (received time minus one refresh:
//    the output is read back and sent one refresh after it is shown). Printed: the share of frames
//    within +-1, and the distribution; medians over the runs.
// 3. round trip: "/global checkconnection" until "loaded", 60 requests 20 ms apart, with nothing
//    playing and with four 1080p H.264 clips playing on four tracks: median and p99 of each.
//
// Run: build/bench/bench/bench_stage [rounds] [playback runs]   (defaults 10 and 3). Prints
// `uptime` first: the machine's load changes every figure.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/app/tests/EngineProcess.h"
#include "engine/app/tests/OutputWatcher.h"
#include "engine/hostlink/tests/FakeDevice.h"
#include "engine/platform/Clock.h"
#include "engine/protocol/MessageWords.h"
#include "engine/sharing/PipeWireSharing.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::EngineProcess;
using testing::FakeDevice;
using testing::OutputWatcher;

constexpr int kRate = 30;
constexpr int kClipFrames = 360;  // 12 s
constexpr int kPreloadMs = 500;
constexpr int kPreloadFrame = kPreloadMs * kRate / 1000;
constexpr int kNumbers = 216;      // distinct frame colours
constexpr int kClipNumbers = 72;   // numbers a clip's start round uses (each plays < 2.4 s there)
constexpr double kPeriodMs = 1000.0 / 60.0;

struct Codec {
  const char* name;
  const char* encoder;
};
const Codec kCodecs[] = {
    {"H.264", "-c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -g 30"},
    {"ProRes 422", "-c:v prores_ks -profile:v 2"},
    {"Hap", "-c:v hap -format hap"},
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// n modulo the colour count, as the nearest difference (-108 .. 107).
int wrapped(int n) {
  n %= kNumbers;
  if (n < 0) n += kNumbers;
  return n >= kNumbers / 2 ? n - kNumbers : n;
}

// A clip of uniform frames: a tiny colour-numbered movie scaled up (each frame stays one colour).
bool makeClip(const std::filesystem::path& path, const Codec& codec, int firstNumber, int width, int height,
              int frames) {
  std::string source = testing::colourFramesSource(16, 9, kRate, firstNumber);
  return testing::runFFmpeg(source + " -frames:v " + std::to_string(frames) + " -vf scale=" + std::to_string(width) +
                            ":" + std::to_string(height) + ":flags=neighbor " + codec.encoder + " '" +
                            path.string() + "'");
}

class Stage {
 public:
  bool open(const std::filesystem::path& runtime) {
    logPath_ = dir_ / "engine.log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    engine_ = std::make_unique<EngineProcess>(dir_, logFd_, std::vector<std::string>{}, runtime,
                                              std::vector<std::string>{"TOLVANE_TRACE_START=1"});
    if (engine_->pid() <= 0 || !testing::waitUntil([&] { return testing::pipesExist(dir_); }, 120s)) return false;
    device_ = std::make_unique<FakeDevice>(PipePaths::inFolder(dir_.path()));
    if (!waitFor(testing::kVersionAnnouncement)) return false;
    say("/global loaded");
    say("/global syphon state 1");
    say("name Main -1");
    viewer_ = PipeWireSharing::connect("Stage bench");
    if (!viewer_) return false;
    watcher_ = OutputWatcher::watch(*viewer_, "Main", testing::frameNumberFromPixel, 60s);
    return watcher_ != nullptr;
  }
  ~Stage() {
    if (device_) device_->sendMessage("kill");
    if (engine_) engine_->waitForExit();
    watcher_.reset();
    if (logFd_ >= 0) ::close(logFd_);
  }
  void say(const std::string& text) { device_->sendMessage(text); }
  bool waitFor(const std::string& prefix, std::chrono::milliseconds guard = 120s) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
      auto got = device_->readMessages(1, guard);
      if (got.empty()) return false;
      if (got[0].starts_with(prefix)) return true;
    }
    return false;
  }
  void load(int device, int ref, const std::filesystem::path& clip) {
    say("/device" + std::to_string(device) + " file " + percentEncodeFragment(clip.string()) + " " +
        std::to_string(kPreloadMs) + " 0 " + std::to_string(ref));
    waitFor("/source " + std::to_string(device) + " loadstatus");
  }
  // Starts the slot reference `aheadMs` from now; returns the time tag.
  uint64_t start(int device, int ref, int aheadMs) {
    const uint64_t due = clock::nowNs() + static_cast<uint64_t>(aheadMs) * 1'000'000;
    say("/device" + std::to_string(device) + " playing_slot_info " + std::to_string(ref) + " 0 0 4 0 0 x x " +
        testing::timeTagText(due));
    return due;
  }
  // The "shown" figure (ms after the time tag) of the start traces logged since the last call.
  std::vector<double> newShownFigures() {
    std::ifstream log(logPath_);
    std::string line;
    std::vector<double> out;
    size_t index = 0;
    while (std::getline(log, line)) {
      if (line.find("start trace") == std::string::npos) continue;
      if (index++ < tracesRead_) continue;
      const size_t at = line.find(" at refresh ");
      if (at != std::string::npos) out.push_back(std::atof(line.c_str() + at + 12));
      traces_.push_back(line);
    }
    tracesRead_ = index;
    return out;
  }
  // Round trips of "/global checkconnection" (ms).
  std::vector<double> roundTrips(int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      say("/global checkconnection");
      if (!waitFor("loaded", 10s)) continue;
      out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }
  OutputWatcher& watcher() { return *watcher_; }
  const std::vector<std::string>& traces() const { return traces_; }

 private:
  testing::TempDir dir_;
  std::filesystem::path logPath_;
  int logFd_ = -1;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<FakeDevice> device_;
  std::shared_ptr<PipeWireSharing> viewer_;
  std::unique_ptr<OutputWatcher> watcher_;
  size_t tracesRead_ = 0;
  std::vector<std::string> traces_;
};

int run(int rounds, int playbackRuns) {
  const std::filesystem::path runtime = TOLVANE_SHARING_RUNTIME_DIR;
  const std::string daemon = std::string(TOLVANE_SHARING_DAEMON_SCRIPT) + " ";
  if (std::system((daemon + "start '" + runtime.string() + "' '" + TOLVANE_SHARING_DAEMON_CONFIG + "'").c_str()) != 0) {
    std::fprintf(stderr, "no PipeWire daemon\n");
    return 1;
  }
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::fflush(stdout);
  std::system("uptime");

  testing::TempDir clips;
  std::vector<std::filesystem::path> clip;
  for (size_t k = 0; k < std::size(kCodecs); ++k) {
    clip.push_back(clips / ("clip" + std::to_string(k) + ".mov"));
    if (!makeClip(clip.back(), kCodecs[k], static_cast<int>(k) * kClipNumbers, 1280, 720, kClipFrames)) return 1;
  }
  const auto big = clips / "big.mov";
  if (!makeClip(big, kCodecs[0], 0, 1920, 1080, 900)) return 1;

  Stage stage;
  if (!stage.open(runtime)) {
    std::fprintf(stderr, "the engine did not come up\n");
    return 1;
  }
  stage.say("/device1 tracknr 0");
  stage.say("/device1 crossfadeassign 1");
  stage.say("/device1 opacity 1");
  for (size_t k = 0; k < std::size(kCodecs); ++k) stage.load(1, static_cast<int>(k) + 1, clip[k]);
  std::this_thread::sleep_for(3s);

  // 1. starts
  struct StartFigures {
    int starts = 0;
    int preloadFirst = 0;
    std::vector<double> shownFrames;
    std::vector<double> receivedFrames;
  };
  std::map<size_t, StartFigures> figures;
  stage.newShownFigures();
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < std::size(kCodecs); ++k) {
      const size_t from = stage.watcher().seenCount();
      const uint64_t due = stage.start(1, static_cast<int>(k) + 1, 100);
      std::this_thread::sleep_for(1500ms);
      StartFigures& f = figures[k];
      ++f.starts;
      const auto seen = stage.watcher().seen();
      for (size_t i = from; i < seen.size(); ++i) {
        if (seen[i].number < 0 || seen[i].number / kClipNumbers != static_cast<int>(k)) continue;
        f.preloadFirst += seen[i].number == static_cast<int>(k) * kClipNumbers + kPreloadFrame;
        f.receivedFrames.push_back(
            std::ceil(static_cast<double>(seen[i].sentNs - static_cast<int64_t>(due)) / 1e6 / kPeriodMs));
        break;
      }
      for (double shownMs : stage.newShownFigures()) f.shownFrames.push_back(std::ceil(shownMs / kPeriodMs));
    }
  }
  std::printf("\nstart traces of the rounds (slot 1 %s, 2 %s, 3 %s):\n", kCodecs[0].name, kCodecs[1].name,
              kCodecs[2].name);
  for (const std::string& line : stage.traces()) std::printf("  %s\n", line.c_str());
  std::printf("\n1. starts (%d rounds; display frames of %.2f ms after the time tag)\n", rounds, kPeriodMs);
  std::printf("%-11s %14s %15s %12s %18s %14s\n", "codec", "preload first", "shown median", "shown worst",
              "received median", "received worst");
  for (size_t k = 0; k < std::size(kCodecs); ++k) {
    const StartFigures& f = figures[k];
    auto worst = [](const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); };
    std::printf("%-11s %9d / %2d %15.0f %12.0f %18.0f %14.0f\n", kCodecs[k].name, f.preloadFirst, f.starts,
                median(f.shownFrames), worst(f.shownFrames), median(f.receivedFrames), worst(f.receivedFrames));
  }

  // 2. playback
  std::printf("\n2. playback over 10 s at 1280x720 (%d runs; shown minus due, in frames of the clip)\n", playbackRuns);
  std::printf("%-11s %10s %8s %8s %8s %8s %8s %8s\n", "codec", "within+-1", "<=-2", "-1", "0", "+1", ">=+2",
              "frames");
  for (size_t k = 0; k < std::size(kCodecs); ++k) {
    std::vector<double> within, share[5], counts;
    for (int r = 0; r < playbackRuns; ++r) {
      stage.start(1, static_cast<int>((k + 1) % std::size(kCodecs)) + 1, 50);  // another clip first
      std::this_thread::sleep_for(1s);
      const size_t from = stage.watcher().seenCount();
      const uint64_t due = stage.start(1, static_cast<int>(k) + 1, 100);
      std::this_thread::sleep_for(10500ms);
      const auto seen = stage.watcher().seen();
      std::array<int, 5> bins{};
      int total = 0;
      for (size_t i = from; i < seen.size(); ++i) {
        const double shownMs = static_cast<double>(seen[i].sentNs - static_cast<int64_t>(due)) / 1e6 - kPeriodMs;
        if (shownMs < 500.0 || shownMs > 10'000.0 || seen[i].number < 0) continue;  // from 0.5 s on
        const int dueNumber = static_cast<int>(k) * kClipNumbers + kPreloadFrame +
                              static_cast<int>(std::floor(shownMs * kRate / 1000.0));
        const int offset = wrapped(seen[i].number - dueNumber);
        ++bins[static_cast<size_t>(std::clamp(offset, -2, 2) + 2)];
        ++total;
      }
      if (total == 0) continue;
      within.push_back(100.0 * (bins[1] + bins[2] + bins[3]) / total);
      for (size_t b = 0; b < 5; ++b) share[b].push_back(100.0 * bins[b] / total);
      counts.push_back(total);
    }
    std::printf("%-11s %9.1f%% %7.1f%% %7.1f%% %7.1f%% %7.1f%% %7.1f%% %8.0f\n", kCodecs[k].name, median(within),
                median(share[0]), median(share[1]), median(share[2]), median(share[3]), median(share[4]),
                median(counts));
  }
  stage.say("/device1 playing_slot_info -1 0 0 4 0 0 x x 0 0");

  // 3. round trip
  std::this_thread::sleep_for(1s);
  const auto idle = stage.roundTrips(60);
  for (int d = 2; d <= 5; ++d) {
    stage.say("/device" + std::to_string(d) + " tracknr " + std::to_string(d - 1));
    stage.say("/device" + std::to_string(d) + " crossfadeassign 1");
    stage.say("/device" + std::to_string(d) + " opacity 0.3");
    stage.load(d, 1, big);
  }
  for (int d = 2; d <= 5; ++d) stage.start(d, 1, 0);
  std::this_thread::sleep_for(2s);
  const auto busy = stage.roundTrips(60);
  std::printf("\n3. \"checkconnection\" round trip (ms, 60 requests 20 ms apart)\n");
  std::printf("%-28s %8s %8s\n", "", "median", "p99");
  std::printf("%-28s %8.2f %8.2f\n", "idle", median(idle), percentile(idle, 0.99));
  std::printf("%-28s %8.2f %8.2f\n", "4 clips of 1080p playing", median(busy), percentile(busy, 0.99));
  std::fflush(stdout);
  std::system("uptime");
  std::system((daemon + "stop '" + runtime.string() + "'").c_str());
  return 0;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  return tolvane::run(rounds, runs);
}
