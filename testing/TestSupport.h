#pragma once
// Shared test helpers: a private temporary folder per test, a log sink tests can read, and
// a bounded wait for conditions that other threads make true.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::testing {

// Window tests on an X server: the test binary runs itself again under xvfb-run (a screen of
// width × height × 24), without the offscreen driver and with TOLVANE_XVFB_CHILD=1 set, for the
// tests that gtestFilter names, and the child does the work. Returns the child's exit status; -1
// when it did not end within two minutes (it is then killed), -2 when xvfb-run is not installed.
int runSelfUnderXvfb(const std::string& gtestFilter, int width, int height);
// This process is that child.
bool isXvfbChild();

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes bytes to a file inside the folder; returns its path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// Collects every log line written while it lives. Quiets stderr unless TOLVANE_TEST_LOG is set.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Number of lines that contain the text.
  size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Waits up to timeout for a line that contains the text.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  void clear();

 private:
  int sinkId_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Replaces the engine clock (clock::nowNs) while it lives; its time is settable. Code that sleeps
// until a clock time (MainLoop timers) must be told when the time moves (MainLoop::clockChanged).
class FakeClock {
 public:
  explicit FakeClock(uint64_t startNs = 1'000'000'000'000ull);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  uint64_t now() const { return now_->load(); }
  void set(uint64_t ns) { *now_ = ns; }
  void advanceMs(double ms) { *now_ += static_cast<uint64_t>(ms * 1e6); }

 private:
  // Shared with the clock source, which may still be called by another thread after this ends.
  std::shared_ptr<std::atomic<uint64_t>> now_;
};

// Polls pred every millisecond until it is true or the timeout passes; returns its last value.
// The timeout is a failure guard, generous because a sanitizer build on a machine busy with other
// test programs can take tens of seconds for what takes milliseconds alone.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The two words a device sends for a time tag (nanoseconds on the engine clock): the low half,
// then the high half, each as a signed 32-bit number.
inline std::pair<std::string, std::string> timeTagWords(uint64_t t) {
  return {std::to_string(static_cast<int32_t>(static_cast<uint32_t>(t))),
          std::to_string(static_cast<int32_t>(static_cast<uint32_t>(t >> 32)))};
}
// The same two words as message text, "low high".
inline std::string timeTagText(uint64_t t) {
  auto [low, high] = timeTagWords(t);
  return low + " " + high;
}

}  // namespace tolvane::testing
