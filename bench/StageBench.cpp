// Clip starts and playback as a user meets them: the engine program started alone, driven over its
// pipes as the devices drive it, its master output received by this program through a private
// PipeWire daemon (started with tools/sharing-daemon.sh). Clips are 1280x720 at 30 fps whose
// frames are numbered by colour (made with the ffmpeg command line), preloaded 500 ms into the
// file; the display clock runs at 60 Hz (no display: SDL's offscreen driver).
//
// 1. starts: display frames (of 16.67 ms) from a start's time tag to the first frame of the clip
//    received here, per codec (H.264, ProRes 422, Hap), for starts due on arrival (the tag is the
//    time the message is sent, as the host sends "playing_slot_info" when the clip launches) and
//    100 ms ahead. Each run starts a fresh engine per codec and timing: the three clips are loaded
//    (preload position 500 ms), 3 s later that codec's clip is started (the first start of the
//    process), then ROUNDS rounds of the three codecs one after the other on the same track, 1.2 s
//    apart (each start comes after another clip). Three kinds of start per codec:
//      process first: the first start of the process;
//      codec first:   the first start of the codec in a process where another codec started
//                     first;
//      later:         every other start.
//    Per kind: the median over the runs of each run's median, the median over the runs of each
//    run's worst, and the worst of all runs, for the frame received here ("received": 1 means the
//    first frame sent after the tag's refresh) and for the refresh that showed it in the output
//    window (from the engine's start trace, TOLVANE_TRACE_START: its output time; 1 is the first
//    refresh after the tag). The first received frame is read back and sent one refresh after it
//    was shown. "preload first" counts the starts whose first received frame was the preload
//    position. The load average is printed with every run. Then the render queue's time for the
//    start preparation after each load (the engine's "start preparation" trace lines): the start
//    frame's uploads, and the off-screen first draw of a kind of picture new to the process.
// 2. playback: per codec, runs of 10 s after a start: for every frame received, the frame number
//    shown minus the frame due at the refresh that showed it (received time minus one refresh:
//    the output is read back and sent one refresh after it is shown). Printed: the share of frames
//    within +-1, and the distribution; medians over the runs.
// 3. round trip: "/global checkconnection" until "loaded", 60 requests 20 ms apart, with nothing
//    playing and with four 1080p H.264 clips playing on four tracks: median and p99 of each.
//
// Run: build/bench/bench/bench_stage [RUNS] [ROUNDS] [PLAYBACK_RUNS]   (defaults 5, 2 and 3;
// RUNS 0 skips section 1, PLAYBACK_RUNS 0 sections 2 and 3). With TOLVANE_BENCH_KEEP_LOGS=<folder>
// every engine's log is copied there. Prints `uptime` first and last: the machine's load changes
// every figure.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
constexpr auto kStartGap = 1200ms;

struct Codec {
  const char* name;
  const char* encoder;
};
const Codec kCodecs[] = {
    {"H.264", "-c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -g 30"},
    {"ProRes 422", "-c:v prores_ks -profile:v 2"},
    {"Hap", "-c:v hap -format hap"},
};
constexpr size_t kCodecCount = std::size(kCodecs);

struct Timing {
  const char* name;
  int aheadMs;
};
const Timing kTimings[] = {{"due on arrival", 0}, {"100 ms ahead", 100}};
constexpr size_t kTimingCount = std::size(kTimings);

