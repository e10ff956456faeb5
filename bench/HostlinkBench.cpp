// Host-link figures: round trip over the real pipes, routing throughput, idle CPU.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/app/Engine.h"
#include "engine/platform/Log.h"

namespace tolvane {
namespace {

// mkdtemp fills in the XXXXXX of the string's own buffer, so every Rig gets a new private folder;
// a failure aborts the whole run.
std::string makeFolder() {
  std::string dir = "/tmp/tolvane-bench-XXXXXX";
  if (!mkdtemp(dir.data())) std::abort();
  return dir;
}

// Members are built in declaration order: the engine needs the loop and the folder, and the loop
// thread starts only once the engine exists.
struct Rig {
  MainLoop loop;
  std::string dir = makeFolder();
  Engine engine{loop, PipePaths::inFolder(dir)};
  std::thread loopThread{[this] { loop.run(); }};
  int toEngine = -1;
  int fromEngine = -1;

  Rig() {
    log::setStderrEnabled(false);
    // The exit handler is replaced with one that does nothing with the code it is given.
    engine.connection().setExitHandler([](int) {});
    // Opening a FIFO write-only and non-blocking fails while no reader holds it, so the benchmark
    // waits until the engine's pipe is reading.
    engine.connection().pipe().receive();
    while (!engine.connection().pipe().isReading()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    toEngine = ::open((dir + "/lum").c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking read-only open of a FIFO succeeds even before a writer exists.
    fromEngine = ::open((dir + "/lum2").c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~Rig() {
    // The loop must be told to quit first, or run() never returns and join() blocks forever.
    loop.quit(0);
    loopThread.join();
    ::close(toEngine);
    ::close(fromEngine);
  }
};

// "/global checkconnection" → "loaded", over the FIFOs. Reports median and p99 in µs.
void BM_CheckconnectionRoundTrip(benchmark::State& state) {
  Rig rig;
  const char msg[] = "/global checkconnection";
  std::vector<double> us;
  char buf[256];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // sizeof msg includes the terminating NUL, which frames the message.
    if (::write(rig.toEngine, msg, sizeof msg) != sizeof msg) state.SkipWithError("write failed");
    size_t got = 0;
    // Seven bytes are "loaded" plus its NUL. The loop has no deadline, so a missing reply stalls
    // the benchmark.
    while (got < 7) {
      pollfd p{rig.fromEngine, POLLIN, 0};
      ::poll(&p, 1, 1000);
      ssize_t n = ::read(rig.fromEngine, buf, sizeof buf);
      if (n > 0) got += static_cast<size_t>(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  // With 5000 samples the index is 4950. The min keeps tiny runs in range: with one sample,
  // 1*99/100 is 0.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
// Real time is used because the reply comes from the loop thread.
BENCHMARK(BM_CheckconnectionRoundTrip)->Iterations(5000)->UseRealTime();

// Messages routed per second with the 64 track handlers registered (routing only, no pipe).
void BM_RouteMessages(benchmark::State& state) {
  Rig rig;
  std::vector<Words> messages;
  for (int i = 1; i <= 64; ++i)
    messages.push_back({"/device" + std::to_string(i), "playing_slot_info", "3", "1", "0", "4", "1", "0", "0", "0", "123", "0"});
  messages.push_back({"/global", "render", "fade", "0.5"});
  size_t k = 0;
  for (auto _ : state) {
    rig.engine.connection().takeMessageFromPipe(messages[k]);
    k = (k + 1) % messages.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteMessages);

// Framing + splitting + queueing + routing of a stream of messages, bytes in to handler out.
void BM_ReadAndRoute(benchmark::State& state) {
  Rig rig;
  std::string chunk;
  // There are 1000 NUL-terminated messages, with devices cycling 1 to 64.
  for (int i = 0; i < 1000; ++i) chunk += "/device" + std::to_string(1 + i % 64) + " live_set tempo 120" + std::string(1, '\0');
  for (auto _ : state) {
    rig.engine.connection().pipe().processBytes(chunk.data(), chunk.size());
    // Draining in the same iteration counts the queued handler work in the time.
    rig.engine.connection().pipe().handlerQueue().drain();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadAndRoute);

// CPU time the idle engine uses over two seconds of wall time (reader waiting, announcement on).
void BM_IdleCpu(benchmark::State& state) {
  Rig rig;
  // This is posted so the call runs on the loop thread.
  rig.loop.post([&] { rig.engine.connection().broadcastLoadedMessage(); });
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::getrusage(RUSAGE_SELF, &after);
    auto cpuUs = [](const rusage& r) {
      return r.ru_utime.tv_sec * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1e6 + r.ru_stime.tv_usec;
    };
    // RUSAGE_SELF covers every thread. For example, 20000 µs of CPU over 2e6 µs of wall time gives
    // 1%.
    state.counters["cpu_percent_of_core"] = (cpuUs(after) - cpuUs(before)) / 2e6 * 100.0;
  }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
