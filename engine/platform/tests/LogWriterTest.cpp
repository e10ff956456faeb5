// The log's writer: nobody waits for its output, long lines are shortened, repeats are counted.

#include "engine/platform/LogWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace tolvane
