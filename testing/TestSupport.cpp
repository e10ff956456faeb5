/*
 * Implements the shared test helpers: re-running the binary under xvfb-run, a temporary folder, a
 * readable log sink, a polling wait and a fake engine clock. runSelfUnderXvfb and
 * LogCapture::waitFor both bound their waits through waitUntil. LogCapture and FakeClock install
 * process-wide hooks in the log and clock modules when constructed and remove them when destroyed,
 * so their lifetimes bound the tests that use them.
 */
#include "testing/TestSupport.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"

extern char** environ;

namespace tolvane::testing {

namespace {
// Splits PATH on ':' and checks each folder for an executable named program; with PATH unset it
// searches /usr/bin:/bin. Because the loop runs while start <= size, a trailing ':' yields one
// last empty folder, tested as "/program".
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    if (::access((rest.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}
}  // namespace

bool isXvfbChild() { return std::getenv("TOLVANE_XVFB_CHILD") != nullptr; }

int runSelfUnderXvfb(const std::string& gtestFilter, int width, int height) {
  if (!onPath("xvfb-run")) return -2;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Drops the variables that would point the child at the offscreen driver or the host's
    // display, so it uses the display xvfb-run sets.
    if (entry.rfind("SDL_VIDEODRIVER=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
        entry.rfind("WAYLAND_DISPLAY=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("TOLVANE_XVFB_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // /proc/self/exe gives this binary's own path, so the child is the same test program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // With width 640 and height 480 the server argument is "-screen 0 640x480x24"; "-a" asks
  // xvfb-run for a free server number.
  std::vector<std::string> args = {"xvfb-run", "-a", "-s",
                                   "-screen 0 " + std::to_string(width) + "x" + std::to_string(height) + "x24", self,
                                   "--gtest_filter=" + gtestFilter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "xvfb-run", nullptr, nullptr, argv.data(), envp.data()) != 0) return -2;
  int status = 0;
  // Polls with WNOHANG so the two-minute limit can be applied; on timeout the child is killed and
  // then reaped.
  const bool exited = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120));
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX in templ in place.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
  char* made = ::mkdtemp(templ.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
  auto p = path_ / name;
  // Lets name hold subfolders, such as "a/b.txt".
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

LogCapture::LogCapture() {
  if (!std::getenv("TOLVANE_TEST_LOG")) log::setStderrEnabled(false);
  // The sink can be called from any thread that logs, so lines_ is guarded by mutex_.
  sinkId_ = log::addSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  log::removeSink(sinkId_);
  log::setStderrEnabled(true);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return contains(text); }, timeout);
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // After the deadline, pred is asked once more, so a condition that became true during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

FakeClock::FakeClock(uint64_t startNs) : now_(std::make_shared<std::atomic<uint64_t>>(startNs)) {
  // The lambda holds its own copy of the shared_ptr, so the counter stays valid if the source is
  // called after this object ends.
  clock::setSourceForTesting([now = now_] { return now->load(); });
}

FakeClock::~FakeClock() { clock::setSourceForTesting({}); }

}  // namespace tolvane::testing
