// Starts the real engine program on pipes in a private folder and talks to it as the devices do.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/app/tests/EngineProcess.h"
#include "engine/hostlink/tests/FakeDevice.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "engine/sources/tests/SourceTestFiles.h"
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/LocalHttpServer.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::EngineProcess;
using testing::FakeDevice;
using testing::kExitWait;
using testing::kStartupWait;
using testing::pipesExist;
using testing::TempDir;
using testing::waitForReply;
using testing::waitUntil;

// Everything written to the pipe until its writers closed it.
std::string readToEndAndClose(int fd) {
  std::string said;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return said;
}


// Reads from fd into `said` until it holds `text` (true) or nothing more comes for `quiet`.
bool readUntil(int fd, std::string& said, const std::string& text, std::chrono::milliseconds quiet) {
  char buf[4096];
  while (said.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    said.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(EngineProgram, AnnouncesAnswersAndExitsOnKill) {
  TempDir dir;
  EngineProcess engine(dir);
  ASSERT_GT(engine.pid(), 0);
  ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  EXPECT_EQ(device.readMessages(2, kStartupWait), (std::vector<std::string>{"loaded", testing::kVersionAnnouncement}));
  device.sendMessage("/global loaded");
  device.sendMessage("/device64 playing_slot_info 1");  // a registered track address
  device.sendMessage("/global checkconnection");
  // "loaded" also asks the output window for the render size, which it sends from the main
  // thread, so it may come before or after the answer to "checkconnection": one more "loaded"
  // (announcements may still be on their way too).
  bool renderSize = false;
  bool loaded = false;
  while (!(renderSize && loaded)) {
    auto replies = device.readMessages(1, kStartupWait);
    ASSERT_FALSE(replies.empty()) << "render size " << renderSize << ", loaded " << loaded;
    renderSize = renderSize || replies[0] == "rendersize 640 360";
    loaded = loaded || replies[0] == "loaded";
  }
  device.sendMessage("kill");
  EXPECT_EQ(engine.waitForExit(), 0);
}

// The track handlers of the real program: a generated movie loaded through its Scene, replies byte
// for byte (the device reads each up to its NUL), and the fall-through log line of the key table
// on stderr.
TEST(EngineProgram, TrackHandlersAnswerThroughThePipes) {
  TempDir dir;
  const std::string logPath = (dir / "stderr.txt").string();
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  EngineProcess engine(dir, logFd);
  ::close(logFd);
  ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  ASSERT_TRUE(waitForReply(device, testing::kVersionAnnouncement));
  device.sendMessage("/global loaded");
  // The Scene exists before the engine announces itself: the first load finds it.
  const std::string movie = percentEncodeFragment(testing::movieFixtures().h264().string());
  device.sendMessage("/device5 file " + movie + " 0 0 3");
  std::string loaded;
  while (!loaded.starts_with("/source")) {
    auto got = device.readMessages(1, kStartupWait);
    ASSERT_FALSE(got.empty());
    loaded = got[0];
  }
  // A movie without sound: 4; neither Hap nor alpha.
  ASSERT_EQ(loaded, "/source 5 loadstatus 3 4 0 0");
  device.sendMessage("/device5 syphonInfo SYPHON:///nobody");
  device.sendMessage("/device5 file " + movie + " 0 0 3");  // the same file again: no reply
  device.sendMessage("/device5 file " + percentEncodeFragment(testing::movieFixtures().missing().string()) + " 0 0 6");
  device.sendMessage("/device5 file http%3A%2F%2Fexample.com%2Fa.mov 0 0 4");
  device.sendMessage("/device5 captureInfo CAMERA:///none&0&0");
  device.sendMessage("/device5 opacity 0.5");      // taken by its key
  device.sendMessage("/device5 opacity 0.5 1");    // no key takes 4 words: the slot-reference form
  // The last message's reply marks the end (announcements may still arrive in between).
  device.sendMessage("/device64 captureInfo CAMERA:///end");
  // A camera source answers from its own queue, so device 5's camera replies may come after
  // device 64's: read until both are in.
  std::vector<std::string> replies;
  bool sawEnd = false;
  while (!sawEnd || replies.empty() || !replies.back().starts_with("/source 5 capturestatus")) {
    auto got = device.readMessages(1, kStartupWait);
    ASSERT_FALSE(got.empty());
    if (got[0].starts_with("/source 64 ")) sawEnd = true;
    else if (got[0].starts_with("/source")) replies.push_back(got[0]);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{
                         "/source 5 syphonservers start ",
                         // The address names no server (one field): the input reports empty names.
                         "/source 5 syphonservers  %20(not%20available)  0 ",
                         "/source 5 syphonservers end ",
                         "/source 5 syphonservers select 0 ",
                         "/source 5 loadstatus 6 6 0 0",  // unreachable
                         "/source 5 loadstatus 4 6 0 0",  // not a local file
                         // No camera on the machine: the camera source waits for the one asked
                         // for ("none": the first that comes) and says so.
                         "/source 5 capturedims 0 0",
                         "/source 5 capturedevices start ",
                         "/source 5 capturedevices none%20%20(not%20available)    id= ",
                         "/source 5 capturedevices end ",
                         "/source 5 capturedevices select 0 ",
                         "/source 5 capturestatus 0 Could%20not%20find%20selected%20device",
                     }));
  device.sendMessage("kill");
  EXPECT_EQ(engine.waitForExit(), 0);
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("handler: method 0.5 not implemented or incorrect call, full message: /device5 opacity 0.5 1"),
            std::string::npos);
  // Only the 4-word message fell through.
  const std::string all = text.str();
  size_t fallThroughs = 0;
  for (size_t at = all.find("not implemented"); at != std::string::npos; at = all.find("not implemented", at + 1))
    ++fallThroughs;
  EXPECT_EQ(fallThroughs, 1u);
  // No daemon: sharing is off, said once.
  const size_t off = all.find("Frame sharing is off: no PipeWire daemon answers");
  EXPECT_NE(off, std::string::npos) << all;
  EXPECT_EQ(all.find("Frame sharing is off", off + 1), std::string::npos) << all;
}

