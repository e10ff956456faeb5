// Clips launched on the real engine program as the devices launch them: the engine started alone,
// driven over its pipes, its master output received here through the private PipeWire daemon.
// Every clip frame is one colour that stands for its number (each clip its own range of numbers),
// so the first frame that comes out after a start tells which position of the clip was shown.
// The waits are failure guards; how fast a clip is shown is the stage benchmark's business.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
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

// A still picture that stands for no number and is not black: what the track shows before starts.
constexpr uint32_t kWhite = 0xffffff;
bool isWhite(const OutputWatcher::Seen& seen) { return seen.number < 0 && seen.rgb == kWhite; }
// Black (the track showing nothing): every channel near 0.
bool isBlack(const OutputWatcher::Seen& seen) {
  return ((seen.rgb >> 16) & 0xff) < 24 && ((seen.rgb >> 8) & 0xff) < 24 && (seen.rgb & 0xff) < 24;
}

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
    // Each test's engine publishes under a name of its own: the tests share the daemon.
    const std::string name = std::string("ClipStarts") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    device_->sendMessage("name " + name + " -1");
    watcher_ = OutputWatcher::watch(*viewer_, name, testing::frameNumberFromPixel, kStartupWait);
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

  // Loads a white still picture into slot reference `ref`.
  void loadWhite(int ref) {
    const auto white = dir_ / "white.png";
    ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i color=c=white:s=" + std::to_string(kWidth) + "x" +
                                   std::to_string(kHeight) + " -frames:v 1 '" + white.string() + "'"));
    device_->sendMessage("/device1 file " + percentEncodeFragment(white.string()) + " 0 0 " + std::to_string(ref));
    ASSERT_TRUE(waitForReply("/source 1 loadstatus"));
  }

  struct Started {
    std::vector<OutputWatcher::Seen> frames;  // received from the start on, after the last one before
    int64_t dueNs = 0;                        // the start's time tag
    std::string timeline;  // those frames until the clip's first: sent sequence:number@sent (ms after due)
  };

  // Starts slot reference `ref` with a time tag due as the message is sent (the host sends a
  // launch as it happens) and returns the frames received from then on, once `enough` holds for
  // them (a failure guard), after the last frame received before (where there is one).
  Started startDueOnArrival(int ref, const std::function<bool(const std::vector<OutputWatcher::Seen>&)>& enough) {
    const size_t from = watcher_->seenCount();
    const uint64_t due = clock::nowNs();
    device_->sendMessage("/device1 playing_slot_info " + std::to_string(ref) + " 0 0 4 0 0 x x " + testing::timeTagText(due));
    EXPECT_TRUE(watcher_->waitUntil(
        [&](const std::vector<OutputWatcher::Seen>& seen) {
          return enough(std::vector<OutputWatcher::Seen>(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end()));
        },
        kStartupWait))
        << "slot reference " << ref << " was not shown";
    const auto seen = watcher_->seen();
    Started out;
    out.frames.assign(seen.begin() + static_cast<std::ptrdiff_t>(from > 0 ? from - 1 : 0), seen.end());
    out.dueNs = static_cast<int64_t>(due);
    return out;
  }
  // How many frames the engine sent between two frames seen here.
  static uint64_t missedBetween(const OutputWatcher::Seen& a, const OutputWatcher::Seen& b) {
    const bool told = a.sentSequence > 0 && b.sentSequence > 0;
    const uint64_t from = told ? a.sentSequence : a.sequence;
    const uint64_t to = told ? b.sentSequence : b.sequence;
    return to > from + 1 ? to - from - 1 : 0;
  }
  // The frames as "number" or "#rrggbb", in runs ("14x3" for three frames of 14); "(-n)" where
  // n frames the engine sent were not seen here.
  static std::string printed(const std::vector<OutputWatcher::Seen>& frames) {
    std::vector<std::string> names;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      char colour[16];
      std::snprintf(colour, sizeof colour, "#%06x", f.rgb);
      std::string name = f.number >= 0 ? std::to_string(f.number) : std::string(colour);
      if (i > 0 && missedBetween(frames[i - 1], f) > 0)
        name = "(-" + std::to_string(missedBetween(frames[i - 1], f)) + ") " + name;
      names.push_back(name);
    }
    std::string out;
    for (size_t i = 0; i < names.size();) {
      size_t j = i;
      while (j < names.size() && names[j] == names[i]) ++j;
      out += names[i] + (j - i > 1 ? "x" + std::to_string(j - i) : "") + " ";
      i = j;
    }
    return out;
  }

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
    out.dueNs = static_cast<int64_t>(due);
    const auto seen = watcher_->seen();
    bool reached = false;
    for (size_t i = from > 0 ? from - 1 : 0; i < seen.size(); ++i) {
      out.frames.push_back(seen[i]);
      if (reached) continue;
      reached = clipOf(seen[i].number) == static_cast<int>(k);
      const double sentMs = static_cast<double>(seen[i].sentNs - static_cast<int64_t>(due)) / 1e6;
      char colour[16];
      std::snprintf(colour, sizeof colour, "#%06x", seen[i].rgb);
      out.timeline += std::to_string(seen[i].sentSequence) + ":" +
                      (seen[i].number >= 0 ? std::to_string(seen[i].number) : std::string(colour)) + "@" +
                      std::to_string(static_cast<int>(sentMs)) + " ";
    }
    return out;
  }

  // Whether the first frame of clip k among the frames received from its start on (after the
  // last one received before) is its start frame. On a loaded machine this process may miss frames
  // the engine sent (a gap in the sent sequence numbers), and the engine may skip refreshes: when
  // the start frame may be among those missed just before the first one seen, the first seen is
  // checked to be no earlier than the start frame and no later than where the clip stood when it
  // was sent.
  static ::testing::AssertionResult startsWithItsStartFrame(const Started& started, size_t k) {
    const auto& frames = started.frames;
    const auto first = std::find_if(frames.begin(), frames.end(),
                                    [k](const auto& f) { return clipOf(f.number) == static_cast<int>(k); });
    if (first == frames.end()) return ::testing::AssertionFailure() << "no frame of the clip";
    const int startFrame = static_cast<int>(k) * kFramesPerClip + kPreloadFrame;
    const uint64_t missed = first != frames.begin() ? missedBetween(*std::prev(first), *first) : 0;
    if (missed == 0 && first->number == startFrame) return ::testing::AssertionSuccess();
    const int64_t playedNs = std::max<int64_t>(0, first->sentNs - started.dueNs);
    const int latest = startFrame + static_cast<int>(playedNs * kRate / 1'000'000'000) + 1;
    if (missed > 0 && first->number >= startFrame && first->number <= latest) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the first frame of the clip is " << first->number << ", its start frame "
                                         << startFrame << " (" << missed << " frames not seen just before; sent "
                                         << playedNs / 1'000'000 << " ms after the start)";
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
    EXPECT_TRUE(startsWithItsStartFrame(started, k))
        << kCodecs[k].name << ": " << printed(started.frames) << "\nreceived: " << started.timeline;
  }
}

