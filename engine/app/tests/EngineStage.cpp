/*
 * Pixel probes for received frames, plus EngineStage, which brings the engine up step by step in
 * setUp. It makes a clip with ffmpeg if none is given, connects the viewer, starts the engine with
 * stderr going to a log file, and reaches it through a fake device on its pipes. It then sets up
 * the track, waits for the published server and opens a receiver. Each failing step stores its
 * reason in ready_ and returns, leaving the later members null. frameWhere keeps the newest frame
 * in frame_, which frame() and shown_ read.
 */
#include "engine/app/tests/EngineStage.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/protocol/MessageWords.h"
#include "engine/sources/tests/MovieFixtures.h"

namespace tolvane::testing {

Pixel pixelAt(const SharedFrame& frame, int x, int y) {
  // An empty or zero-sized frame gives (-1, -1, -1), a value no real channel takes, so describe
  // shows there was no picture.
  if (frame.width <= 0 || frame.height <= 0 || frame.rgba.empty()) return Pixel{-1, -1, -1};
  x = std::clamp(x, 0, frame.width - 1);
  y = std::clamp(y, 0, frame.height - 1);
  // RGBA rows run top row first at 4 bytes a pixel: in a 64-wide frame, (10, 2) starts at byte
  // (2·64 + 10)·4 = 552.
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(frame.width) + static_cast<size_t>(x)) * 4;
  return Pixel{frame.rgba[at], frame.rgba[at + 1], frame.rgba[at + 2]};
}

Pixel pixelAtFraction(const SharedFrame& frame, double fx, double fy) {
  // Truncation comes before the clamp: fx = 1.0 on a width of 64 gives x = 64, which pixelAt
  // clamps to 63.
  return pixelAt(frame, static_cast<int>(fx * frame.width), static_cast<int>(fy * frame.height));
}

Pixel centre(const SharedFrame& frame) { return pixelAt(frame, frame.width / 2, frame.height / 2); }

bool near(Pixel a, Pixel b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string describe(Pixel p) {
  return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}

std::string tagNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds on the monotonic clock, handed whole to timeTagText.
  const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
  return timeTagText(ns);
}

EngineStage::EngineStage(std::string serverName, Options options)
    : serverName_(std::move(serverName)), options_(std::move(options)) {
  setUp();
}

EngineStage::~EngineStage() {
  // Only an engine that exists and was not already quit gets "kill" and a wait. A setUp that
  // failed before the device existed skips the message and only waits.
  if (engine_ && !quit_) {
    if (device_) device_->sendMessage("kill");
    engine_->waitForExit(kExitWait);
  }
  receiver_.reset();
  if (logFd_ >= 0) ::close(logFd_);
  // The log is printed only when the running test has already failed.
  if (::testing::Test::HasFailure()) std::cerr << "engine log:\n" << log();
}

