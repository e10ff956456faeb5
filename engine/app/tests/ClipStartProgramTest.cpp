// Clips launched on the real engine program as the devices launch them: the engine started alone,
// driven over its pipes, its master output received here through the private PipeWire daemon.
// Every clip frame is one colour that stands for its number (each clip its own range of numbers),
// so the first frame that comes out after a start tells which position of the clip was shown.
// The waits are failure guards; how fast a clip is shown is the stage benchmark's business.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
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
using testing::kStartupWait;
using testing::OutputWatcher;
using testing::TempDir;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kRate = 30;
constexpr int kFramesPerClip = 72;  // each clip's numbers: 72 k … 72 k + 71
constexpr int kPreloadMs = 500;     // frame 15 of each clip
constexpr int kPreloadFrame = kPreloadMs * kRate / 1000;

struct Codec {
  const char* name;
  const char* encoder;  // ffmpeg output options
};
const Codec kCodecs[] = {
    {"h264", "-c:v libx264 -preset veryfast -crf 10 -pix_fmt yuv420p -x264-params bframes=3:keyint=12"},
    {"prores", "-c:v prores_ks -profile:v 2"},
    {"hap", "-c:v hap -format hap"},
};

// Which clip a number belongs to.
int clipOf(int number) { return number < 0 ? -1 : number / kFramesPerClip; }

class ClipStartProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr) << "the test runs with the private daemon's runtime folder";
    for (size_t k = 0; k < std::size(kCodecs); ++k) {
      clips_.push_back(testing::movieFixtures().folder() / (std::string("stage ") + kCodecs[k].name + ".mov"));
      ASSERT_TRUE(testing::runFFmpeg(
          testing::colourFramesSource(kWidth, kHeight, kRate, static_cast<int>(k) * kFramesPerClip) + " -frames:v " +
          std::to_string(kFramesPerClip) + " " + kCodecs[k].encoder + " '" + clips_.back().string() + "'"))
          << kCodecs[k].name;
    }
    viewer_ = PipeWireSharing::connect("Watcher");
    ASSERT_TRUE(viewer_);
    logFd_ = ::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    engine_ = std::make_unique<EngineProcess>(dir_, logFd_, std::vector<std::string>{}, runtime,
                                              std::vector<std::string>{"TOLVANE_TRACE_START=1"});
    ASSERT_GT(engine_->pid(), 0);
    ASSERT_TRUE(testing::waitUntil([&] { return testing::pipesExist(dir_); }, kStartupWait));
    device_ = std::make_unique<FakeDevice>(PipePaths::inFolder(dir_.path()));
    ASSERT_TRUE(waitForReply(testing::kVersionAnnouncement));
    device_->sendMessage("/global loaded");
    device_->sendMessage("/global syphon state 1");
    device_->sendMessage("name Main -1");
    watcher_ = OutputWatcher::watch(*viewer_, "Main", testing::frameNumberFromPixel, kStartupWait);
    ASSERT_TRUE(watcher_);
    device_->sendMessage("/device1 tracknr 0");
    device_->sendMessage("/device1 crossfadeassign 1");  // beside the crossfader: shown whole
    device_->sendMessage("/device1 opacity 1");
  }
  void TearDown() override {
    if (device_) device_->sendMessage("kill");
    if (engine_) {
      EXPECT_EQ(engine_->waitForExit(), 0);
    }
    watcher_.reset();
    if (logFd_ >= 0) ::close(logFd_);
    if (HasFailure()) {
      std::ifstream log(dir_ / "stderr.txt");
      std::stringstream text;
      text << log.rdbuf();
      std::cerr << "engine log:\n" << text.str();
    }
  }

  ::testing::AssertionResult waitForReply(const std::string& prefix) {
    const auto end = std::chrono::steady_clock::now() + kStartupWait;
    while (std::chrono::steady_clock::now() < end) {
      auto got = device_->readMessages(1, kStartupWait);
      if (got.empty()) break;
      if (got[0].starts_with(prefix)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no reply starting \"" << prefix << "\"";
  }

  // Loads clip k into slot reference k + 1 with its preload position.
  void load(size_t k) {
    device_->sendMessage("/device1 file " + percentEncodeFragment(clips_[k].string()) + " " +
                         std::to_string(kPreloadMs) + " 0 " + std::to_string(k + 1));
    ASSERT_TRUE(waitForReply("/source 1 loadstatus"));
  }

  struct Started {
    std::vector<int> numbers;  // of the frames received from the start on
    std::string timeline;      // those frames until the clip's first: number@sent (ms after due)
  };
  // Starts clip k 50 ms from now (a launch comes a little ahead of its time) and collects the
  // frames received from the start on until the clip had shown ten of its frames.
  Started start(size_t k) {
    const size_t from = watcher_->seenCount();
    const uint64_t due = clock::nowNs() + 50'000'000;
    device_->sendMessage("/device1 playing_slot_info " + std::to_string(k + 1) + " 0 0 4 0 0 x x " + testing::timeTagText(due));
    const bool shown = watcher_->waitUntil(
        [&](const std::vector<OutputWatcher::Seen>& seen) {
          int ofClip = 0;
          for (size_t i = from; i < seen.size(); ++i) ofClip += clipOf(seen[i].number) == static_cast<int>(k);
          return ofClip >= 10;
        },
        kStartupWait);
    EXPECT_TRUE(shown) << kCodecs[k].name << " was not shown";
    Started out;
    const auto seen = watcher_->seen();
    bool reached = false;
    for (size_t i = from; i < seen.size(); ++i) {
      out.numbers.push_back(seen[i].number);
      if (reached) continue;
      reached = clipOf(seen[i].number) == static_cast<int>(k);
      const double sentMs = static_cast<double>(seen[i].sentNs - static_cast<int64_t>(due)) / 1e6;
      char colour[16];
      std::snprintf(colour, sizeof colour, "#%06x", seen[i].rgb);
      out.timeline += std::to_string(seen[i].sequence) + ":" +
                      (seen[i].number >= 0 ? std::to_string(seen[i].number) : std::string(colour)) + "@" +
                      std::to_string(static_cast<int>(sentMs)) + " ";
    }
    return out;
  }

  // The first number of clip k among the numbers.
  static int firstOfClip(const std::vector<int>& numbers, size_t k) {
    for (int n : numbers)
      if (clipOf(n) == static_cast<int>(k)) return n;
    return -1;
  }
  // The numbers in runs ("14x3" for three frames of 14), the first few dozen.
  static std::string printed(const std::vector<int>& numbers) {
    std::string out;
    size_t runs = 0;
    for (size_t i = 0; i < numbers.size() && runs < 40; ++runs) {
      size_t j = i;
      while (j < numbers.size() && numbers[j] == numbers[i]) ++j;
      out += std::to_string(numbers[i]) + (j - i > 1 ? "x" + std::to_string(j - i) : "") + " ";
      i = j;
    }
    return out;
  }

  TempDir dir_;
  std::vector<std::filesystem::path> clips_;
  std::shared_ptr<PipeWireSharing> viewer_;
  int logFd_ = -1;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<FakeDevice> device_;
  std::unique_ptr<OutputWatcher> watcher_;
};

// The first start of the process and starts after other clips, of other codecs and of the same
// clip shown at a later position before: each shows the preload position first.
TEST_F(ClipStartProgram, EveryStartShowsThePreloadPositionFirst) {
  for (size_t k = 0; k < std::size(kCodecs); ++k) load(k);
  const size_t order[] = {0, 2, 1, 0, 2};
  for (size_t k : order) {
    const Started started = start(k);
    const int expected = static_cast<int>(k) * kFramesPerClip + kPreloadFrame;
    EXPECT_EQ(firstOfClip(started.numbers, k), expected)
        << kCodecs[k].name << ": " << printed(started.numbers) << "\nreceived: " << started.timeline;
  }
}

}  // namespace
}  // namespace tolvane
