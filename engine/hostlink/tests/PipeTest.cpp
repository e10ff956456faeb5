/*
 * Exercises Pipe from both ends. The fixture builds a Pipe on a temporary folder and then a
 * FakeDevice, which writes raw bytes into the input pipe and reads NUL-terminated replies from the
 * output pipe. A delegate records the word lists the pipe delivers. Reading starts only with
 * receive(), and tests wait on isReading() before sending so their bytes are not discarded as
 * stale. Framing tests call processBytes directly with no reader thread, while other tests cover
 * reply order, dropped replies, refused or shared pipe files, recreated pipes and the
 * environment-chosen folder.
 */
#include "engine/hostlink/Pipe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/hostlink/tests/FakeDevice.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::FakeDevice;
using testing::LogCapture;
using testing::TempDir;
using testing::waitUntil;

// Collects each delivered word list under a mutex, because deliveries arrive from the pipe's side
// while the test thread polls messages(); messages() hands back a copy so callers read it without
// the lock.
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
  // True once at least n messages arrived; false if waitUntil gives up first, which the tests turn
  // into an assertion failure.
  bool waitForCount(size_t n) const {
    return waitUntil([&] { return messages().size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Words> messages_;
};

// SetUp requires ok() before building the FakeDevice, because the device opens the pipe files the
// Pipe creates; a failed ASSERT ends SetUp early and leaves device null.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = PipePaths::inFolder(dir.path());
    pipe = std::make_unique<Pipe>(delegate, paths);
    ASSERT_TRUE(pipe->ok());
    device = std::make_unique<FakeDevice>(paths);
  }
  // The wait matters: bytes sent before the reader runs are discarded as stale, as
  // WhatWaitedBeforeTheReaderStartedIsDiscarded shows.
  void startReading() {
    pipe->receive();
    ASSERT_TRUE(waitUntil([&] { return pipe->isReading(); }));
  }

  LogCapture log;
  TempDir dir;
  PipePaths paths;
  // Declared before pipe so it is destroyed after it, since members are destroyed in reverse order
  // and the Pipe is built with this delegate.
  RecordingDelegate delegate;
  std::unique_ptr<Pipe> pipe;
  std::unique_ptr<FakeDevice> device;
};

// Each NUL ends a message and each single space splits a word, so two spaces give an empty word, a
// leading space gives an empty first word, a lone NUL gives {""}, and a newline stays inside a
// word.
TEST_F(PipeTest, FramesWordsExactlyAsWritten) {
  startReading();
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal turned into a string_view would stop at
  // the first NUL.
  device->send("/global checkconnection\0/device7 a  b\0 lead\0\0line\nbreak x\0"s);
  ASSERT_TRUE(delegate.waitForCount(5));
  auto got = delegate.messages();
  std::vector<Words> expected = {
      {"/global", "checkconnection"}, {"/device7", "a", "", "b"}, {"", "lead"}, {""}, {"line\nbreak", "x"}};
  EXPECT_EQ(got, expected);
}

// Bytes with no NUL yet are held back and reported, not delivered; the message goes out once,
// whole, when its NUL arrives.
TEST_F(PipeTest, SplitMessageIsDeliveredOnceWholeAfterItsNul) {
  startReading();
  // 10 bytes, "/global ch" with no terminator, which is the count the log line reports.
  device->send(std::string_view("/global ch", 10));
  ASSERT_TRUE(log.waitFor("pipe: error, found 10 extra characters (garbage, incomplete message)"));
  EXPECT_TRUE(delegate.messages().empty());
  // 14 bytes: the 13 remaining characters plus the NUL that completes "/global checkconnection".
  device->send(std::string_view("eckconnection\0", 14));
  ASSERT_TRUE(delegate.waitForCount(1));
  EXPECT_EQ(delegate.messages()[0], (Words{"/global", "checkconnection"}));
  EXPECT_TRUE(log.contains("pipe: fixing the garbage"));
}