std::string EngineStage::log() const {
  std::ifstream file(dir_ / "stderr.txt");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void EngineStage::setUp() {
  std::filesystem::path clip = options_.clip;
  if (clip.empty()) {
    clip = dir_ / "grey.mp4";
    // A 4-second 64 × 36 grey clip at 25 fps in the temporary folder; the path is quoted for the
    // shell.
    if (!runFFmpeg("-f lavfi -i color=c=0x808080:s=64x36:r=25:d=4 -pix_fmt yuv420p -c:v libx264 '" + clip.string() +
                   "'")) {
      ready_ = ::testing::AssertionFailure() << "ffmpeg could not make the clip";
      return;
    }
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) {
    ready_ = ::testing::AssertionFailure() << "the test runs with the private daemon's runtime folder";
    return;
  }
  std::string whyNot;
  viewer_ = PipeWireSharing::connect("Viewer", &whyNot);
  if (!viewer_) {
    ready_ = ::testing::AssertionFailure() << whyNot;
    return;
  }
  logFd_ = ::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  engine_ = std::make_unique<EngineProcess>(dir_, logFd_, std::vector<std::string>{}, runtime, options_.extraEnv);
  // A pid of zero or less means the start failed; otherwise this waits up to kStartupWait for the
  // pipes.
  if (engine_->pid() <= 0 || !waitUntil([&] { return pipesExist(dir_); }, kStartupWait)) {
    ready_ = ::testing::AssertionFailure() << "the engine made no pipes";
    return;
  }
  device_ = std::make_unique<FakeDevice>(PipePaths::inFolder(dir_.path()));
  // ready_ takes the wait's result, so a missing announcement returns with that wait's reason.
  if (!(ready_ = waitForReply(*device_, kVersionAnnouncement))) return;
  send("/global loaded");
  // Each test publishes under a name of its own: other engine tests share the daemon.
  send("name " + serverName_ + " -1");
  if (!(ready_ = waitForReply(*device_, "/syphon " + serverName_ + " -1"))) return;
  send("/global syphon state 1");
  // tracknr counts from zero: track 5 sends "tracknr 4".
  sendTrack("tracknr " + std::to_string(options_.track - 1));
  sendTrack("crossfadeassign 1");
  sendTrack("opacity 1");
  sendTrack("file " + percentEncodeFragment(clip.string()) + " 0 0 1");
  const std::string loaded = "/source " + std::to_string(options_.track) + " loadstatus";
  // Any reply starting with "/source <track> loadstatus" counts; the status value is not checked.
  if (waitForReplyStartingWith(loaded).empty()) {
    ready_ = ::testing::AssertionFailure() << "the clip was not loaded";
    return;
  }
  sendTrack("playing_slot_info 1 0 0 4 1 0 x x " + tagNow());
  SharedServerInfo server;
  const bool published = waitUntil(
      [&] {
        for (const auto& s : viewer_->servers())
          if (s.name == serverName_) {
            server = s;
            return true;
          }
        return false;
      },
      kStartupWait);
  if (!published) {
    ready_ = ::testing::AssertionFailure() << "no server " << serverName_;
    return;
  }
  receiver_ = viewer_->receive(server);
  if (!receiver_) {
    ready_ = ::testing::AssertionFailure() << "no receiver for " << serverName_;
    return;
  }
  // The clip is shown once the centre is no longer black.
  ready_ = frameWhere([](const SharedFrame& f) { const Pixel p = centre(f); return p.r + p.g + p.b > 48; },
                      "showing the clip");
  if (ready_) shown_ = centre(frame_);
}

void EngineStage::send(const std::string& message) { device_->sendMessage(message); }

void EngineStage::sendTrack(const std::string& rest) { send("/device" + std::to_string(options_.track) + " " + rest); }

std::string EngineStage::waitForReplyStartingWith(const std::string& prefix, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    // Each read waits only for the time left, so the whole loop stays within the guard; replies
    // with other prefixes are dropped.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto got = device_->readMessages(1, left);
    // No message in the remaining time ends the wait early with an empty result.
    if (got.empty()) break;
    if (got[0].starts_with(prefix)) return got[0];
  }
  return std::string();
}

::testing::AssertionResult EngineStage::frameWhere(const std::function<bool(const SharedFrame&)>& want,
                                                   const char* what) {
  if (!receiver_) return ::testing::AssertionFailure() << "no receiver";
  Pixel last{-1, -1, -1};
  const bool seen = waitUntil(
      [&] {
        // Passing frame_'s own sequence means only a newer frame counts; the latest centre is kept
        // for the failure message.
        if (!receiver_->newFrame(frame_.sequence, frame_) || frame_.rgba.empty()) return false;
        last = centre(frame_);
        return want(frame_);
      },
      kStartupWait);
  if (seen) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no frame " << what << "; the last centre was " << describe(last);
}

void EngineStage::quit() {
  // quit_ is set first so the destructor does not send a second "kill" or wait again.
  quit_ = true;
  send("kill");
  EXPECT_EQ(engine_->waitForExit(kExitWait), 0);
}

}  // namespace tolvane::testing