// Clip paths the engine must not read, through the real pipes: a FIFO that nobody writes (opening
// it for reading would wait for a writer), a device that never ends, a PNG whose header declares
// 30000 x 30000 pixels, and files that name that FIFO for FFmpeg to open (an "ffconcat" list, an
// HLS playlist). Each gets its load status (2: nothing playable, 5: image too large) in order,
// "checkconnection" is answered, and another track loads its movies meanwhile, one of them warped
// with a FIFO in its analysis file's place (read for the warp markers before the load).

TEST(EngineProgram, ClipPathsThatAreNotMediaFilesAreAnsweredWithTheirStatus) {
  TempDir dir;
  const auto fifo = dir / "clip.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir / "huge.png";
  ASSERT_TRUE(sourcetest::writePngDeclaring(huge, 30000, 30000));
  const auto list = dir.write("list.mov", "ffconcat version 1.0\nfile clip.mov\n");
  const auto playlist =
      dir.write("playlist.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nclip.mov\n#EXT-X-ENDLIST\n");
  const auto warped = dir / "warped.mov";
  std::filesystem::copy_file(testing::movieFixtures().h264(), warped);
  ASSERT_EQ(::mkfifo((dir / "warped.mov.asd").c_str(), 0600), 0);
  EngineProcess engine(dir);
  ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  ASSERT_TRUE(waitForReply(device, testing::kVersionAnnouncement));
  device.sendMessage("/global loaded");
  device.sendMessage("/device5 file " + percentEncodeFragment(fifo.string()) + " 0 0 3");
  device.sendMessage("/global checkconnection");
  device.sendMessage("/device5 file %2Fdev%2Fzero 0 0 4");
  device.sendMessage("/device5 file " + percentEncodeFragment(huge.string()) + " 0 0 5");
  device.sendMessage("/device5 file " + percentEncodeFragment(list.string()) + " 0 0 6");
  device.sendMessage("/device5 file " + percentEncodeFragment(playlist.string()) + " 0 0 7");
  device.sendMessage("/device6 file " + percentEncodeFragment(warped.string()) + " 0 1 2");  // warped
  device.sendMessage("/device6 file " + percentEncodeFragment(testing::movieFixtures().h264().string()) + " 0 0 1");
  std::vector<std::string> track5;
  std::vector<std::string> track6;
  bool loaded = false;
  while (track5.size() < 5 || track6.size() < 2 || !loaded) {
    auto got = device.readMessages(1, kStartupWait);
    ASSERT_FALSE(got.empty()) << track5.size() << " replies of track 5, " << track6.size() << " of track 6, loaded "
                              << loaded;
    if (got[0].starts_with("/source 5 ")) track5.push_back(got[0]);
    if (got[0].starts_with("/source 6 ")) track6.push_back(got[0]);
    loaded = loaded || got[0] == "loaded";
  }
  EXPECT_EQ(track5, (std::vector<std::string>{"/source 5 loadstatus 3 2 0 0", "/source 5 loadstatus 4 2 0 0",
                                              "/source 5 loadstatus 5 5 0 0", "/source 5 loadstatus 6 2 0 0",
                                              "/source 5 loadstatus 7 2 0 0"}));
  EXPECT_EQ(track6, (std::vector<std::string>{"/source 6 loadstatus 2 4 0 0", "/source 6 loadstatus 1 4 0 0"}));
  device.sendMessage("kill");
  EXPECT_EQ(engine.waitForExit(), 0);
}

