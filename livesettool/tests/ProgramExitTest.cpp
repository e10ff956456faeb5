// The tLiveSetTool program as a user runs it: its last log line, written just before it returns
// from main, is on its stderr in every run. The runs go in parallel batches, as on a busy machine,
// where a writer thread that the program does not wait for loses the line now and then.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TestSupport.h"

extern char** environ;

namespace tolvane::livesettool {
namespace {

constexpr int kRuns = 200;
constexpr int kBatch = 8;

// The program's stderr goes to errFile; returns the child's pid, -1 when it could not start.
pid_t startTool(const std::vector<std::string>& args, const std::filesystem::path& errFile) {
  const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(TOLVANE_LIVESETTOOL));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  pid_t pid = -1;
  if (::posix_spawn(&pid, TOLVANE_LIVESETTOOL, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  return pid;
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProgramExit, TheLastLogLineIsWrittenInEveryRun) {
  testing::TempDir dir;
  const std::string set = (dir / "x.ALS").string();
  dir.write("x.ALS", "not a set");
  const std::string expected = "ERROR: " + set + " is not an .als file";
  int missing = 0;
  std::string example;
  for (int first = 0; first < kRuns; first += kBatch) {
    std::vector<pid_t> pids;
    for (int i = first; i < first + kBatch; ++i) {
      pids.push_back(startTool({"--decollect", set}, dir / ("err" + std::to_string(i))));
      ASSERT_GT(pids.back(), 0) << "tLiveSetTool did not start";
    }
    for (size_t k = 0; k < pids.size(); ++k) {
      int status = 0;
      ASSERT_EQ(::waitpid(pids[k], &status, 0), pids[k]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
      const auto lines = linesOf(dir / ("err" + std::to_string(first + static_cast<int>(k))));
      if (lines.empty() || lines.back() != expected) {
        ++missing;
        std::ostringstream out;
        for (const auto& l : lines) out << l << "\n";
        example = out.str();
      }
    }
  }
  EXPECT_EQ(missing, 0) << "runs of " << kRuns << " without the last line; one of them wrote:\n" << example;
}

}  // namespace
}  // namespace tolvane::livesettool
