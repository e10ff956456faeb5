#pragma once
// A router on real pipes in a private folder, its main loop on a thread of its own, 64 fake track
// receivers and a device at the other end; the fixture names what it puts at "/global".

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/hostlink/DataConnection.h"
#include "engine/hostlink/FullscreenController.h"
#include "engine/hostlink/tests/FakeDevice.h"
#include "testing/TestSupport.h"

namespace tolvane::testing {

// Records the messages routed to it and the frame-sharing name it is given (any thread).
class FakeTrack : public MessageReceiver, public SyphonNameReceiver {
 public:
  void handleMessageFromPipe(const Words& words) override {
    std::lock_guard lock(mutex_);
    messages.push_back(words);
  }
  void setSyphonStreamName(const std::string& name) override {
    std::lock_guard lock(mutex_);
    syphonName = name;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return messages.size();
  }
  std::mutex mutex_;
  std::vector<Words> messages;
  std::string syphonName;
};

class FakeOutputController : public FullscreenController {
 public:
  void handleMessageFromPipe(const Words& words) override { messages.push_back(words); }
  void requestRenderSize() override { ++renderSizeRequests; }
  std::vector<Words> messages;
  int renderSizeRequests = 0;
};

// "name" messages, each sent alone, and the reply each gets: the slot a number picks (-1 and
// numbers beyond the tracks the master) and the name without punctuation, numbered on a clash.
struct NameCase {
  std::string message;
  std::string reply;
};
inline const std::vector<NameCase> kNameCases = {
    {"name Lead -1", "/syphon Lead -1"},
    {"name Bass 0", "/syphon Bass 1"},
    {"name Keys -5", "/syphon Keys 1"},    // renames device 1
    {"name Keys 2", "/syphon Keys(1) 2"},  // device 1 bears it now
    {"name Pads 65", "/syphon Pads -1"},
    {"name Drums 300", "/syphon Drums -1"},
    {"name my-track!? 3", "/syphon my track 3"},
    {"name Two words 4", "/syphon Two words 4"},
};

class RouterRig : public ::testing::Test {
 protected:
  // The receiver at "/global", made once the router exists.
  virtual std::shared_ptr<MessageReceiver> makeGlobalReceiver(DataConnection& router) = 0;

  void SetUp() override {
    paths = PipePaths::inFolder(dir.path());
    router = std::make_unique<DataConnection>(loop, paths);
    ASSERT_TRUE(router->pipe().ok());
    router->setExitHandler([this](int code) { exitCodes.push_back(code); });
    for (int i = 1; i <= 64; ++i) {
      tracks.push_back(std::make_shared<FakeTrack>());
      router->registerReceiver("/device" + std::to_string(i), tracks.back());
    }
    router->registerReceiver("/global", makeGlobalReceiver(*router));
    loopThread = std::thread([this] { loop.run(); });
    router->pipe().receive();
    ASSERT_TRUE(waitUntil([&] { return router->pipe().isReading(); }));
    device = std::make_unique<FakeDevice>(paths);
  }
  void TearDown() override {
    loop.quit(0);
    loopThread.join();
  }
  // Sends messages and waits until the router has handled them.
  void say(std::initializer_list<std::string> messages) {
    for (const auto& m : messages) device->sendMessage(m);
    // A marker message goes through the same queue; once it is seen, all before it were handled.
    marker_++;
    device->sendMessage("/device64 marker " + std::to_string(marker_));
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(tracks[63]->mutex_);
      return !tracks[63]->messages.empty() && tracks[63]->messages.back() == Words{"/device64", "marker", std::to_string(marker_)};
    }));
  }

  LogCapture log;
  TempDir dir;
  PipePaths paths;
  MainLoop loop;
  std::unique_ptr<DataConnection> router;
  std::vector<std::shared_ptr<FakeTrack>> tracks;
  std::vector<int> exitCodes;
  std::thread loopThread;
  std::unique_ptr<FakeDevice> device;
  int marker_ = 0;
};

}  // namespace tolvane::testing