TEST_F(PipeTest, InvalidUtf8IsDroppedAndTheNextMessageArrives) {
  startReading();
  // 16 bytes: "bad " (4), two bytes (2) and a NUL make the 7-byte message that is dropped; "good
  // one" (8) and a NUL make the 9 that arrive.
  device->send(std::string_view("bad \xFF\xFE\0good one\0", 16));
  ASSERT_TRUE(delegate.waitForCount(1));
  // Draining before comparing lets anything still queued reach the delegate, so the check also
  // shows the bad message never arrives.
  pipe->handlerQueue().drain();
  EXPECT_EQ(delegate.messages(), (std::vector<Words>{{"good", "one"}}));
}

// The stale bytes are gone when receive() returns: a message sent right after it (a device's answer
// to the announcement) is read, however late the reader thread starts.
TEST_F(PipeTest, WhatWaitedBeforeTheReaderStartedIsDiscarded) {
  device->sendMessage("stale message");
  pipe->receive();
  // Checked without waiting: receive() must already be reading when it returns.
  EXPECT_TRUE(pipe->isReading());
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
  // Word 2 is the sequence number, so this checks that none went missing and that order survived
  // messages cut at read borders.
  for (int i = 0; i < count; ++i) ASSERT_EQ(got[static_cast<size_t>(i)][2], std::to_string(i));
}

// processBytes is fed directly, with no reader thread, to control exactly where chunks break; a
// message longer than MAX_BUF is discarded up to its NUL and framing resumes right after it.
TEST(PipeFraming, AMessageLongerThanTheBufferIsDroppedAndTheStreamResynchronises) {
  LogCapture log;
  TempDir dir;
  RecordingDelegate delegate;
  Pipe pipe(delegate, PipePaths::inFolder(dir.path()));
  std::string huge(Pipe::MAX_BUF * 3, 'x');
  pipe.processBytes("first\0", 6);
  // 1000-byte chunks, the last one possibly shorter, so the oversized message builds up across
  // many calls.
  for (size_t at = 0; at < huge.size(); at += 1000) pipe.processBytes(huge.data() + at, std::min<size_t>(1000, huge.size() - at));
  // The leading NUL ends the oversized message; "after" and its NUL then arrive as a normal
  // message.
  pipe.processBytes("\0after\0", 7);
  pipe.handlerQueue().drain();
  EXPECT_EQ(delegate.messages(), (std::vector<Words>{{"first"}, {"after"}}));
  EXPECT_TRUE(log.contains("pipe: message longer than 65336 bytes dropped"));
}

// The boundary case: MAX_BUF bytes counting the NUL, that is MAX_BUF - 1 characters, is still
// accepted.
TEST(PipeFraming, AMessageOfExactlyTheBufferSizeStillArrives) {
  LogCapture log;
  TempDir dir;
  RecordingDelegate delegate;
  Pipe pipe(delegate, PipePaths::inFolder(dir.path()));
  std::string big(Pipe::MAX_BUF - 1, 'y');
  big.push_back('\0');
  // Split in the middle so the message is assembled across a call border.
  pipe.processBytes(big.data(), big.size() / 2);
  pipe.processBytes(big.data() + big.size() / 2, big.size() - big.size() / 2);
  pipe.handlerQueue().drain();
  ASSERT_EQ(delegate.messages().size(), 1u);
  EXPECT_EQ(delegate.messages()[0][0].size(), Pipe::MAX_BUF - 1);
}

// Each send adds a NUL, which readMessages splits on; 51 is the first reply plus 50 numbered ones,
// checked in call order.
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
  // 10001 bytes with its NUL: logged as no room and dropped whole, never written in part.
  pipe->send(longReply);
  std::string shortReply(2000, 'c');  // atomic, but there is no room
  // 2001 bytes with its NUL, also dropped whole.
  pipe->send(shortReply);
  // 6 bytes with its NUL, which still fit in what the filler left.
  pipe->send("small");
  // Sends go through a queue, so it is drained before the log and pipe contents are checked.
  pipe->sendQueue().drain();
  EXPECT_TRUE(log.contains("pipe: no room for a reply of 10001 bytes, dropped"));
  EXPECT_TRUE(log.contains("pipe: reply of 2001 bytes dropped"));
  std::string raw = device->readRaw();
  // 64 fillers of 1001 bytes (64064) plus the 6 of "small" make 64070.
  EXPECT_EQ(raw.size(), 64u * 1001u + 6u);
  // No 'b' or 'c' at all: neither dropped reply left any bytes behind.
  EXPECT_EQ(raw.find_first_of("bc"), std::string::npos);
  // Length 6 brings the NUL of "small" into the comparison.
  EXPECT_EQ(raw.substr(raw.size() - 6), std::string("small", 6));
}

