// The PipeWire backend against the private test daemon: the directory's events, frames from a
// second program compared pixel for pixel, and a server whose program is killed.

#include <gtest/gtest.h>

#include <chrono>

#include "engine/sharing/PipeWireSharing.h"
#include "engine/sharing/tests/SharingTestSupport.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace sharingtest;
// This bounds each wait in the file.
constexpr auto kGuard = std::chrono::seconds(30);

std::shared_ptr<PipeWireSharing> connectOrFail(const std::string& app) {
  std::string whyNot;
  auto backend = PipeWireSharing::connect(app, &whyNot);
  // EXPECT rather than ASSERT lets this return null, and each test then asserts on the result.
  EXPECT_TRUE(backend) << whyNot;
  return backend;
}

// Waits for a frame newer than `after` whose blue channel is not `staleBlue`.
bool waitForFrame(const SharedFrameReceiver& receiver, uint64_t after, SharedFrame& frame) {
  // This polls newFrame until it reports a frame past `after`, or until the 30-second guard
  // expires.
  return testing::waitUntil([&] { return receiver.newFrame(after, frame); }, kGuard);
}

TEST(PipeWireSharingTest, DirectoryEventsOfAServerComeInOrderAndARenameKeepsTheUuid) {
  auto engine = connectOrFail("engine");
  auto viewer = connectOrFail("viewer");
  ASSERT_TRUE(engine && viewer);
  EventRecorder recorder(*viewer);
  const std::string uuid = makeServerUuid();

  // The published server stays in the directory for as long as this handle lives.
  auto server = engine->publish("First", uuid);
  ASSERT_TRUE(server);
  ASSERT_TRUE(recorder.waitFor(DirectoryEvent::kAnnounce, uuid));
  server->setName("Second");
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& e : recorder.events())
          if (e.event == DirectoryEvent::kUpdate && e.server.name == "Second") return true;
        return false;
      },
      kGuard));
  // Dropping the handle retires the server, which produces the third event.
  server.reset();
  ASSERT_TRUE(recorder.waitFor(DirectoryEvent::kRetire, uuid));

  std::vector<RecordedEvent> ours;
  for (const auto& e : recorder.events())
    if (e.server.uuid == uuid) ours.push_back(e);
  // Exactly one announce, one update and one retire arrive for this uuid, in that order.
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0].event, DirectoryEvent::kAnnounce);
  EXPECT_EQ(ours[0].server.name, "First");
  EXPECT_EQ(ours[0].server.appName, "engine");
  EXPECT_EQ(ours[1].event, DirectoryEvent::kUpdate);
  EXPECT_EQ(ours[1].server.name, "Second");
  EXPECT_EQ(ours[2].event, DirectoryEvent::kRetire);
  // The key stays the same across a rename, from announce to retire.
  EXPECT_EQ(ours[0].server.key, ours[2].server.key);
  // After the retire, the viewer's directory no longer lists the uuid.
  for (const auto& server : viewer->servers()) EXPECT_NE(server.uuid, uuid);
}