// The comp maker of the real program at "/comper": a conversion's progress and result replies
// byte for byte (the device reads each up to its NUL), and the movie next to its source.
TEST(EngineProgram, ComperConvertsThroughThePipes) {
  TempDir dir;
  const std::filesystem::path source = dir / "clip.mp4";
  std::filesystem::copy_file(testing::movieFixtures().h264(), source);
  EngineProcess engine(dir);
  ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  ASSERT_TRUE(waitForReply(device, testing::kVersionAnnouncement));
  device.sendMessage("/global loaded");
  device.sendMessage("/comper 3 convert " + source.string() + " 0 0 0 1");
  std::vector<std::string> replies;
  for (;;) {
    auto got = device.readMessages(1, kStartupWait);
    ASSERT_FALSE(got.empty());
    if (!got[0].starts_with("/comper")) continue;
    replies.push_back(got[0]);
    if (got[0].find(" progress ") == std::string::npos) break;
  }
  const std::string output = (dir / "clip_HAP.mov").string();
  ASSERT_GE(replies.size(), 2u);
  EXPECT_TRUE(replies.front().starts_with("/comper 3 progress 0.")) << replies.front();
  EXPECT_EQ(replies.front().back(), ' ');
  EXPECT_EQ(replies.back(), "/comper 3 succes " + output + " ");
  EXPECT_TRUE(std::filesystem::exists(output));
  device.sendMessage("kill");
  EXPECT_EQ(engine.waitForExit(), 0);
}

TEST(EngineProgram, StopsOnSignalAndTellsTheDevices) {
  TempDir dir;
  EngineProcess engine(dir);
  ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  ASSERT_EQ(device.readMessages(1, kStartupWait).size(), 1u);  // running
  ::kill(engine.pid(), SIGTERM);
  EXPECT_EQ(engine.waitForExit(), 0);
  std::string raw = device.readRaw();
  EXPECT_NE(raw.find(std::string("kill\0", 5)), std::string::npos);
}

// The output device through the real pipes: "loaded" asks for the render size, a window size and
// the nine replies of "getState"; quitting tells the devices "kill" exactly once.
TEST(EngineProgram, AnswersTheOutputDeviceAndSaysKillOnceWhenQuitting) {
  TempDir dir;
  EngineProcess engine(dir);
  ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  ASSERT_EQ(device.readMessages(1, kStartupWait).size(), 1u);  // running
  device.sendMessage("/global loaded");
  ASSERT_TRUE(waitForReply(device, "rendersize 640 360"));
  device.sendMessage("/global tOutput windowsize 1280x720");
  device.sendMessage("/global tOutput getState");
  ASSERT_TRUE(waitForReply(device, "/output state 1"));
  std::vector<std::string> state;
  while (state.size() < 8) {
    auto got = device.readMessages(1, kStartupWait);
    ASSERT_EQ(got.size(), 1u) << "after " << state.size() << " replies of the state";
    if (got[0] == "loaded" || got[0] == testing::kVersionAnnouncement) continue;  // a late announcement
    state.push_back(got[0]);
  }
  EXPECT_EQ(state[0].rfind("/output window ", 0), 0u) << state[0];
  EXPECT_EQ(state[1].rfind("/output fullscreen 0 \"Primary Display - ", 0), 0u) << state[1];
  EXPECT_EQ(std::vector<std::string>(state.begin() + 2, state.end()),
            (std::vector<std::string>{"/output title 1", "/output ontop 1", "/output status 0", "/output size 1280 720",
                                      "/output render 640 360", "/output state 0"}));
  ::kill(engine.pid(), SIGTERM);
  EXPECT_EQ(engine.waitForExit(), 0);
  const std::string raw = device.readRaw();
  const std::string kill("kill\0", 5);
  size_t kills = 0;
  for (size_t at = raw.find(kill); at != std::string::npos; at = raw.find(kill, at + 1)) ++kills;
  EXPECT_EQ(kills, 1u);
}

TEST(EngineProgram, ASecondEngineOnTheSamePipesIsRefused) {
  TempDir dir;
  EngineProcess first(dir);
  ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  ASSERT_EQ(device.readMessages(2, kStartupWait).size(), 2u);  // the first one runs
  device.sendMessage("/global loaded");
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  EngineProcess second(dir, err[1]);
  ::close(err[1]);
  EXPECT_EQ(second.waitForExit(), 1);
  std::string said = readToEndAndClose(err[0]);
  EXPECT_EQ(said, "pipe: another engine already uses the pipes " + (dir / "lum").string() + " and " +
                      (dir / "lum2").string() + " (" + (dir / "lum.lock").string() + " is locked)\n");
  // The first engine still has all messages to itself.
  device.sendMessage("/global syphon removed");
  EXPECT_TRUE(waitForReply(device, "/output previewRetry"));
}

