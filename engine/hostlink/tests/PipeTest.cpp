#include "engine/hostlink/Pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "engine/hostlink/tests/FakeDevice.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::FakeDevice;
using testing::LogCapture;
using testing::TempDir;
using testing::waitUntil;

class RecordingDelegate : public PipeDelegate {
 public:
  void takeMessageFromPipe(const Words& words) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(words);
  }
  std::vector<Words> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool waitForCount(size_t n) const {
    return waitUntil([&] { return messages().size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Words> messages_;
};

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = PipePaths::inFolder(dir.path());
    pipe = std::make_unique<Pipe>(delegate, paths);
    ASSERT_TRUE(pipe->ok());
    device = std::make_unique<FakeDevice>(paths);
  }
  void startReading() {
    pipe->receive();
    ASSERT_TRUE(waitUntil([&] { return pipe->isReading(); }));
  }

  LogCapture log;
  TempDir dir;
  PipePaths paths;
  RecordingDelegate delegate;
  std::unique_ptr<Pipe> pipe;
  std::unique_ptr<FakeDevice> device;
};

TEST_F(PipeTest, FramesWordsExactlyAsWritten) {
  startReading();
  using namespace std::string_literals;
  device->send("/global checkconnection\0/device7 a  b\0 lead\0\0line\nbreak x\0"s);
  ASSERT_TRUE(delegate.waitForCount(5));
  auto got = delegate.messages();
  std::vector<Words> expected = {
      {"/global", "checkconnection"}, {"/device7", "a", "", "b"}, {"", "lead"}, {""}, {"line\nbreak", "x"}};
  EXPECT_EQ(got, expected);
}

TEST_F(PipeTest, SplitMessageIsDeliveredOnceWholeAfterItsNul) {
  startReading();
  device->send(std::string_view("/global ch", 10));
  ASSERT_TRUE(log.waitFor("pipe: error, found 10 extra characters (garbage, incomplete message)"));
  EXPECT_TRUE(delegate.messages().empty());
  device->send(std::string_view("eckconnection\0", 14));
  ASSERT_TRUE(delegate.waitForCount(1));
  EXPECT_EQ(delegate.messages()[0], (Words{"/global", "checkconnection"}));
  EXPECT_TRUE(log.contains("pipe: fixing the garbage"));
}

TEST_F(PipeTest, InvalidUtf8IsDroppedAndTheNextMessageArrives) {
  startReading();
  device->send(std::string_view("bad \xFF\xFE\0good one\0", 16));
  ASSERT_TRUE(delegate.waitForCount(1));
  pipe->handlerQueue().drain();
  EXPECT_EQ(delegate.messages(), (std::vector<Words>{{"good", "one"}}));
}

TEST_F(PipeTest, WhatWaitedBeforeTheReaderStartedIsDiscarded) {
  device->sendMessage("stale message");
  startReading();
  device->sendMessage("fresh message");
  ASSERT_TRUE(delegate.waitForCount(1));
  pipe->handlerQueue().drain();
  EXPECT_EQ(delegate.messages(), (std::vector<Words>{{"fresh", "message"}}));
}

TEST_F(PipeTest, LargeBurstLosesNothing) {
  startReading();
  std::string burst;
  const int count = 4000;  // about 120 KB: several full reads, messages cut at read borders
  for (int i = 0; i < count; ++i) burst += "/device12 playing_slot_info " + std::to_string(i) + std::string(1, '\0');
  device->send(burst);
  ASSERT_TRUE(delegate.waitForCount(count));
  auto got = delegate.messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(got[static_cast<size_t>(i)][2], std::to_string(i));
}

TEST(PipeFraming, AMessageLongerThanTheBufferIsDroppedAndTheStreamResynchronises) {
  LogCapture log;
  TempDir dir;
  RecordingDelegate delegate;
  Pipe pipe(delegate, PipePaths::inFolder(dir.path()));
  std::string huge(Pipe::MAX_BUF * 3, 'x');
  pipe.processBytes("first\0", 6);
  for (size_t at = 0; at < huge.size(); at += 1000) pipe.processBytes(huge.data() + at, std::min<size_t>(1000, huge.size() - at));
  pipe.processBytes("\0after\0", 7);
  pipe.handlerQueue().drain();
  EXPECT_EQ(delegate.messages(), (std::vector<Words>{{"first"}, {"after"}}));
  EXPECT_TRUE(log.contains("pipe: message longer than 65336 bytes dropped"));
}