// A FIFO already at the input path is used as it is, and the same inode before and after shows it
// was not replaced; the output pipe, absent before, is created as a FIFO with mode 0600.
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

// Any kind of unsafe file at either pipe path makes ok() false with a log line naming the reason,
// and receive() then stops instead of listening.
TEST(PipeSafety, UnsafePipesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* logText;
  };
  // The mode is set with chmod after mkfifo because mkfifo's mode is reduced by the process umask.
  auto fifoWithMode = [](mode_t mode) {
    return [mode](const std::string& p) {
      ::mkfifo(p.c_str(), 0600);
      ::chmod(p.c_str(), mode);
    };
  };
  // Group execute alone (0610) is still reported under "readable", and a symbolic link is refused
  // whatever it points to, even a private FIFO.
  const Case cases[] = {
      {"regular file", [](const std::string& p) { FILE* f = fopen(p.c_str(), "w"); fclose(f); }, "it is not a FIFO"},
      {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, "it is not a FIFO"},
      {"writable by others", fifoWithMode(0602), "it is writable by group or others (mode 0602)"},
      {"writable by group", fifoWithMode(0620), "it is writable by group or others (mode 0620)"},
      {"open to all", fifoWithMode(0666), "it is writable by group or others (mode 0666)"},
      {"readable by all", fifoWithMode(0644), "it is readable by group or others (mode 0644)"},
      {"readable by group", fifoWithMode(0640), "it is readable by group or others (mode 0640)"},
      {"readable by others", fifoWithMode(0604), "it is readable by group or others (mode 0604)"},
      {"searchable by group", fifoWithMode(0610), "it is readable by group or others (mode 0610)"},
      {"link to a folder", [](const std::string& p) { ::symlink("/tmp", p.c_str()); }, "it is a symbolic link"},
      {"link to nothing", [](const std::string& p) { ::symlink("/nonexistent/x", p.c_str()); }, "it is a symbolic link"},
      {"link to a private FIFO",
       [](const std::string& p) {
         ::mkfifo((p + ".real").c_str(), 0600);
         ::symlink((p + ".real").c_str(), p.c_str());
       },
       "it is a symbolic link"},
  };
  // Each case runs once for the input pipe and once for the output pipe, labelled after the lum
  // and lum2 files.
  for (bool inputPipe : {true, false}) {
    for (const auto& c : cases) {
      std::string what = std::string(c.what) + (inputPipe ? " (lum)" : " (lum2)");
      LogCapture log;
      TempDir dir;
      auto paths = PipePaths::inFolder(dir.path());
      const std::string& bad = inputPipe ? paths.in : paths.out;
      c.make(bad);
      RecordingDelegate delegate;
      Pipe pipe(delegate, paths);
      EXPECT_FALSE(pipe.ok()) << what;
      EXPECT_TRUE(log.contains("pipe: refusing " + bad + ": " + c.logText)) << what;
      // A refused Pipe must still answer receive() by logging that it stopped rather than hanging.
      pipe.receive();
      EXPECT_TRUE(log.waitFor("stopped listening to pipe")) << what;
    }
  }
}

// While one Pipe lives, a second one on the same folder is refused with a log line naming both
// pipes; once the first is destroyed the folder can be used again.
TEST(PipeSafety, OnePipeFolderServesOneEngine) {
  LogCapture log;
  TempDir dir;
  auto paths = PipePaths::inFolder(dir.path());
  RecordingDelegate first, second;
  auto pipe = std::make_unique<Pipe>(first, paths);
  ASSERT_TRUE(pipe->ok());
  {
    Pipe other(second, paths);
    EXPECT_FALSE(other.ok());
    EXPECT_TRUE(log.contains("pipe: another engine already uses the pipes " + paths.in + " and " + paths.out));
  }
  // Once the first is gone the folder is free again.
  pipe.reset();
  Pipe again(second, paths);
  EXPECT_TRUE(again.ok());
}

