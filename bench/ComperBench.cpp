// The transcoder (VideoConvertorHap) against the ffmpeg command line doing the same conversion of
// a 10-second 1080p H.264 file (25 fps, no audio): to Hap (snappy) and to ProRes 422 (prores_ks,
// "standard" profile). Both run in this program run, alternated, five times each.
//
// What is timed:
// - ours: wall time (CLOCK_MONOTONIC) from the transcode call to its completion report, which
//   includes opening the input, setting up the encoders and writing and renaming the file; CPU
//   time of every thread of this process over the same span (CLOCK_PROCESS_CPUTIME_ID).
// - reference: the ffmpeg command line's own clock (`-benchmark`: "rtime" is the wall time of its
//   transcoding loop, "utime"+"stime" its CPU time), so its process start-up and input probing are
//   not counted against it.
// Reported: medians, and speed ratio = reference time / our time (1.0: as fast; goal >= 0.9).
//
// Usage: bench_comper [runs]. The fixture is made with the ffmpeg command line in a temp folder
// first and removed at the end.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/comper/VideoConvertorHap.h"
#include "engine/platform/Log.h"

using namespace tolvane;

namespace {

double nowSec(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

bool run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  if (output) *output = text;
  return ::pclose(pipe) == 0;
}

class Waiter : public TranscoderDelegate {
 public:
  void finishedTranscoding(uint64_t, const std::optional<std::string>& result) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    ok_ = result.has_value();
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
};

struct Timing {
  double wall = 0, cpu = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::optional<Timing> ours(VideoConvertorHap& convertor, Waiter& waiter, const std::string& src, const std::string& out,
                           bool hap) {
  static uint64_t token = 0;
  const double wall0 = nowSec(CLOCK_MONOTONIC), cpu0 = nowSec(CLOCK_PROCESS_CPUTIME_ID);
  convertor.transcodeAsset(MovieAsset{src, std::nullopt}, out, true, false, hap, ++token);
  if (!waiter.wait()) return std::nullopt;
  return Timing{nowSec(CLOCK_MONOTONIC) - wall0, nowSec(CLOCK_PROCESS_CPUTIME_ID) - cpu0};
}

std::optional<Timing> reference(const std::string& src, const std::string& out, bool hap) {
  const std::string codec = hap ? "-c:v hap -format hap -compressor snappy" : "-c:v prores_ks -profile:v standard";
  std::string text;
  if (!run("ffmpeg -nostdin -y -hide_banner -nostats -loglevel info -benchmark -i '" + src + "' -an " + codec +
               " -f mov '" + out + "' 2>&1",
           &text))
    return std::nullopt;
  double utime = 0, stime = 0, rtime = 0;
  const auto at = text.find("bench: utime=");
  if (at == std::string::npos ||
      std::sscanf(text.c_str() + at, "bench: utime=%lfs stime=%lfs rtime=%lfs", &utime, &stime, &rtime) != 3)
    return std::nullopt;
  return Timing{rtime, utime + stime};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  log::setStderrEnabled(false);
  char pattern[] = "/tmp/tolvane-bench-comper-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path dir(pattern);
  const std::string src = (dir / "source.mp4").string();
  std::printf("making the fixture: 10 s of 1920x1080 H.264 at 25 fps ...\n");
  if (!run("ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 -c:v libx264 "
           "-preset veryfast -pix_fmt yuv420p '" + src + "'")) {
    std::fprintf(stderr, "could not make the fixture\n");
    return 1;
  }
  VideoConvertorHap convertor;
  Waiter waiter;
  convertor.setDelegate(&waiter);
  int failures = 0;
  for (bool hap : {true, false}) {
    const char* name = hap ? "Hap" : "ProRes 422";
    std::vector<double> oursWall, oursCpu, refWall, refCpu;
    for (int i = 0; i < runs; ++i) {
      const std::string outOurs = (dir / "ours.mov").string(), outRef = (dir / "ref.mov").string();
      if (auto t = ours(convertor, waiter, src, outOurs, hap)) {
        oursWall.push_back(t->wall);
        oursCpu.push_back(t->cpu);
      } else {
        ++failures;
      }
      if (auto t = reference(src, outRef, hap)) {
        refWall.push_back(t->wall);
        refCpu.push_back(t->cpu);
      } else {
        ++failures;
      }
    }
    const double ow = median(oursWall), rw = median(refWall);
    std::printf("%-11s ours: wall %.3f s, cpu %.3f s | ffmpeg: wall %.3f s, cpu %.3f s | speed ratio %.2f (%d runs)\n",
                name, ow, median(oursCpu), rw, median(refCpu), ow > 0 ? rw / ow : 0.0, runs);
  }
  std::filesystem::remove_all(dir);
  if (failures) std::fprintf(stderr, "%d runs failed\n", failures);
  return failures ? 1 : 0;
}