enum Kind : size_t { kProcessFirst, kCodecFirst, kLater, kKindCount };
const char* const kKindNames[kKindCount] = {"process first", "codec first", "later"};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double worst(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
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
  explicit Stage(std::string label) : label_(std::move(label)) {}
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
    if (const char* keep = std::getenv("TOLVANE_BENCH_KEEP_LOGS"); keep && *keep) {
      std::error_code error;
      std::filesystem::copy_file(logPath_, std::filesystem::path(keep) / (label_ + ".log"),
                                 std::filesystem::copy_options::overwrite_existing, error);
    }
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
  // Starts the slot reference `aheadMs` from now (0: due as it is sent); returns the time tag.
  uint64_t start(int device, int ref, int aheadMs) {
    const uint64_t due = clock::nowNs() + static_cast<uint64_t>(aheadMs) * 1'000'000;
    say("/device" + std::to_string(device) + " playing_slot_info " + std::to_string(ref) + " 0 0 4 0 0 x x " +
        testing::timeTagText(due));
    return due;
  }
  // The "at refresh" figure (ms after the time tag) of the start traces logged since the last call.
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
    }
    tracesRead_ = index;
    return out;
  }
  // The start preparations logged since the last call: (uploads ms, first draw ms or -1).
  std::vector<std::pair<double, double>> newPreparations() {
    std::ifstream log(logPath_);
    std::string line;
    std::vector<std::pair<double, double>> out;
    size_t index = 0;
    while (std::getline(log, line)) {
      if (line.find("start preparation") == std::string::npos) continue;
      if (index++ < preparationsRead_) continue;
      const size_t uploads = line.find("uploads ");
      const size_t draw = line.find("first draw ");
      out.emplace_back(uploads == std::string::npos ? NAN : std::atof(line.c_str() + uploads + 8),
                       draw == std::string::npos ? -1.0 : std::atof(line.c_str() + draw + 11));
    }
    preparationsRead_ = index;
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

 private:
  std::string label_;
  testing::TempDir dir_;
  std::filesystem::path logPath_;
  int logFd_ = -1;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<FakeDevice> device_;
  std::shared_ptr<PipeWireSharing> viewer_;
  std::unique_ptr<OutputWatcher> watcher_;
  size_t tracesRead_ = 0;
  size_t preparationsRead_ = 0;
};

// One start as measured: display frames from the tag to the first frame of the clip received and
// to the refresh that showed it (NAN when not seen).
struct StartResult {
  double received = NAN;
  double shown = NAN;
  bool preloadFirst = false;
};

StartResult measureStart(Stage& stage, size_t codec, int aheadMs) {
  const size_t from = stage.watcher().seenCount();
  stage.newShownFigures();
  const uint64_t due = stage.start(1, static_cast<int>(codec) + 1, aheadMs);
  std::this_thread::sleep_for(kStartGap);
  StartResult result;
  const auto seen = stage.watcher().seen();
  for (size_t i = from; i < seen.size(); ++i) {
    if (seen[i].number < 0 || seen[i].number / kClipNumbers != static_cast<int>(codec)) continue;
    result.preloadFirst = seen[i].number == static_cast<int>(codec) * kClipNumbers + kPreloadFrame;
    result.received = std::ceil(static_cast<double>(seen[i].sentNs - static_cast<int64_t>(due)) / 1e6 / kPeriodMs);
    break;
  }
  const auto shown = stage.newShownFigures();
  if (!shown.empty()) result.shown = std::ceil(shown.front() / kPeriodMs);
  return result;
}

// Per timing, codec and kind of start: the results of each run.
struct Figures {
  std::vector<std::vector<StartResult>> runs;  // [run][start]
};
using StartTable = std::array<std::array<std::array<Figures, kKindCount>, kCodecCount>, kTimingCount>;
// Per codec: the render queue's time for each load's start preparation (ms), its uploads and, for
// a kind of picture drawn there for the first time in the process, the off-screen first draw.
struct Preparations {
  std::array<std::vector<double>, kCodecCount> uploadsMs;
  std::array<std::vector<double>, kCodecCount> firstDrawMs;
  std::array<int, kCodecCount> missing{};
};