// A delegate that holds "Handler Queue" until released, then records every message.
class GatedDelegate : public PipeDelegate {
 public:
  // The first delivery sets entered_ and then blocks until open(), so later messages pile up
  // behind it; one condition variable serves both flags, and onMessage runs with the mutex still
  // held.
  void takeMessageFromPipe(const Words& words) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    messages_.push_back(words);
    if (onMessage) onMessage(words);
  }
  void waitEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<Words> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::function<void(const Words&)> onMessage;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<Words> messages_;
};

// With small queue limits and the consumer held back, the writer, the device and the replies must
// all wait for room; the test checks that nothing is lost or reordered in either direction.
TEST(PipeLoad, ABurstWithASlowConsumerLosesNoMessageAndNoReply) {
  LogCapture log;
  TempDir dir;
  auto paths = PipePaths::inFolder(dir.path());
  GatedDelegate delegate;
  PipeLimits limits;
  limits.handlerMessages = 16;  // small bounds: the burst fills both queues many times over
  limits.handlerBytes = 8 * 1024;
  limits.sendMessages = 8;
  Pipe pipe(delegate, paths, limits);
  ASSERT_TRUE(pipe.ok());
  // Word 1 is the message's number, as in {"/device9", "17", then 24 p's}, so every message gets a
  // reply naming it.
  delegate.onMessage = [&](const Words& words) { pipe.send("ack " + words[1]); };
  pipe.receive();
  ASSERT_TRUE(waitUntil([&] { return pipe.isReading(); }));
  // Made after the reader runs, so the device's first bytes are not thrown away as stale.
  FakeDevice device(paths);

  // About 250 KB: more than the kernel pipe and both queue bounds hold together, so the device
  // is held back while the consumer sleeps.
  const int count = 6000;
  std::thread writer([&] {
    for (int i = 0; i < count; ++i) device.sendMessage("/device9 " + std::to_string(i) + " " + std::string(24, 'p'));
  });
  // Waits until the first message is held, so the burst backs up behind a consumer that takes
  // nothing.
  delegate.waitEntered();
  // The device keeps reading the replies from the start.
  std::vector<std::string> replies;
  std::thread reader([&] { replies = device.readMessages(count, std::chrono::seconds(120)); });
  delegate.open();
  writer.join();
  reader.join();

  auto got = delegate.messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(count));
  ASSERT_EQ(replies.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(got[static_cast<size_t>(i)][1], std::to_string(i));
    ASSERT_EQ(replies[static_cast<size_t>(i)], "ack " + std::to_string(i));
  }
  // No log line may mention "dropped": full queues must make senders wait, not lose messages or
  // replies.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
}

TEST_F(PipeTest, ALongReplyWaitsForRoomAndArrivesWholeInItsPlace) {
  // Sixteen replies of 4000 bytes take all sixteen pages of the pipe, nobody reading.
  std::vector<std::string> expected;
  // 3990 letters plus a ten-digit number (1000000000 + i has ten digits for all sixteen) make each
  // reply 4000 bytes, or 4001 with its NUL.
  for (int i = 0; i < 16; ++i) expected.push_back(std::string(3990, static_cast<char>('a' + i)) + std::to_string(1000000000 + i));
  expected.push_back(std::string(20000, 'L'));  // needs several free pages at once
  expected.push_back("after");
  for (const auto& reply : expected) pipe->send(reply);
  // The device now reads in small pieces; the long reply goes in once there is room for all of it.
  std::string raw;
  // Only its size is used: the device reads at most 4090 bytes at a time.
  char buf[4090];
  ASSERT_TRUE(waitUntil([&] {
    std::string part = device->readRaw(sizeof buf);
    raw += part;
    // 16 × 4001 + 20001 + 6 = 84023 bytes, every reply with its NUL.
    return raw.size() >= 16 * 4001 + 20001 + 6;
  }, std::chrono::seconds(10)));
  std::vector<std::string> got;
  // Splits the raw bytes at each NUL to recover the replies in order.
  for (size_t at = 0, nul; (nul = raw.find('\0', at)) != std::string::npos; at = nul + 1) got.push_back(raw.substr(at, nul - at));
  EXPECT_EQ(got, expected);
  // Nothing was dropped: the long reply waited for room instead.
  EXPECT_FALSE(log.contains("dropped"));
}

