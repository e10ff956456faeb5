/*
 * Keeps one start record per device 1…64 under one mutex, moving from kIdle to kHandled to
 * kAwaitingShow. notePipeRead stamps a pending read time, noteHandled turns it into a fresh
 * record, and noteFrame stamps the first frame and then the frame that was due and ready.
 * noteShown logs each waiting record once a frame for its ready target or later is shown, then
 * resets it. notePrepared only logs. enabled() decides from the environment on its first call and
 * keeps the answer in gEnabled.
 */
#include "engine/playback/StartTrace.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"

namespace tolvane::starttrace {
namespace {

// Device n uses entry n − 1 of each array.
constexpr size_t kDevices = 64;

enum class Stage { kIdle, kHandled, kAwaitingShow };

struct Start {
  Stage stage = Stage::kIdle;
  uint64_t readNs = 0;  // 0: no read noted
  uint64_t handledNs = 0;
  uint64_t dueNs = 0;
  int32_t slotRef = 0;
  uint64_t firstFrameNs = 0;  // 0: no frame yet
  uint64_t firstTargetNs = 0;
  uint64_t readyNs = 0;
  uint64_t readyTargetNs = 0;
};

struct Trace {
  std::mutex mutex;
  std::array<uint64_t, kDevices> pendingReadNs{};
  std::array<Start, kDevices> starts{};
};

// -1: not decided yet; 0 off; 1 on.
std::atomic<int> gEnabled{-1};

Trace& trace() {
  static Trace* t = new Trace;  // used until the process ends, from any thread
  return *t;
}

bool validDevice(int32_t device) { return device >= 1 && device <= static_cast<int32_t>(kDevices); }

// The unsigned difference read as signed gives a negative result for times before due: 48.2 ms
// before dueNs gives −48.20.
double msFrom(uint64_t dueNs, uint64_t ns) { return static_cast<double>(static_cast<int64_t>(ns - dueNs)) / 1e6; }

}  // namespace

bool enabled() {
  int on = gEnabled.load(std::memory_order_relaxed);
  if (on < 0) {
    const char* value = std::getenv("TOLVANE_TRACE_START");
    // Any non-empty value other than "0" switches the trace on.
    on = value && *value && std::strcmp(value, "0") != 0 ? 1 : 0;
    int expected = -1;
    // A value stored first by another thread or by setEnabled wins, and the reload returns it.
    gEnabled.compare_exchange_strong(expected, on);
    on = gEnabled.load();
  }
  return on == 1;
}

void setEnabled(bool on) { gEnabled.store(on ? 1 : 0); }

void notePipeRead(std::string_view address) {
  if (!enabled() || !address.starts_with("/device")) return;
  int device = 0;
  // Skips "/device". Any character that is not a digit ends the parse, and stopping above 1000
  // keeps the number from overflowing. No digits leaves 0, which validDevice refuses.
  for (char c : address.substr(7)) {
    if (c < '0' || c > '9' || device > 1000) return;
    device = device * 10 + (c - '0');
  }
  if (!validDevice(device)) return;
  Trace& t = trace();
  std::lock_guard lock(t.mutex);
  t.pendingReadNs[static_cast<size_t>(device - 1)] = clock::nowNs();
}

void noteHandled(int32_t device, int32_t slotRef, uint64_t dueNs) {
  if (!enabled() || !validDevice(device)) return;
  Trace& t = trace();
  std::lock_guard lock(t.mutex);
  const size_t i = static_cast<size_t>(device - 1);
  Start s;
  s.stage = Stage::kHandled;
  // The pending read is used up here, so it belongs only to the next start handled, and 0 means
  // none.
  s.readNs = t.pendingReadNs[i];
  t.pendingReadNs[i] = 0;
  s.handledNs = clock::nowNs();
  s.dueNs = dueNs;
  s.slotRef = slotRef;
  t.starts[i] = s;
}

void noteFrame(int32_t device, uint64_t targetNs, bool due, bool ready) {
  if (!enabled() || !validDevice(device)) return;
  Trace& t = trace();
  std::lock_guard lock(t.mutex);
  Start& s = t.starts[static_cast<size_t>(device - 1)];
  // Only a start still waiting takes frames, so frames after its due and ready frame change
  // nothing.
  if (s.stage != Stage::kHandled) return;
  const uint64_t now = clock::nowNs();
  // Records the first frame only once per start.
  if (s.firstFrameNs == 0) {
    s.firstFrameNs = now;
    s.firstTargetNs = targetNs;
  }
  if (!(due && ready)) return;
  s.readyNs = now;
  s.readyTargetNs = targetNs;
  s.stage = Stage::kAwaitingShow;
}

void notePrepared(std::string_view source, double uploadsMs, double firstDrawMs) {
  if (!enabled()) return;
  const std::string draw = firstDrawMs >= 0.0 ? stringFormat(", first draw %.2f ms", firstDrawMs) : std::string();
  LogFormat("start preparation %.*s: uploads %.2f ms%s", static_cast<int>(source.size()), source.data(), uploadsMs,
            draw.c_str());
}

void noteShown(uint64_t renderTargetNs, uint64_t refreshNs, bool published) {
  if (!enabled()) return;
  Trace& t = trace();
  std::lock_guard lock(t.mutex);
  const uint64_t now = clock::nowNs();
  for (size_t i = 0; i < kDevices; ++i) {
    Start& s = t.starts[i];
    // The signed difference skips frames rendered for targets before the ready frame, and a shown
    // frame for the ready target or a later one logs the record.
    if (s.stage != Stage::kAwaitingShow || static_cast<int64_t>(renderTargetNs - s.readyTargetNs) < 0) continue;
    const uint64_t due = s.dueNs;
    const std::string read = s.readNs ? stringFormat("read %.2f ", msFrom(due, s.readNs)) : std::string();
    LogFormat("start trace /device%zu slot %d: %shandled %.2f first frame %.2f (for %.2f) due+ready %.2f (for %.2f) "
              "shown %.2f at refresh %.2f%s",
              i + 1, s.slotRef, read.c_str(), msFrom(due, s.handledNs), msFrom(due, s.firstFrameNs),
              msFrom(due, s.firstTargetNs), msFrom(due, s.readyNs), msFrom(due, s.readyTargetNs), msFrom(due, now), msFrom(due, refreshNs),
              published ? " published" : "");
    // Back to kIdle, so each start logs only once.
    s = Start{};
  }
}

}  // namespace tolvane::starttrace
