// Hostile ISF effects on the engine program as the devices and a viewer meet it: a shader whose
// draw never ends (a data-dependent loop of 10^9 rounds a pixel) on the master chain and on a
// track's chain, and pass sizes far beyond any picture. Throughout each case the master output,
// received by a PipeWire peer of the test's own, keeps publishing (no 1.5 s without a frame),
// "/global checkconnection" is answered, the engine's resident memory stays under 1.5 x its level
// before the case, and the output shows the right picture again once the chain is cleared. The
// figures (the longest gap, the answers' times, the memory, the time to the cleared picture) are
// printed for the record; the waits are failure guards.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/app/tests/EngineStage.h"
#include "engine/app/tests/OutputWatcher.h"
#include "engine/platform/ProcessStats.h"
#include "engine/protocol/MessageWords.h"
#include "engine/protocol/Replies.h"

namespace tolvane {
namespace {

using testing::EngineStage;
using testing::OutputWatcher;
using testing::Pixel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest the output may go without a frame, and the pace of the connection checks.
constexpr auto kLongestGap = 1500ms;
constexpr auto kCheckEvery = 250ms;
// A failure guard for one case (start-up of the trial program in a sanitizer build included).
constexpr auto kCaseGuard = std::chrono::seconds(180);

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The engine's resident memory, read from its /proc folder (through a "self" link of the test's).
uint64_t residentBytes(const testing::TempDir& dir, pid_t pid) {
  const auto root = dir / "proc-of-engine";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (!std::filesystem::exists(root / "self", ec))
    std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid), root / "self", ec);
  return readResidentBytes(root).value_or(0);
}

// What one case showed.
struct Figures {
  int64_t startNs = 0;
  int64_t endNs = 0;
  std::vector<double> answerMs;  // "/global checkconnection" to "loaded"
  size_t unanswered = 0;
  uint64_t residentBefore = 0;
  uint64_t residentMost = 0;
  std::vector<std::string> replies;  // every other reply, in order

  bool sawReply(const std::string& text) const {
    return std::find(replies.begin(), replies.end(), text) != replies.end();
  }
};

// Sends a connection check every kCheckEvery and keeps every reply, until `done` holds (or the
// guard runs out: false). Answers and memory go into the figures.
bool watchUntil(EngineStage& stage, Figures& figures, const std::function<bool(const Figures&)>& done) {
  const auto guard = Clock::now() + kCaseGuard;
  while (Clock::now() < guard) {
    const auto tick = Clock::now();
    stage.send("/global checkconnection");
    bool answered = false;
    while (!answered) {
      auto got = stage.device().readMessages(1, 5s);
      if (got.empty()) break;
      if (got[0] == reply::loaded()) {
        answered = true;
        figures.answerMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - tick).count());
      } else {
        figures.replies.push_back(got[0]);
      }
    }
    if (!answered) ++figures.unanswered;
    figures.residentMost = std::max(figures.residentMost, residentBytes(stage.dir(), stage.engine().pid()));
    if (done(figures)) return true;
    std::this_thread::sleep_until(tick + kCheckEvery);
  }
  return false;
}

// The longest time without a received frame between two moments (steady clock, ns).
int64_t longestGapNs(const OutputWatcher& watcher, int64_t fromNs, int64_t toNs) {
  int64_t last = fromNs;
  int64_t longest = 0;
  for (const auto& seen : watcher.seen()) {
    if (seen.receivedNs < fromNs || seen.receivedNs > toNs) continue;
    longest = std::max(longest, seen.receivedNs - last);
    last = seen.receivedNs;
  }
  return std::max(longest, toNs - last);
}