// Starts due on arrival of preloaded clips, each the first start of its codec in the process, the
// first the first clip start of the process, each after a picture that is not black (a still
// picture, then the clip started before): the frames received from the start on are that picture
// until the clip's start frame, then the clip's frames, and never a black frame.
TEST_F(ClipStartProgram, StartsDueOnArrivalGoStraightFromThePictureBeforeToTheStartFrame) {
  for (size_t k = 0; k < std::size(kCodecs); ++k) load(k);
  const int whiteRef = static_cast<int>(std::size(kCodecs)) + 1;
  loadWhite(whiteRef);
  startDueOnArrival(whiteRef, [](const auto& frames) { return std::any_of(frames.begin(), frames.end(), isWhite); });

  int before = -1;  // the clip shown before the start; -1: the white picture
  for (size_t k = 0; k < std::size(kCodecs); ++k) {
    const Started started = startDueOnArrival(static_cast<int>(k) + 1, [k](const auto& frames) {
      return std::count_if(frames.begin(), frames.end(), [k](const auto& f) { return clipOf(f.number) == static_cast<int>(k); }) >= 10;
    });
    const auto& frames = started.frames;
    const auto first = std::find_if(frames.begin(), frames.end(),
                                    [k](const auto& f) { return clipOf(f.number) == static_cast<int>(k); });
    ASSERT_NE(first, frames.end()) << kCodecs[k].name << ": " << printed(frames);
    EXPECT_TRUE(startsWithItsStartFrame(started, k)) << kCodecs[k].name << ": " << printed(frames);
    for (auto f = frames.begin(); f != first; ++f) {
      const bool pictureBefore = before < 0 ? isWhite(*f) : clipOf(f->number) == before;
      EXPECT_TRUE(pictureBefore) << kCodecs[k].name << ": frame " << (f - frames.begin())
                                 << " before the start frame is neither the picture before nor the clip: "
                                 << printed(frames);
    }
    for (auto f = first; f != frames.end(); ++f) {
      EXPECT_FALSE(isBlack(*f)) << kCodecs[k].name << ": a black frame after the start frame: " << printed(frames);
      EXPECT_EQ(clipOf(f->number), static_cast<int>(k)) << kCodecs[k].name << ": " << printed(frames);
    }
    before = static_cast<int>(k);
  }
}

}  // namespace
}  // namespace tolvane