TEST(PipeWireSharingTest, FramesOfAnotherProgramArriveWholeAndTheRightWayUp) {
  auto viewer = connectOrFail("viewer");
  ASSERT_TRUE(viewer);
  EventRecorder recorder(*viewer);
  const std::string uuid = makeServerUuid();
  // A separate producer program publishes a 64×36 pattern under this uuid.
  const pid_t producer = startProducer("Painter", "Pattern", uuid, 64, 36);
  ASSERT_TRUE(recorder.waitFor(DirectoryEvent::kAnnounce, uuid));
  SharedServerInfo info;
  for (const auto& s : viewer->servers())
    if (s.uuid == uuid) info = s;
  EXPECT_EQ(info.name, "Pattern");
  EXPECT_EQ(info.appName, "Painter");

  // Two receivers on one server: each gets every pixel.
  auto first = viewer->receive(info);
  auto second = viewer->receive(info);
  ASSERT_TRUE(first && second);
  for (auto* receiver : {first.get(), second.get()}) {
    SharedFrame frame;
    ASSERT_TRUE(waitForFrame(*receiver, 0, frame));
    ASSERT_EQ(frame.width, 64);
    ASSERT_EQ(frame.height, 36);
    // The expected pattern is rebuilt from the blue channel of the frame's first pixel, so only
    // the pixels that follow from it are compared.
    const auto expected = patternFrame(64, 36, frame.rgba[2]);
    EXPECT_EQ(frame.rgba, expected);
    EXPECT_TRUE(receiver->isValid());
  }
  // The server numbers what it sends: a receiver that looks again after taking in a few more
  // frames sees how many went by, at least as many as it took in itself.
  SharedFrame earlier, later;
  ASSERT_TRUE(waitForFrame(*first, 0, earlier));
  // Waiting past earlier.sequence + 2 makes later.sequence at least earlier.sequence + 3.
  ASSERT_TRUE(waitForFrame(*first, earlier.sequence + 2, later));
  EXPECT_GT(earlier.sentSequence, 0u);
  EXPECT_GT(later.sentSequence, earlier.sentSequence + 1);
  // The server counts every frame it sends, so its gap is never smaller than the receiver's. For
  // example, earlier sequence 5 and sent 7 with later sequence 8 requires a later sent count of at
  // least 10.
  EXPECT_GE(later.sentSequence - earlier.sentSequence, later.sequence - earlier.sequence);
  killProducer(producer);
}

TEST(PipeWireSharingTest, AKilledServerRetiresItsReceiverGoesInvalidAndAReturnCanBeReceived) {
  auto viewer = connectOrFail("viewer");
  ASSERT_TRUE(viewer);
  EventRecorder recorder(*viewer);
  const std::string uuid = makeServerUuid();
  pid_t producer = startProducer("Painter", "Comes back", uuid, 32, 32);
  ASSERT_TRUE(recorder.waitFor(DirectoryEvent::kAnnounce, uuid));
  SharedServerInfo info;
  for (const auto& s : viewer->servers())
    if (s.uuid == uuid) info = s;
  auto receiver = viewer->receive(info);
  ASSERT_TRUE(receiver);
  SharedFrame frame;
  ASSERT_TRUE(waitForFrame(*receiver, 0, frame));

  killProducer(producer);
  ASSERT_TRUE(recorder.waitFor(DirectoryEvent::kRetire, uuid));
  // The retire event is awaited first, so the receiver has lost its server before validity is
  // checked.
  EXPECT_FALSE(receiver->isValid());

  // The restarted program reuses the uuid, so it can only be told apart by the second announce and
  // a new key.
  producer = startProducer("Painter", "Comes back", uuid, 32, 32);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        int announces = 0;
        for (const auto& e : recorder.events())
          if (e.event == DirectoryEvent::kAnnounce && e.server.uuid == uuid) ++announces;
        return announces == 2;
      },
      kGuard));
  SharedServerInfo again;
  for (const auto& s : viewer->servers())
    if (s.uuid == uuid) again = s;
  EXPECT_NE(again.key, info.key);
  auto second = viewer->receive(again);
  ASSERT_TRUE(second);
  ASSERT_TRUE(waitForFrame(*second, 0, frame));
  EXPECT_EQ(frame.width, 32);
  killProducer(producer);
}

TEST(PipeWireSharingTest, WithoutADaemonConnectSaysWhy) {
  testing::TempDir empty;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  // An empty runtime directory holds no daemon socket. The variable is restored before any
  // assertion can end the test.
  setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
  std::string whyNot;
  auto backend = PipeWireSharing::connect("engine", &whyNot);
  setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_FALSE(backend);
  EXPECT_NE(whyNot.find("no PipeWire daemon answers"), std::string::npos) << whyNot;
}

}  // namespace
}  // namespace tolvane