// One engine: the three clips loaded, `first` started first, then the rounds.
bool runProcess(const std::filesystem::path& runtime, const std::vector<std::filesystem::path>& clip, size_t timing,
                size_t first, int rounds, int run, StartTable& table, Preparations& preparations) {
  Stage stage(std::string("run") + std::to_string(run) + "-" + (kTimings[timing].aheadMs == 0 ? "arrival" : "ahead") +
              "-" + std::to_string(first));
  if (!stage.open(runtime)) {
    std::fprintf(stderr, "the engine did not come up\n");
    return false;
  }
  stage.say("/device1 tracknr 0");
  stage.say("/device1 crossfadeassign 1");
  stage.say("/device1 opacity 1");
  // Each load's start preparation is waited for (a failure guard) before the next load, so that
  // its figures belong to its codec.
  for (size_t k = 0; k < kCodecCount; ++k) {
    stage.load(1, static_cast<int>(k) + 1, clip[k]);
    std::vector<std::pair<double, double>> prepared;
    for (auto end = std::chrono::steady_clock::now() + 20s; prepared.empty() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
      prepared = stage.newPreparations();
    }
    if (prepared.empty()) ++preparations.missing[k];
    for (const auto& [uploads, draw] : prepared) {
      preparations.uploadsMs[k].push_back(uploads);
      if (draw >= 0.0) preparations.firstDrawMs[k].push_back(draw);
    }
  }
  std::this_thread::sleep_for(3s);
  std::array<bool, kCodecCount> started{};
  for (int n = 0; n < 1 + rounds * static_cast<int>(kCodecCount); ++n) {
    const size_t codec = (first + static_cast<size_t>(n)) % kCodecCount;
    const Kind kind = n == 0 ? kProcessFirst : started[codec] ? kLater : kCodecFirst;
    started[codec] = true;
    const StartResult result = measureStart(stage, codec, kTimings[timing].aheadMs);
    table[timing][codec][kind].runs[static_cast<size_t>(run)].push_back(result);
  }
  return true;
}

void printStarts(const StartTable& table, int runs) {
  std::printf("\n1. starts: display frames of %.2f ms from the time tag to the first frame of the clip\n", kPeriodMs);
  std::printf("   received here (\"recv\") and shown in the window (\"shown\"); per run: median, worst;\n");
  std::printf("   \"med\" and \"wst\" are the medians over the %d runs, \"all\" the worst of all runs\n", runs);
  for (size_t t = 0; t < kTimingCount; ++t) {
    std::printf("\n%s\n", kTimings[t].name);
    std::printf("%-11s %-14s %7s %8s %8s %8s %9s %9s %9s  %s\n", "codec", "start", "preload", "recv med",
                "recv wst", "recv all", "shown med", "shown wst", "shown all", "recv per run (median/worst)");
    for (size_t k = 0; k < kCodecCount; ++k) {
      for (size_t kind = 0; kind < kKindCount; ++kind) {
        const Figures& f = table[t][k][kind];
        std::vector<double> recvMedians, recvWorsts, shownMedians, shownWorsts, recvAll, shownAll;
        int starts = 0;
        int preload = 0;
        std::string perRun;
        for (const auto& run : f.runs) {
          std::vector<double> recv, shown;
          for (const StartResult& r : run) {
            ++starts;
            preload += r.preloadFirst;
            // A clip not received within the gap counts as the gap.
            const double received = std::isnan(r.received) ? std::ceil(1200.0 / kPeriodMs) : r.received;
            recv.push_back(received);
            recvAll.push_back(received);
            if (!std::isnan(r.shown)) {
              shown.push_back(r.shown);
              shownAll.push_back(r.shown);
            }
          }
          if (recv.empty()) continue;
          recvMedians.push_back(median(recv));
          recvWorsts.push_back(worst(recv));
          if (!shown.empty()) {
            shownMedians.push_back(median(shown));
            shownWorsts.push_back(worst(shown));
          }
          char cell[32];
          std::snprintf(cell, sizeof cell, "%s%.0f/%.0f", perRun.empty() ? "" : " ", median(recv), worst(recv));
          perRun += cell;
        }
        if (starts == 0) continue;
        std::printf("%-11s %-14s %3d/%-3d %8.0f %8.0f %8.0f %9.0f %9.0f %9.0f  [%s]\n", kCodecs[k].name,
                    kKindNames[kind], preload, starts, median(recvMedians), median(recvWorsts), worst(recvAll),
                    median(shownMedians), median(shownWorsts), worst(shownAll), perRun.c_str());
      }
    }
  }
}