TEST(PipeFraming, AMessageOfExactlyTheBufferSizeStillArrives) {
  LogCapture log;
  TempDir dir;
  RecordingDelegate delegate;
  Pipe pipe(delegate, PipePaths::inFolder(dir.path()));
  std::string big(Pipe::MAX_BUF - 1, 'y');
  big.push_back('\0');
  pipe.processBytes(big.data(), big.size() / 2);
  pipe.processBytes(big.data() + big.size() / 2, big.size() - big.size() / 2);
  pipe.handlerQueue().drain();
  ASSERT_EQ(delegate.messages().size(), 1u);
  EXPECT_EQ(delegate.messages()[0][0].size(), Pipe::MAX_BUF - 1);
}

TEST_F(PipeTest, RepliesArriveWholeInCallOrder) {
  std::string unicode = "/source 3 name Caf\xC3\xA9 \xE2\x82\xAC";
  pipe->send(unicode);
  for (int i = 0; i < 50; ++i) pipe->send("reply " + std::to_string(i));
  auto got = device->readMessages(51);
  ASSERT_EQ(got.size(), 51u);
  EXPECT_EQ(got[0], unicode);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<size_t>(i) + 1], "reply " + std::to_string(i));
}

TEST_F(PipeTest, AReplyThePipeCannotTakeWholeIsDroppedNotCut) {
  // Nobody drains the output pipe: fill it (four 1001-byte replies per 4 KiB page, 16 pages).
  std::string filler(1000, 'f');
  for (int i = 0; i < 64; ++i) pipe->send(filler);
  std::string longReply(10000, 'b');  // longer than one atomic write
  pipe->send(longReply);
  std::string shortReply(2000, 'c');  // atomic, but there is no room
  pipe->send(shortReply);
  pipe->send("small");
  pipe->sendQueue().drain();
  EXPECT_TRUE(log.contains("pipe: no room for a reply of 10001 bytes, dropped"));
  EXPECT_TRUE(log.contains("pipe: reply of 2001 bytes dropped"));
  std::string raw = device->readRaw();
  EXPECT_EQ(raw.size(), 64u * 1001u + 6u);
  EXPECT_EQ(raw.find_first_of("bc"), std::string::npos);
  EXPECT_EQ(raw.substr(raw.size() - 6), std::string("small", 6));
}

TEST(PipeSafety, ExistingPipesAreOpenedNotRecreated) {
  LogCapture log;
  TempDir dir;
  auto paths = PipePaths::inFolder(dir.path());
  ASSERT_EQ(::mkfifo(paths.in.c_str(), 0600), 0);
  struct stat before {};
  ::stat(paths.in.c_str(), &before);
  RecordingDelegate delegate;
  Pipe pipe(delegate, paths);
  EXPECT_TRUE(pipe.ok());
  struct stat after {};
  ::stat(paths.in.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  struct stat out {};
  ::stat(paths.out.c_str(), &out);
  EXPECT_TRUE(S_ISFIFO(out.st_mode));
  EXPECT_EQ(out.st_mode & 0777, 0600u);
}

TEST(PipeSafety, UnsafePipesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* logText;
  };
  const Case cases[] = {
      {"regular file", [](const std::string& p) { FILE* f = fopen(p.c_str(), "w"); fclose(f); }, "is not a FIFO"},
      {"open to others", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); ::chmod(p.c_str(), 0622); },
       "is writable by group or others"},
      {"symbolic link", [](const std::string& p) { ::symlink("/tmp", p.c_str()); }, "cannot open"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    TempDir dir;
    auto paths = PipePaths::inFolder(dir.path());
    c.make(paths.in);
    RecordingDelegate delegate;
    Pipe pipe(delegate, paths);
    EXPECT_FALSE(pipe.ok()) << c.what;
    EXPECT_TRUE(log.contains(c.logText)) << c.what;
    pipe.receive();
    EXPECT_TRUE(log.waitFor("stopped listening to pipe")) << c.what;
  }
}

TEST(PipePaths, EnvironmentMovesBothPipes) {
  setenv("TOLVANE_PIPE_DIR", "/run/me/", 1);
  auto paths = PipePaths::fromEnvironment();
  unsetenv("TOLVANE_PIPE_DIR");
  EXPECT_EQ(paths.in, "/run/me/lum");
  EXPECT_EQ(paths.out, "/run/me/lum2");
}

}  // namespace
}  // namespace tolvane
