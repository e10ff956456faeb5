#include "engine/platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

extern char** environ;

namespace tolvane {
namespace {

// posix_spawn's attributes and file actions, released however start() leaves.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                                  const Environment& environment, std::string& error) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("no pipe: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  // The environment: the engine's, with the given variables replacing or joining it.
  std::map<std::string, std::string> overrides(environment.begin(), environment.end());
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (overrides.count(name) == 0) entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  // Nothing else of the engine's reaches the child, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (failed != 0) {
    error = program + ": " + std::strerror(failed);
    return nullptr;
  }
  writeEnd.reset();  // the child holds the only write end: its end closes the output
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(readEnd)));
}

ChildProcess::~ChildProcess() {
  kill();
  wait();
}

ChildProcess::Read ChildProcess::readLine(Clock::time_point deadline, std::string& line) {
  while (true) {
    if (discarding_) {
      // The rest of a line that was cut: dropped up to its newline.
      const size_t newline = pending_.find('\n');
      pending_.erase(0, newline == std::string::npos ? std::string::npos : newline + 1);
      discarding_ = newline == std::string::npos && !outputEnded_;
    }
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos && newline <= kMaxLineBytes) {
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return Read::kLine;
    }
    if (pending_.size() > kMaxLineBytes) {
      // A line that never ends is cut, so a child cannot make the reader hold unbounded bytes.
      line = pending_.substr(0, kMaxLineBytes);
      pending_.erase(0, kMaxLineBytes);
      discarding_ = true;
      return Read::kLine;
    }
    if (outputEnded_) {
      if (pending_.empty()) return Read::kEnded;
      line = std::exchange(pending_, std::string());
      return Read::kLine;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Read::kTimedOut;
    pollfd watched{output_.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
    if (ready < 0 && errno != EINTR) {
      outputEnded_ = true;
      continue;
    }
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      outputEnded_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

void ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

int ChildProcess::wait() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return status_;
  }
  // Waits without reaping, so that the process id stays the child's (a zombie) while kill() may
  // still come from another thread; then reaps under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  if (reaped_) return status_;
  int status = 0;
  pid_t done = -1;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = done == pid_ ? statusCode(status) : -1;
  return status_;
}

bool ChildProcess::endWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the request was made: then nobody would send the signal.
  return ::getppid() == parent;
}

pid_t ChildProcess::selfId() { return ::getpid(); }

}  // namespace tolvane