void print(const char* what, const Figures& f, const OutputWatcher& watcher, double clearedMs) {
  std::vector<double> answers = f.answerMs;
  std::sort(answers.begin(), answers.end());
  const double median = answers.empty() ? -1 : answers[answers.size() / 2];
  const double most = answers.empty() ? -1 : answers.back();
  std::printf("figures %s: %.1f s watched, longest gap %.0f ms, %zu checks answered (median %.1f ms, most %.1f ms), "
              "%zu unanswered, resident %.0f MB before, %.0f MB at most (x %.2f), cleared picture after %.0f ms\n",
              what, static_cast<double>(f.endNs - f.startNs) / 1e9,
              static_cast<double>(longestGapNs(watcher, f.startNs, f.endNs)) / 1e6, f.answerMs.size(), median, most,
              f.unanswered, static_cast<double>(f.residentBefore) / 1e6, static_cast<double>(f.residentMost) / 1e6,
              f.residentBefore ? static_cast<double>(f.residentMost) / static_cast<double>(f.residentBefore) : 0.0,
              clearedMs);
  std::fflush(stdout);
}

// The stage's options: the engine's memory as the cases read it is its live memory. A sanitizer
// build keeps freed memory in quarantine (256 MB by default), which fills in the engine's first
// minute whatever it does (a quarter more in 15 s of an idle engine); a small quarantine leaves
// the figures to what the engine holds (1 % in 15 s idle).
EngineStage::Options stageOptions() {
  EngineStage::Options options;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.extraEnv.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") +
                             "quarantine_size_mb=4");
  return options;
}

std::unique_ptr<OutputWatcher> watchOutput(EngineStage& stage, const std::string& name) {
  return OutputWatcher::watch(stage.viewer(), name, [](int, int, int) { return 0; }, testing::kStartupWait);
}

// The chain messages of one place: the master's ("/global") or the stage's track's.
struct Place {
  const char* name;
  bool master;
};
std::string chainMessage(const EngineStage& stage, const Place& place, const std::string& entries) {
  const std::string address = place.master ? "/global" : "/device" + std::to_string(stage.track());
  return address + " fx update_chain" + (entries.empty() ? "" : " " + entries);
}
int32_t deviceOf(const EngineStage& stage, const Place& place) { return place.master ? -1 : stage.track(); }

// Waits for a received frame (after `afterNs`) whose centre passes `want`; the time it took from
// `afterNs` in milliseconds, or -1.
double msUntilFrame(const OutputWatcher& watcher, int64_t afterNs, const std::function<bool(uint32_t rgb)>& want) {
  double took = -1;
  watcher.waitUntil(
      [&](const std::vector<OutputWatcher::Seen>& seen) {
        for (const auto& s : seen)
          if (s.receivedNs > afterNs && want(s.rgb)) {
            took = static_cast<double>(s.receivedNs - afterNs) / 1e6;
            return true;
          }
        return false;
      },
      kCaseGuard);
  return took;
}

// The code of the first verdict ("fxstatus" other than "checking") among the replies for an
// entry, whatever its cost; -1 when none came.
int verdictCode(const std::vector<std::string>& replies, int32_t device, const std::string& key) {
  using reply::FxStatus;
  for (const std::string& r : replies) {
    for (FxStatus status : {FxStatus::kOn, FxStatus::kSwitchedOffSlow, FxStatus::kRefusedStuck, FxStatus::kRefusedSlow,
                            FxStatus::kRefusedBroken}) {
      std::string head = reply::sourceFxStatus(device, key, status, 0);
      head.erase(head.rfind(' ') + 1);  // up to the cost
      if (r.starts_with(head)) return static_cast<int>(status);
    }
  }
  return -1;
}

Pixel pixelOf(uint32_t rgb) {
  return Pixel{static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF)};
}

constexpr const char* kRunaway = R"isf(/*{"INPUTS": [{"NAME": "inputImage", "TYPE": "image"},
	{"NAME": "rounds", "TYPE": "float", "DEFAULT": 1000000000.0}]}*/
void main() {
	vec4 c = IMG_THIS_PIXEL(inputImage);
	float acc = c.r;
	for (float i = 0.0; i < rounds; i += 1.0) acc = fract(sin(acc * 12.9898 + i) * 43758.5453);
	gl_FragColor = vec4(acc, 0.0, 1.0 - acc, 1.0);
}
)isf";