TEST(EngineProgram, AStderrNobodyReadsStopsNeitherRepliesNorSignals) {
  TempDir dir;
  int err[2];
  ASSERT_EQ(::pipe(err), 0);  // the read end stays open and is never read
  EngineProcess engine(dir, err[1]);
  ::close(err[1]);
  ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  ASSERT_EQ(device.readMessages(1, kStartupWait).size(), 1u);
  device.sendMessage("/global loaded");
  // Thousands of different log lines: several times what the stderr pipe holds.
  for (int i = 0; i < 5000; ++i) device.sendMessage("/nobody" + std::to_string(i) + " is listening to this message");
  device.sendMessage("/global syphon removed");
  EXPECT_TRUE(waitForReply(device, "/output previewRetry"));
  ::kill(engine.pid(), SIGTERM);
  EXPECT_EQ(engine.waitForExit(), 0);
  EXPECT_NE(device.readRaw().find(std::string("kill\0", 5)), std::string::npos);
  ::close(err[0]);
}

// Without a display (and without a driver chosen for it) the engine renders on SDL's offscreen
// driver, says so in one line, and talks to the devices as ever.
TEST(EngineProgram, WithoutADisplayRendersHeadlessAndSaysSoOnce) {
  TempDir dir;
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  EngineProcess engine(dir, err[1], {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"});
  ::close(err[1]);
  ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
  FakeDevice device(PipePaths::inFolder(dir.path()));
  EXPECT_EQ(device.readMessages(2, kStartupWait), (std::vector<std::string>{"loaded", testing::kVersionAnnouncement}));
  const std::string line = "GL: no display; rendering headless (SDL offscreen driver)\n";
  // The line comes with the window, before the announcement; read it before the end.
  std::string said;
  ASSERT_TRUE(readUntil(err[0], said, line, kStartupWait)) << said;
  device.sendMessage("/global loaded");
  device.sendMessage("/global syphon removed");
  EXPECT_TRUE(waitForReply(device, "/output previewRetry"));
  device.sendMessage("kill");
  EXPECT_EQ(engine.waitForExit(), 0);
  said += readToEndAndClose(err[0]);
  size_t at = said.find(line);
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find("rendering headless", at + line.size()), std::string::npos) << said;
  EXPECT_EQ(said.find("no displayLink ref"), std::string::npos) << said;
}

// The update check as the user sets it up: an address in the settings file, a version file that
// names a newer version. Without a window system the alert's text goes to the log. The next start
// within a day asks nothing.
TEST(EngineProgram, ChecksForAnUpdateOnceADayFromTheSettings) {
  TempDir dir;
  testing::LocalHttpServer server;
  server.set("/version.txt", {200, "2.3 http://127.0.0.1/download/Tolvane-2.3\n"});
  std::filesystem::create_directories(dir.path() / "config" / "tolvane");
  {
    std::ofstream settings(dir.path() / "config" / "tolvane" / "settings");
    settings << "updateVersionFileAddress=" << server.address("/version.txt") << "\n";
  }
  const std::string alertLine = "updatecheck: There is a new version of Tolvane available (2.3)";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    EngineProcess engine(dir, err[1]);
    ::close(err[1]);
    ASSERT_TRUE(waitUntil([&] { return pipesExist(dir); }, kStartupWait));
    FakeDevice device(PipePaths::inFolder(dir.path()));
    EXPECT_EQ(device.readMessages(2, kStartupWait),
              (std::vector<std::string>{"loaded", testing::kVersionAnnouncement}));
    device.sendMessage("/global loaded");
    std::string said;
    const std::string awaited = start == 0 ? alertLine : "updatecheck: seconds since previous check (";
    EXPECT_TRUE(readUntil(err[0], said, awaited, kStartupWait)) << said;
    device.sendMessage("kill");
    EXPECT_EQ(engine.waitForExit(), 0);
    said += readToEndAndClose(err[0]);
    EXPECT_EQ(server.requests(), 1);
    if (start == 1) {
      EXPECT_EQ(said.find(alertLine), std::string::npos) << said;
    }
  }
  std::ifstream settings(dir.path() / "config" / "tolvane" / "settings");
  std::stringstream text;
  text << settings.rdbuf();
  EXPECT_NE(text.str().find("lastCheck="), std::string::npos) << text.str();
}

TEST(EngineProgram, RefusesAPipeOthersCanWrite) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "lum").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir / "lum").c_str(), 0666), 0);
  EngineProcess engine(dir);
  EXPECT_EQ(engine.waitForExit(), 1);
}

}  // namespace
}  // namespace tolvane
