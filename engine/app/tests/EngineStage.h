#pragma once
// The engine program as a performer and a viewer meet it: started alone on pipes in a private
// folder and on the test's private PipeWire daemon, one clip playing on one track (beside the
// crossfader, opaque), the master output published under a name of the test's own and received
// by a peer in this process. The engine's log goes to a file and is printed when the test failed.
//
// Pictures: a received frame is the picture as the output window shows it, its top row first;
// pixelAt(frame, x, y) counts x from the left and y from the top, as a viewer sees them.
//
// The waits are failure guards (kStartupWait): a sanitizer build on a machine loaded with other
// test programs takes seconds for what takes milliseconds alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/app/tests/EngineProcess.h"
#include "engine/hostlink/tests/FakeDevice.h"
#include "engine/sharing/PipeWireSharing.h"
#include "testing/TestSupport.h"

namespace tolvane::testing {

struct Pixel {
  int r = 0, g = 0, b = 0;
};

// The pixel at (x, y) of a received frame: x from the left, y from the top.
Pixel pixelAt(const SharedFrame& frame, int x, int y);
// The pixel at (fx · width, fy · height), fx and fy from 0 to 1 (clamped to the picture).
Pixel pixelAtFraction(const SharedFrame& frame, double fx, double fy);
Pixel centre(const SharedFrame& frame);
// Each channel within `tolerance` of the other's.
bool near(Pixel a, Pixel b, int tolerance = 12);
std::string describe(Pixel p);

// The monotonic clock's now as a time tag's two words ("low high").
std::string tagNow();

class EngineStage {
 public:
  struct Options {
    std::filesystem::path clip;          // played in a loop; empty: a 64 x 36 grey H.264 clip
    int track = 5;                       // the track device that plays it
    std::vector<std::string> extraEnv;   // for the engine, "NAME=value"
  };

  // serverName: the master output's name; each test its own (other engine tests share the daemon).
  explicit EngineStage(std::string serverName) : EngineStage(std::move(serverName), Options()) {}
  EngineStage(std::string serverName, Options options);
  ~EngineStage();
  EngineStage(const EngineStage&) = delete;
  EngineStage& operator=(const EngineStage&) = delete;

  // Whether the stage came up (the clip shown on the output); the reason when not.
  const ::testing::AssertionResult& ready() const { return ready_; }

  // Sends one message to the engine's input pipe (the NUL is added).
  void send(const std::string& message);
  // "/device<track> " + rest.
  void sendTrack(const std::string& rest);
  // Reads replies until one starts with `prefix` (within the guard); the reply itself, or empty.
  std::string waitForReplyStartingWith(const std::string& prefix,
                                       std::chrono::milliseconds guard = std::chrono::milliseconds(kStartupWait));
  // Waits for a received frame newer than the last one taken whose picture passes `want`
  // (a failure guard). `frame()` is then that frame.
  ::testing::AssertionResult frameWhere(const std::function<bool(const SharedFrame&)>& want, const char* what);
  const SharedFrame& frame() const { return frame_; }
  // The centre pixel of the clip as the output showed it once the stage was up.
  Pixel shown() const { return shown_; }
  // The receiver of the master output (frames in, newest kept).
  SharedFrameReceiver& receiver() { return *receiver_; }
  PipeWireSharing& viewer() { return *viewer_; }
  FakeDevice& device() { return *device_; }
  EngineProcess& engine() { return *engine_; }
  const TempDir& dir() const { return dir_; }
  int track() const { return options_.track; }
  // The engine's log so far.
  std::string log() const;

  // "kill", then the engine must leave with status 0.
  void quit();

 private:
  void setUp();

  std::string serverName_;
  Options options_;
  TempDir dir_;
  int logFd_ = -1;
  ::testing::AssertionResult ready_ = ::testing::AssertionSuccess();
  std::shared_ptr<PipeWireSharing> viewer_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<FakeDevice> device_;
  std::unique_ptr<SharedFrameReceiver> receiver_;
  SharedFrame frame_;
  Pixel shown_{};
  bool quit_ = false;
};

}  // namespace tolvane::testing