// The runaway on the master chain and on the track's chain at once: one trial of the file for
// both (the second request joins the first), each chain told "checking", then "refused, stuck".
// Beside it on the master chain, the same loop of 10^3 rounds a pixel, which draws a frame of the
// output in about a second on the software renderer: refused as too slow where it costs that
// much, drawn where it does not (a machine that draws it quickly enough keeps its output playing
// with it).
TEST(EngineIsfTrial, AShaderThatNeverFinishesIsRefusedWhileTheOutputPlays) {
  EngineStage stage("IsfRunaway", stageOptions());
  ASSERT_TRUE(stage.ready());
  auto watcher = watchOutput(stage, "IsfRunaway");
  ASSERT_TRUE(watcher);
  const auto shader = stage.dir().write("hostile/Runaway Loop.fs", kRunaway);
  std::string slowText = kRunaway;
  slowText.replace(slowText.find("1000000000.0"), 12, "1000.0");
  const auto slow = stage.dir().write("hostile/Slow Loop.fs", slowText);
  const Place places[] = {{"master", true}, {"track", false}};

  Figures f;
  f.residentBefore = residentBytes(stage.dir(), stage.engine().pid());
  f.startNs = nowNs();
  stage.send(chainMessage(stage, places[0], "ISF:" + percentEncodeFragment(shader.string()) + " run1 ISF:" +
                                                percentEncodeFragment(slow.string()) + " slow1"));
  stage.send(chainMessage(stage, places[1], "ISF:" + percentEncodeFragment(shader.string()) + " run1"));
  auto refused = [&](const Place& place) {
    return reply::sourceFxStatus(deviceOf(stage, place), "run1", reply::FxStatus::kRefusedStuck, 2000);
  };
  auto slowCode = [&](const Figures& now) { return verdictCode(now.replies, -1, "slow1"); };
  int64_t verdictNs = 0;
  EXPECT_TRUE(watchUntil(stage, f, [&](const Figures& now) {
    if (!verdictNs && now.sawReply(refused(places[0])) && now.sawReply(refused(places[1])) && slowCode(now) >= 0)
      verdictNs = nowNs();
    // A second past the verdicts: the refused entries draw nothing on the render queue either.
    return verdictNs && nowNs() - verdictNs > 1'000'000'000;
  })) << "no refusal; replies: " << f.replies.size();
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    EXPECT_TRUE(f.sawReply(reply::sourceFxStatus(deviceOf(stage, place), "run1", reply::FxStatus::kChecking, 0)));
  }
  const int slowVerdict = slowCode(f);
  EXPECT_TRUE(slowVerdict == static_cast<int>(reply::FxStatus::kRefusedSlow) ||
              slowVerdict == static_cast<int>(reply::FxStatus::kOn))
      << slowVerdict;
  std::printf("figures runaway: the 10^3 loop's verdict %d\n", slowVerdict);
  // The clip shows unchanged all along (unless the slow loop was drawn: it changes the colours).
  if (slowVerdict != static_cast<int>(reply::FxStatus::kOn)) {
    for (const auto& seen : watcher->seen()) {
      if (seen.receivedNs > f.startNs) {
        EXPECT_TRUE(testing::near(pixelOf(seen.rgb), stage.shown())) << seen.rgb;
      }
    }
  }

  const int64_t clearNs = nowNs();
  for (const Place& place : places) stage.send(chainMessage(stage, place, ""));
  const double clearedMs =
      msUntilFrame(*watcher, clearNs, [&](uint32_t rgb) { return testing::near(pixelOf(rgb), stage.shown()); });
  f.endNs = nowNs();
  print("runaway", f, *watcher, clearedMs);

  EXPECT_LT(longestGapNs(*watcher, f.startNs, f.endNs), std::chrono::nanoseconds(kLongestGap).count());
  EXPECT_EQ(f.unanswered, 0u);
  EXPECT_LT(static_cast<double>(f.residentMost), 1.5 * static_cast<double>(f.residentBefore));
  EXPECT_GE(clearedMs, 0.0);
  EXPECT_LT(clearedMs, 1000.0);
  stage.quit();
}

