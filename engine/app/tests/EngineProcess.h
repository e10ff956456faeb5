#pragma once
// The real engine program started by a test on pipes in a private folder (TOLVANE_BINARY names
// it), and the waits of the program tests. The engine gets its own settings folder and, unless a
// test names the runtime folder of a PipeWire daemon, no daemon (frame sharing off).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/hostlink/tests/FakeDevice.h"
#include "testing/TestSupport.h"

extern char** environ;

namespace tolvane::testing {

// Failure guards only, never expected to run out: an engine built with the sanitizers starts and
// stops in seconds, but tens of seconds on a machine loaded with other test programs.
inline constexpr std::chrono::seconds kStartupWait{120};
inline constexpr std::chrono::seconds kExitWait{60};

class EngineProcess {
 public:
  // stderrFd: where the engine's stderr goes (-1: the test's own). withoutEnv: variables the
  // engine does not inherit. runtimeDir: the PipeWire daemon's runtime folder the engine shares
  // frames through; empty: a folder of its own with no daemon, so frame sharing is off.
  // extraEnv: "NAME=value" variables for the engine, each replacing an inherited one of its name.
  explicit EngineProcess(const TempDir& dir, int stderrFd = -1, const std::vector<std::string>& withoutEnv = {},
                         const std::filesystem::path& runtimeDir = {},
                         const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool dropped = false;
      for (const std::string& name : withoutEnv) dropped = dropped || entry.rfind(name + "=", 0) == 0;
      for (const std::string& extra : extraEnv)
        dropped = dropped || entry.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
      // No PipeWire daemon of the user's.
      for (const char* name : {"XDG_RUNTIME_DIR", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"})
        dropped = dropped || entry.rfind(std::string(name) + "=", 0) == 0;
      if (!dropped) env.push_back(std::move(entry));
    }
    env.push_back("TOLVANE_PIPE_DIR=" + dir.path().string());
    env.push_back("XDG_CONFIG_HOME=" + (dir.path() / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (runtimeDir.empty() ? dir.path() / "runtime" : runtimeDir).string());
    for (const std::string& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TOLVANE_BINARY), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    if (::posix_spawn(&pid_, TOLVANE_BINARY, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~EngineProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // The exit status, or -1 when it has not exited within the timeout.
  int waitForExit(std::chrono::milliseconds timeout = kExitWait) {
    int status = 0;
    bool done = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

inline bool pipesExist(const TempDir& dir) {
  struct stat st {};
  return ::stat((dir / "lum").c_str(), &st) == 0 && ::stat((dir / "lum2").c_str(), &st) == 0;
}

// Reads replies until `reply` comes (true), or false when it has not come within kStartupWait
// (the engine keeps announcing itself until a device answers, so a lost message shows here as
// announcements without the reply).
inline ::testing::AssertionResult waitForReply(FakeDevice& device, const std::string& reply) {
  const auto end = std::chrono::steady_clock::now() + kStartupWait;
  std::vector<std::string> others;
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto got = device.readMessages(1, left);
    if (got.empty()) break;
    if (got[0] == reply) return ::testing::AssertionSuccess();
    if (others.size() < 20) others.push_back(got[0]);
  }
  auto failure = ::testing::AssertionFailure() << "no \"" << reply << "\"; before it:";
  for (const auto& o : others) failure << " \"" << o << "\"";
  return failure;
}

}  // namespace tolvane::testing
