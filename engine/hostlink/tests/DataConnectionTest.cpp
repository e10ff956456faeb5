// The router on real pipes: routing by address ("/global" to the receiver it is given), "kill",
// the name batch, and what the "/global" receiver reaches through GlobalRouter. What the "/global"
// messages do is tested with the real global settings in engine/app/tests/GlobalMessagesTest.cpp.

#include "engine/hostlink/DataConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/hostlink/tests/RouterRig.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeOutputController;
using testing::FakeTrack;
using testing::kNameCases;
using testing::RouterRig;
using testing::waitUntil;

// Stands in for the global settings at "/global": records the messages and the master's names.
class FakeGlobal : public FakeTrack {};

class RouterTest : public RouterRig {
 protected:
  std::shared_ptr<MessageReceiver> makeGlobalReceiver(DataConnection&) override { return global; }

  std::shared_ptr<FakeGlobal> global = std::make_shared<FakeGlobal>();

  // Runs work on "Handler Queue", where the "/global" receiver calls the router, and waits for it.
  void runOnHandlerQueueAndWait(std::function<void()> work) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(router->runOnHandlerQueue([&] {
      work();
      done = true;
    }));
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  }
};

TEST_F(RouterTest, KillAloneEndsTheProcessKillWithMoreWordsIsRouted) {
  say({"kill extra"});
  EXPECT_TRUE(log.contains("dataconnection: no delegate for : kill"));
  EXPECT_TRUE(exitCodes.empty());
  say({"kill"});
  EXPECT_EQ(exitCodes, std::vector<int>{0});
  EXPECT_EQ(device->readRaw(), "");  // no reply to kill
}

TEST_F(RouterTest, UnknownAddressesAndShortMessagesAreLoggedAndDropped) {
  say({"/nobody here", "lonely", ""});
  EXPECT_TRUE(log.contains("dataconnection: no delegate for : /nobody"));
  EXPECT_TRUE(log.contains("dataconnection: ingored this too short message: lonely"));
  EXPECT_EQ(log.count("dataconnection: ingored this too short message"), 2u);
}

TEST_F(RouterTest, NameMessagesPickTheirSlotAndLoseTheirPunctuation) {
  // One message per batch, so that each lands alone. The master's name also goes to the "/global"
  // receiver (which sends its own reply in the engine).
  for (const auto& c : kNameCases) {
    say({c.message});
    auto got = device->readMessages(1, 60s);
    ASSERT_FALSE(got.empty()) << c.message;
    EXPECT_EQ(got.back(), c.reply) << c.message;
    if (c.reply.ends_with(" -1")) {
      std::lock_guard lock(global->mutex_);
      EXPECT_EQ("/syphon " + global->syphonName + " -1", c.reply) << c.message;
    }
  }
}

TEST_F(RouterTest, ABatchResolvesClashesInSlotOrderMasterLast) {
  say({"name Cam 1", "name Cam 2", "name Cam 3", "name Other 4", "name Cam -1", "name Lights 5", "name Lights 6",
       "name X 7", "name Y 8", "name Z 9"});
  auto replies = device->readMessages(10, 60s);
  EXPECT_EQ(replies, (std::vector<std::string>{"/syphon Cam(1) 1", "/syphon Cam(2) 2", "/syphon Cam(3) 3",
                                               "/syphon Other 4", "/syphon Lights(1) 5", "/syphon Lights 6",
                                               "/syphon X 7", "/syphon Y 8", "/syphon Z 9", "/syphon Cam -1"}));
  EXPECT_EQ(global->syphonName, "Cam");
  EXPECT_EQ(tracks[0]->syphonName, "Cam(1)");
  EXPECT_EQ(tracks[5]->syphonName, "Lights");
  // A slot's own current name does not count against it.
  say({"name Cam 1"});
  EXPECT_EQ(device->readMessages(1, 60s), std::vector<std::string>{"/syphon Cam(1) 1"});
}

// Messages and frames at once (ThreadSanitizer watches the copy).
// "/global" is routed like any address: whole, in order, to the receiver the router is given;
// the router itself answers none of it.
TEST_F(RouterTest, GlobalMessagesGoToTheReceiverTheRouterIsGiven) {
  say({"/global checkconnection", "/global render fade 0.5", "/global live_set beat 2"});
  {
    std::lock_guard lock(global->mutex_);
    EXPECT_EQ(global->messages, (std::vector<Words>{{"/global", "checkconnection"},
                                                    {"/global", "render", "fade", "0.5"},
                                                    {"/global", "live_set", "beat", "2"}}));
  }
  for (int i = 0; i < 63; ++i) EXPECT_EQ(tracks[static_cast<size_t>(i)]->count(), 0u) << i;
  EXPECT_EQ(device->readRaw(), "");
  EXPECT_FALSE(router->madeConnection());
}

// What the "/global" receiver asks of the router: the tracks, the output window's controller, the
// end of the announcement and the master's name slot.
TEST_F(RouterTest, TheGlobalReceiverReachesTracksControllerAndNames) {
  GlobalRouter& services = *router;
  const Words liveSet{"/global", "live_set", "tempo", "120"};
  services.sendToAllTracks(liveSet);
  for (int i = 0; i < 64; ++i) {
    std::lock_guard lock(tracks[static_cast<size_t>(i)]->mutex_);
    EXPECT_EQ(tracks[static_cast<size_t>(i)]->messages, std::vector<Words>{liveSet}) << i;
  }

  const Words fullscreen{"/global", "tOutput", "fullscreen", "1"};
  services.sendToOutputController(fullscreen);
  EXPECT_TRUE(log.contains("message for tOutput received but fullscreenController not set yet"));
  auto controller = std::make_shared<FakeOutputController>();
  router->setFullscreenController(controller);
  services.sendToOutputController(fullscreen);
  EXPECT_EQ(controller->messages, std::vector<Words>{fullscreen});
  EXPECT_FALSE(router->madeConnection());
  services.connectionMade();
  EXPECT_TRUE(router->madeConnection());
  EXPECT_EQ(controller->renderSizeRequests, 1);

  // A requested name is settled by the next batch like a "name" message.
  runOnHandlerQueueAndWait([&] { services.requestSyphonName(kMasterNameSlot, "Preview"); });
  EXPECT_EQ(device->readMessages(1, 60s), std::vector<std::string>{"/syphon Preview -1"});
  EXPECT_EQ(router->deviceTrackName(kMasterNameSlot), "Preview");
  {
    std::lock_guard lock(global->mutex_);
    EXPECT_EQ(global->syphonName, "Preview");
  }
  services.clearSyphonName(kMasterNameSlot);
  EXPECT_EQ(router->deviceTrackName(kMasterNameSlot), "");
}

}  // namespace
}  // namespace tolvane