TEST_F(PipeTest, ShortRepliesReadByTheDeviceLeaveOnlyOnePipesWorthOfBookkeeping) {
  // Each reply is counted until the device has surely read it. Short replies were counted until a
  // long one came, so a session of "loaded" answers grew the count (and its memory) without end.
  const int kReplies = 30000;
  for (int i = 0; i < kReplies; ++i) {
    pipe->send("loaded");
    // Reading every 1000 sends keeps the pipe from filling.
    if (i % 1000 == 999) device->readRaw();  // the device keeps up, the pipe never fills
  }
  device->readRaw();
  size_t capacity = 0, queued = 0;
  {
    // A second reading end lets pipeFill report the capacity and the queued bytes; the descriptor
    // closes at the end of the block.
    UniqueFd out(::open(paths.out.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(pipeFill(out, capacity, queued));
  }
  // At most one pipe's worth of 7-byte replies may still be tracked; a capacity of 65536 bytes,
  // for example, allows 65536 / 7 + 1 = 9363.
  EXPECT_LE(pipe->trackedReplyWrites(), capacity / 7 + 1);  // "loaded" and its NUL: 7 bytes
  // What is still counted is enough for a long reply: it goes out whole, in its place.
  const std::string longReply(20000, 'L');
  pipe->send(longReply);
  pipe->send("after");
  std::string raw;
  ASSERT_TRUE(waitUntil([&] {
    raw += device->readRaw();
    return raw.size() >= longReply.size() + 1 + 6;
  }));
  // Exactly the long reply and "after", each with its NUL, in call order.
  EXPECT_EQ(raw, longReply + '\0' + std::string("after", 6));
  EXPECT_FALSE(log.contains("dropped"));
}

// Removing both pipe files while the reader runs makes the Pipe create them again and log this
// once; traffic then flows both ways through the new files.
TEST_F(PipeTest, PipesRemovedWhileRunningAreCreatedAgain) {
  startReading();
  ASSERT_EQ(::unlink(paths.in.c_str()), 0);
  ASSERT_EQ(::unlink(paths.out.c_str()), 0);
  ASSERT_TRUE(log.waitFor("pipe: lum and lum2 removed while running, created again in " + dir.path().string()));
  EXPECT_EQ(log.count("removed while running"), 1u);
  for (const auto& p : {paths.in, paths.out}) {
    struct stat st {};
    // lstat, so a link placed at the path would not pass as a FIFO.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A new FakeDevice is needed because the old one's descriptors belong to the removed files.
  FakeDevice fresh(paths);
  fresh.sendMessage("/device3 after removal");
  ASSERT_TRUE(delegate.waitForCount(1));
  EXPECT_EQ(delegate.messages().back(), (Words{"/device3", "after", "removal"}));
  pipe->send("reply after removal");
  EXPECT_EQ(fresh.readMessages(1), std::vector<std::string>{"reply after removal"});
}

// The folder from TOLVANE_PIPE_DIR holds both pipes, and its trailing slash does not double in the
// paths.
TEST(PipePaths, EnvironmentMovesBothPipes) {
  setenv("TOLVANE_PIPE_DIR", "/run/me/", 1);
  auto paths = PipePaths::fromEnvironment();
  // Unset right away so later tests do not see it.
  unsetenv("TOLVANE_PIPE_DIR");
  EXPECT_EQ(paths.in, "/run/me/lum");
  EXPECT_EQ(paths.out, "/run/me/lum2");
}

}  // namespace
}  // namespace tolvane
