#include "testing/TestSupport.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"

namespace tolvane::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
  char* made = ::mkdtemp(templ.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

LogCapture::LogCapture() {
  if (!std::getenv("TOLVANE_TEST_LOG")) log::setStderrEnabled(false);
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
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

FakeClock::FakeClock(uint64_t startNs) : now_(std::make_shared<std::atomic<uint64_t>>(startNs)) {
  clock::setSourceForTesting([now = now_] { return now->load(); });
}

FakeClock::~FakeClock() { clock::setSourceForTesting({}); }

}  // namespace tolvane::testing