void printPreparations(const Preparations& p) {
  std::printf("\n   start preparation on the render queue after each load (ms, all runs): the start frame's\n");
  std::printf("   uploads; the off-screen first draw of a kind of picture new to the process (%s and %s share one)\n",
              kCodecs[0].name, kCodecs[1].name);
  std::printf("%-11s %8s %8s %8s %8s %8s %8s %8s\n", "codec", "loads", "upl med", "upl wst", "draws", "draw med",
              "draw wst", "missing");
  for (size_t k = 0; k < kCodecCount; ++k)
    std::printf("%-11s %8zu %8.2f %8.2f %8zu %8.2f %8.2f %8d\n", kCodecs[k].name, p.uploadsMs[k].size(),
                median(p.uploadsMs[k]), worst(p.uploadsMs[k]), p.firstDrawMs[k].size(), median(p.firstDrawMs[k]),
                worst(p.firstDrawMs[k]), p.missing[k]);
}

int runStarts(const std::filesystem::path& runtime, const std::vector<std::filesystem::path>& clip, int runs,
              int rounds) {
  Preparations preparations;
  StartTable table;
  for (auto& timing : table)
    for (auto& codec : timing)
      for (auto& kind : codec) kind.runs.resize(static_cast<size_t>(runs));
  for (int run = 0; run < runs; ++run) {
    std::printf("run %d: load average %s\n", run + 1, loadAverage().c_str());
    std::fflush(stdout);
    for (size_t timing = 0; timing < kTimingCount; ++timing)
      for (size_t first = 0; first < kCodecCount; ++first)
        if (!runProcess(runtime, clip, timing, first, rounds, run, table, preparations)) return 1;
  }
  printStarts(table, runs);
  printPreparations(preparations);
  return 0;
}

int runPlayback(const std::filesystem::path& runtime, const std::vector<std::filesystem::path>& clip,
                const std::filesystem::path& big, int playbackRuns) {
  Stage stage("playback");
  if (!stage.open(runtime)) {
    std::fprintf(stderr, "the engine did not come up\n");
    return 1;
  }
  stage.say("/device1 tracknr 0");
  stage.say("/device1 crossfadeassign 1");
  stage.say("/device1 opacity 1");
  for (size_t k = 0; k < kCodecCount; ++k) stage.load(1, static_cast<int>(k) + 1, clip[k]);
  std::this_thread::sleep_for(3s);

  // 2. playback
  std::printf("\n2. playback over 10 s at 1280x720 (%d runs; shown minus due, in frames of the clip)\n", playbackRuns);
  std::printf("%-11s %10s %8s %8s %8s %8s %8s %8s\n", "codec", "within+-1", "<=-2", "-1", "0", "+1", ">=+2",
              "frames");
  for (size_t k = 0; k < kCodecCount; ++k) {
    std::vector<double> within, share[5], counts;
    for (int r = 0; r < playbackRuns; ++r) {
      stage.start(1, static_cast<int>((k + 1) % kCodecCount) + 1, 50);  // another clip first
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
  return 0;
}

int run(int runs, int rounds, int playbackRuns) {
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
  for (size_t k = 0; k < kCodecCount; ++k) {
    clip.push_back(clips / ("clip" + std::to_string(k) + ".mov"));
    if (!makeClip(clip.back(), kCodecs[k], static_cast<int>(k) * kClipNumbers, 1280, 720, kClipFrames)) return 1;
  }
  const auto big = clips / "big.mov";
  if (playbackRuns > 0 && !makeClip(big, kCodecs[0], 0, 1920, 1080, 900)) return 1;

  int status = 0;
  if (runs > 0) status = runStarts(runtime, clip, runs, rounds);
  if (status == 0 && playbackRuns > 0) status = runPlayback(runtime, clip, big, playbackRuns);
  std::fflush(stdout);
  std::system("uptime");
  std::system((daemon + "stop '" + runtime.string() + "'").c_str());
  return status;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const int playbackRuns = argc > 3 ? std::max(0, std::atoi(argv[3])) : 3;
  return tolvane::run(runs, rounds, playbackRuns);
}
