// The log's writer: nobody waits for its output, long lines are shortened, repeats are counted,
// and a program's last lines are out on every way it can end.

#include "engine/platform/LogWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace tolvane {
namespace {

using namespace std::chrono_literals;

struct OutputPipe {
  int fds[2] = {-1, -1};
  OutputPipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  }
  ~OutputPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::vector<std::string> readLines() {
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(all.substr(at, nl - at));
    return lines;
  }
};

TEST(LogWriter, AnOutputNobodyReadsNeverHoldsTheCaller) {
  OutputPipe out;
  LogWriter writer(out.fds[1]);
  // Far more than the pipe and the writer's buffer hold; the loop must finish all the same.
  const int count = 20000;
  for (int i = 0; i < count; ++i) writer.write("line " + std::to_string(i) + " " + std::string(100, 'x'));
  EXPECT_GT(writer.droppedLines(), 0u);
  // Once the output moves again, the drop count is told and the newest lines come through.
  std::vector<std::string> lines;
  for (int round = 0; round < 200; ++round) {
    auto more = out.readLines();
    lines.insert(lines.end(), more.begin(), more.end());
    if (writer.flush(10ms)) break;
  }
  writer.write("after the jam");
  ASSERT_TRUE(writer.flush(5s));
  auto more = out.readLines();
  lines.insert(lines.end(), more.begin(), more.end());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "line 0 " + std::string(100, 'x'));
  EXPECT_EQ(lines.back(), "after the jam");
  uint64_t toldDropped = 0;
  size_t written = 0;
  for (const auto& l : lines) {
    if (l.rfind("log: ", 0) == 0)
      toldDropped += std::stoull(l.substr(5));
    else if (l.rfind("line ", 0) == 0)
      ++written;
  }
  EXPECT_EQ(toldDropped, writer.droppedLines());
  // Every line is either written or counted as dropped.
  EXPECT_EQ(written + toldDropped, static_cast<size_t>(count));
}

TEST(LogWriter, LongLinesAreShortenedWithTheirLength) {
  struct Case {
    size_t length;
    bool shortened;
  };
  for (const Case& c : {Case{LogWriter::kMaxLineBytes, false}, Case{LogWriter::kMaxLineBytes + 1, true}, Case{100000, true}}) {
    OutputPipe out;
    LogWriter writer(out.fds[1]);
    std::string line(c.length, 'z');
    writer.write(line);
    ASSERT_TRUE(writer.flush(5s));
    auto lines = out.readLines();
    ASSERT_EQ(lines.size(), 1u);
    if (!c.shortened) {
      EXPECT_EQ(lines[0], line);
    } else {
      EXPECT_LE(lines[0].size(), LogWriter::kMaxLineBytes);
      EXPECT_EQ(lines[0].substr(lines[0].find("...")), "... (line of " + std::to_string(c.length) + " bytes)");
    }
  }
}

TEST(LogWriter, ALongLineIsNeverCutInsideACharacter) {
  std::string line;
  while (line.size() < 2 * LogWriter::kMaxLineBytes) line += "\xE2\x82\xAC";  // three-byte characters
  std::string s = LogWriter::shortened(line);
  std::string kept = s.substr(0, s.find("..."));
  EXPECT_EQ(kept.size() % 3, 0u);
}

TEST(LogWriter, RepeatedLinesAreCounted) {
  OutputPipe out;
  LogWriter writer(out.fds[1]);
  for (int i = 0; i < 500; ++i) writer.write("the same line");
  writer.write("another line");
  ASSERT_TRUE(writer.flush(5s));
  EXPECT_EQ(out.readLines(),
            (std::vector<std::string>{"the same line", "(the line before came 499 more times)", "another line"}));
}

// A second program logs 200 lines and its last one, then returns from main, calls exit(), aborts or
// takes a SIGSEGV: every line is on its stderr, in order (a fatal signal may repeat the line that
// was being written), and the program ends the way it chose.
TEST(LogWriter, AProgramsLastLinesAreOutOnEveryWayItEnds) {
  struct Case {
    const char* way;
    bool signalled;  // ends by a signal, or (under a sanitizer that takes SIGSEGV) a failure
    int exitCode;
  };
  const Case cases[] = {{"return", false, 0}, {"exit", false, 3}, {"abort", true, 0}, {"segv", true, 0}};
  constexpr int kRuns = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    for (int run = 0; run < kRuns; ++run) {
      OutputPipe out;
      ::fcntl(out.fds[0], F_SETFL, O_NONBLOCK);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDERR_FILENO);
      char* argv[] = {const_cast<char*>(TOLVANE_LOG_EXIT_PROGRAM), const_cast<char*>(c.way), nullptr};
      pid_t pid = -1;
      ASSERT_EQ(::posix_spawn(&pid, TOLVANE_LOG_EXIT_PROGRAM, &actions, nullptr, argv, environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      ::close(out.fds[1]);
      out.fds[1] = -1;
      // Read while it runs (a sanitizer's report can outgrow the pipe), until it closes its end.
      std::string all;
      char buf[65536];
      for (;;) {
        pollfd p{out.fds[0], POLLIN, 0};
        ::poll(&p, 1, 60000);
        const ssize_t n = ::read(out.fds[0], buf, sizeof buf);
        if (n > 0) all.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN) break;
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (c.signalled) {
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << "status " << status;
      }
      std::vector<std::string> lines;
      for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = all.substr(at, nl - at);
        if (lines.empty() || lines.back() != line) lines.push_back(line);
      }
      std::vector<std::string> expected;
      for (int i = 0; i < 200; ++i) expected.push_back("line " + std::to_string(i));
      expected.push_back(std::string("last line before ") + c.way);
      auto first = std::find(lines.begin(), lines.end(), expected.front());
      ASSERT_GE(lines.end() - first, static_cast<std::ptrdiff_t>(expected.size())) << all;
      EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(expected.size())), expected)
          << all;
    }
  }
}

}  // namespace
}  // namespace tolvane