// Pass sizes beyond any picture: an overflowing factor, a million times the output, 1e308 (one of
// them a float target). The effect passes its trial (drawn small there), then draws within 4 x
// the picture's memory: red from its targets over the clip's green and blue.
TEST(EngineIsfTrial, HugePassSizesKeepTheOutputPlayingWithinItsMemory) {
  EngineStage stage("IsfHugeSizes", stageOptions());
  ASSERT_TRUE(stage.ready());
  auto watcher = watchOutput(stage, "IsfHugeSizes");
  ASSERT_TRUE(watcher);
  const auto shader = stage.dir().write("hostile/Huge.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}],
	"PASSES": [
		{"TARGET": "a", "WIDTH": "$WIDTH*99999999999999999999", "HEIGHT": "$HEIGHT*99999999999999999999"},
		{"TARGET": "b", "FLOAT": true, "PERSISTENT": true, "WIDTH": "$WIDTH*1000000", "HEIGHT": "$HEIGHT*1000000"},
		{"TARGET": "c", "WIDTH": "1e308", "HEIGHT": "1e308"},
		{"WIDTH": "$WIDTH*1000000", "HEIGHT": "$HEIGHT*1000000"}
	]
}*/
void main() {
	if (PASSINDEX == 0) gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0);
	else if (PASSINDEX == 1) gl_FragColor = IMG_THIS_NORM_PIXEL(a);
	else if (PASSINDEX == 2) gl_FragColor = IMG_THIS_NORM_PIXEL(b);
	else gl_FragColor = vec4(IMG_THIS_NORM_PIXEL(c).r, IMG_THIS_NORM_PIXEL(inputImage).gb, 1.0);
}
)isf");
  const Pixel shown = stage.shown();
  auto red = [shown](uint32_t rgb) {
    const Pixel p = pixelOf(rgb);
    return p.r > 240 && std::abs(p.g - shown.g) <= 12 && std::abs(p.b - shown.b) <= 12;
  };

  Figures f;
  f.residentBefore = residentBytes(stage.dir(), stage.engine().pid());
  f.startNs = nowNs();
  stage.send(chainMessage(stage, Place{"master", true}, "ISF:" + percentEncodeFragment(shader.string()) + " huge"));
  int64_t redNs = 0;
  EXPECT_TRUE(watchUntil(stage, f, [&](const Figures&) {
    if (!redNs && watcher->waitUntil([&](const auto& seen) { return !seen.empty() && red(seen.back().rgb); }, 0ms))
      redNs = nowNs();
    // Three seconds of the effect drawn.
    return redNs && nowNs() - redNs > 3'000'000'000;
  })) << "the effect was never shown";
  EXPECT_EQ(verdictCode(f.replies, -1, "huge"), static_cast<int>(reply::FxStatus::kOn));

  const int64_t clearNs = nowNs();
  stage.send(chainMessage(stage, Place{"master", true}, ""));
  const double clearedMs =
      msUntilFrame(*watcher, clearNs, [&](uint32_t rgb) { return testing::near(pixelOf(rgb), stage.shown()); });
  f.endNs = nowNs();
  print("huge sizes", f, *watcher, clearedMs);

  EXPECT_LT(longestGapNs(*watcher, f.startNs, f.endNs), std::chrono::nanoseconds(kLongestGap).count());
  EXPECT_EQ(f.unanswered, 0u);
  EXPECT_LT(static_cast<double>(f.residentMost), 1.5 * static_cast<double>(f.residentBefore));
  EXPECT_GE(clearedMs, 0.0);
  EXPECT_LT(clearedMs, 1000.0);
  stage.quit();
}

}  // namespace
}  // namespace tolvane
