// Host-link figures measured from outside, as a device sees them: this program plays the devices'
// part over the real FIFOs against the real engine program, and against a trivial echo process
// over the same FIFOs, alternated in the same run. Process start-up is never timed.
//
//   round trip   "/global checkconnection" -> "loaded" at 0, 1 and 10 ms between requests, SAMPLES
//                requests per run (after 200 untimed ones, once the engine has run for a second):
//                the engine with nothing playing, the engine while a looping 1080p H.264 clip
//                plays on a track (the render loop and the decoders busy, as on stage) and the
//                echo, one after the other in each run; last the echo again while an idle engine
//                runs beside it, driven by nothing (the same machine load, no engine on the message
//                path: what the machine's wake-ups cost under the engine's rendering). Per run the
//                median and the p99; printed, the medians over the runs and the ratios to the echo
//                (the median of each run's ratio), with the CPU the engine used meanwhile (cores,
//                all its threads; over at least a second).
//   read+route   1,000,000 mixed messages written as fast as the writer can, every 1000th a
//                "/global checkconnection": wall time until the last reply, messages per second,
//                CPU time of all the engine's threads, replies received
//   burst memory 3000 different chain messages of about 64 KB each, written as fast as the writer
//                can: the engine's resident memory at its peak above idle, and the wall time
//   refresh      a 5001-entry chain, then 2000 "/global fx refresh", then "checkconnection":
//                time until the answer
//
// Printed first: the machine's load average and cores, and the scheduling of the engine's pipe
// reader (its nice value and slice: raising the weight needs a privilege, the short slice does
// not, see engine/platform/ThreadPriority.h); last, the load average again. The clip is made with
// the ffmpeg command line; without it the clip rows are left out.
//
// Usage: bench_hostlink_peer [runs] [samples] [sections]   (default 5 runs, 2000 requests per
// spacing and run, all sections; sections: a comma list of roundtrip, route, burst, refresh).
// TOLVANE_BENCH_ENGINE names another engine program to drive (an earlier build, to compare).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/MessageWords.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"
#include "tolvane_generated/Version.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- the echo process: answers each NUL-terminated message with "loaded" ----

int runEcho(const std::string& folder) {
  int in = ::open((folder + "/lum").c_str(), O_RDWR | O_NONBLOCK);
  int out = ::open((folder + "/lum2").c_str(), O_RDWR | O_NONBLOCK);
  if (in < 0 || out < 0) return 2;
  static char buf[65536];
  static const char reply[] = "loaded";
  for (;;) {
    pollfd p{in, POLLIN, 0};
    ::poll(&p, 1, -1);
    ssize_t n = ::read(in, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == '\0') {
        while (::write(out, reply, sizeof reply) < 0) {
          pollfd w{out, POLLOUT, 0};
          ::poll(&w, 1, -1);
        }
      }
  }
}

// ---- a peer process (engine or echo) on a private folder ----

std::string gSelf;
std::string gEngine;

class Peer {
 public:
  // The engine, or the echo; clip: a movie the engine plays, looping, on track 1 before it returns.
  Peer(const std::string& folder, bool echo, const std::string& clip = {}) : folder_(folder) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("TOLVANE_PIPE_DIR=" + folder);
    env.push_back("XDG_CONFIG_HOME=" + folder + "/config");
    env.push_back("TOLVANE_TRACE_START=1");  // the log line that tells a clip is shown
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = echo ? std::vector<std::string>{gSelf, "--echo", folder} : std::vector<std::string>{gEngine};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = logPath();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      std::perror("spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Open our ends once the peer holds its own (a write-only open fails until a reader exists).
    auto end = Clock::now() + 10s;
    while (toPeer_ < 0 && Clock::now() < end) {
      toPeer_ = ::open((folder + "/lum").c_str(), O_WRONLY | O_NONBLOCK);
      if (toPeer_ < 0) std::this_thread::sleep_for(1ms);
    }
    fromPeer_ = ::open((folder + "/lum2").c_str(), O_RDONLY | O_NONBLOCK);
    if (toPeer_ < 0 || fromPeer_ < 0) {
      std::fprintf(stderr, "cannot open the pipes\n");
      std::exit(1);
    }
    if (!echo) {
      readUntil(std::string("version ") + tolvane::generated::kVersionTag, 10s);  // announced: running
      send("/global loaded");
      std::this_thread::sleep_for(1200ms);  // one more announcement tick may still come
      if (!clip.empty()) playClip(clip);
    }
    drain();
  }
  ~Peer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(toPeer_);
    ::close(fromPeer_);
  }
  pid_t pid() const { return pid_; }

  std::string logPath() const { return folder_ + "/peer.log"; }

  // Loads the clip on track 1 and plays it from now, looping its first 4 s; returns once the
  // engine has shown its first frame (its start trace) and played on for a second.
  void playClip(const std::string& clip) {
    send("/device1 tracknr 0");
    send("/device1 crossfadeassign 1");
    send("/device1 opacity 1");
    send("/device1 file " + tolvane::percentEncodeFragment(clip) + " 0 0 1");
    if (readUntilPrefix("/source 1 loadstatus", 60s) == 0) {
      std::fprintf(stderr, "the engine did not load the clip\n");
      std::exit(1);
    }
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    send("/device1 playing_slot_info 1 0 0 4 1 0 x x " + tolvane::testing::timeTagText(now));
    const auto end = Clock::now() + 120s;
    while (!logHas("start trace /device1")) {
      if (Clock::now() > end) {
        std::fprintf(stderr, "the engine did not show the clip\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);
  }
  bool logHas(const std::string& text) const {
    std::ifstream f(logPath());
    std::string line;
    while (std::getline(f, line))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  void send(const std::string& text) { sendRaw(text.c_str(), text.size() + 1); }
  void sendRaw(const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(toPeer_, bytes + done, size - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{toPeer_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // Reads replies until one equals text; returns the number of replies read (0 on timeout).
  size_t readUntil(const std::string& text, std::chrono::milliseconds timeout) { return readFor(text, false, timeout); }
  // Reads replies until one begins with prefix; the same count.
  size_t readUntilPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
    return readFor(prefix, true, timeout);
  }
  size_t readFor(const std::string& text, bool prefix, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    size_t count = 0;
    for (;;) {
      size_t nul;
      while ((nul = pending_.find('\0')) != std::string::npos) {
        bool hit = pending_.compare(0, std::min(nul, text.size()), text) == 0 && (prefix ? nul >= text.size() : nul == text.size());
        pending_.erase(0, nul + 1);
        ++count;
        if (hit) return count;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return 0;
      pollfd p{fromPeer_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
      char buf[65536];
      ssize_t n = ::read(fromPeer_, buf, sizeof buf);
      if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
  }
  void drain() {
    char buf[65536];
    while (::read(fromPeer_, buf, sizeof buf) > 0) {
    }
    pending_.clear();
  }
  // Reads everything that comes, counting replies equal to text, until `want` of them came.
  size_t countReplies(const std::string& text, size_t want, std::chrono::milliseconds timeout) {
    size_t got = 0;
    while (got < want && readUntil(text, timeout) > 0) ++got;
    return got;
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string pending_;
};

std::string makeFolder() {
  std::string dir = "/tmp/tolvane-peerbench-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  return dir;
}

// CPU seconds (user + system, all threads) of a process so far.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  std::istringstream in(s.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  // After the name: state is field 3; utime and stime are fields 14 and 15 (1-based).
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory now and at its peak, in KB.
void memoryKb(pid_t pid, long& rss, long& hwm) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
}

struct Latency {
  double medianUs, p99Us;
};

Latency roundTrips(Peer& peer, std::chrono::microseconds spacing, int samples) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    if (spacing.count() > 0) std::this_thread::sleep_for(spacing);
    auto t0 = Clock::now();
    peer.send("/global checkconnection");
    if (peer.readUntil("loaded", 5s) == 0) {
      std::fprintf(stderr, "no answer\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return {median(us), percentile(us, 0.99)};
}

// The load average and the cores, as one line.
std::string machineLoad() {
  std::ifstream f("/proc/loadavg");
  double l1 = 0, l5 = 0, l15 = 0;
  f >> l1 >> l5 >> l15;
  char line[160];
  std::snprintf(line, sizeof line, "load average %.2f %.2f %.2f on %ld cores", l1, l5, l15, ::sysconf(_SC_NPROCESSORS_ONLN));
  return line;
}

// The nice value and scheduler slice of the engine's pipe reader: the weight is raised only where
// permitted, the slice is 0 where the kernel reports none (before Linux 6.12).
std::string readerScheduling(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return "unknown";
  std::string out = "not found";
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("Pipe Receive", 0) != 0) continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    // The kernel's struct sched_attr, first version.
    struct {
      uint32_t size, policy;
      uint64_t flags;
      int32_t nice;
      uint32_t priority;
      uint64_t runtime, deadline, period;
    } attr{};
    const bool sliceKnown = ::syscall(SYS_sched_getattr, tid, &attr, static_cast<unsigned>(sizeof attr), 0u) == 0 && attr.runtime != 0;
    char line[160];
    if (sliceKnown)
      std::snprintf(line, sizeof line, "nice %d, scheduler slice %.2f ms", nice, static_cast<double>(attr.runtime) / 1e6);
    else
      std::snprintf(line, sizeof line, "nice %d, scheduler slice not reported by this kernel", nice);
    out = line;
    break;
  }
  ::closedir(dir);
  return out;
}

bool wanted(const std::string& sections, const char* name) {
  return sections.empty() || ("," + sections + ",").find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--echo") return runEcho(argv[2]);
  ::signal(SIGPIPE, SIG_IGN);
  gSelf = argv[0];
  // Another build of the engine (an earlier one, to compare) may be named in the environment.
  const char* engineOverride = std::getenv("TOLVANE_BENCH_ENGINE");
  gEngine = engineOverride && *engineOverride ? engineOverride : TOLVANE_BINARY;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int samples = argc > 2 ? std::max(100, std::atoi(argv[2])) : 2000;
  const std::string sections = argc > 3 ? argv[3] : "";
  const std::string folder = makeFolder();
  std::printf("engine: %s\nat start: %s\n", gEngine.c_str(), machineLoad().c_str());
  {
    Peer engine(folder, false);
    std::printf("engine pipe reader: %s\n", readerScheduling(engine.pid()).c_str());
  }
  std::fflush(stdout);

  // ---- round trips: the engine idle, the engine playing a clip and the echo, alternated ----
  if (wanted(sections, "roundtrip")) {
    const std::string clip = folder + "/clip1080.mov";
    const std::string besideFolder = folder + "/beside";
    ::mkdir(besideFolder.c_str(), 0700);
    const bool haveClip = tolvane::testing::runFFmpeg(
        "-f lavfi -i testsrc2=size=1920x1080:rate=30 -t 5 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 '" + clip +
        "'");
    if (!haveClip) std::printf("no clip (the ffmpeg command line failed): the clip rows are left out\n");
    struct Row {
      const char* name;
      std::vector<double> med, p99, ratioMed, ratioP99, cores;
    };
    for (int ms : {0, 1, 10}) {
      Row idle{"engine, nothing playing", {}, {}, {}, {}, {}};
      Row playing{"engine, 1080p clip playing", {}, {}, {}, {}, {}};
      Row echo{"echo", {}, {}, {}, {}, {}};
      Row beside{"echo, idle engine beside", {}, {}, {}, {}, {}};
      const auto spacing = std::chrono::milliseconds(ms);
      // load: the process whose CPU is reported, the peer itself unless named.
      auto measure = [&](Peer& peer, Row& row, pid_t load = 0) {
        if (load == 0) load = peer.pid();
        roundTrips(peer, spacing, 200);  // untimed
        const double cpu0 = cpuSeconds(load);
        const auto t0 = Clock::now();
        const Latency l = roundTrips(peer, spacing, samples);
        // The CPU over at least a second (the kernel counts it in 10 ms ticks).
        std::this_thread::sleep_until(t0 + 1s);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        row.med.push_back(l.medianUs);
        row.p99.push_back(l.p99Us);
        row.cores.push_back((cpuSeconds(load) - cpu0) / wall);
      };
      for (int r = 0; r < runs; ++r) {
        {
          Peer engine(folder, false);
          measure(engine, idle);
        }
        if (haveClip) {
          Peer engine(folder, false, clip);
          measure(engine, playing);
        }
        {
          Peer peer(folder, true);
          measure(peer, echo);
        }
        {
          Peer engine(besideFolder, false);
          Peer peer(folder, true);
          measure(peer, beside, engine.pid());
        }
        for (Row* row : {&idle, &playing, &beside}) {
          if (row->med.size() != echo.med.size()) continue;
          row->ratioMed.push_back(row->med.back() / echo.med.back());
          row->ratioP99.push_back(row->p99.back() / echo.p99.back());
        }
      }
      std::printf("round trip, %2d ms spacing, %d requests x %d runs (medians over the runs):\n", ms, samples, runs);
      for (const Row* row : {&idle, &playing, &echo, &beside}) {
        if (row->med.empty()) continue;
        std::printf("  %-27s median %7.1f us  p99 %7.1f us", row->name, median(row->med), median(row->p99));
        if (!row->ratioMed.empty())
          std::printf(" | to echo: median %.2fx  p99 %.2fx | engine CPU %.2f cores", median(row->ratioMed),
                      median(row->ratioP99), median(row->cores));
        std::printf("\n");
      }
      std::fflush(stdout);
    }
  }

  // ---- read and route: 1,000,000 mixed messages ----
  if (wanted(sections, "route")) {
    std::vector<double> rates, cpuPerMsg, replies;
    const int total = 1000000;
    std::string stream;
    for (int i = 0; i < total; ++i) {
      int k = i % 1000;
      if (k == 999)
        stream += "/global checkconnection";
      else if (k % 4 == 0)
        stream += "/device" + std::to_string(1 + i % 64) + " playing_slot_info 3 1 0 4 1 0 0 0 " + std::to_string(i) + " 0";
      else if (k % 4 == 1)
        stream += "/global render fade 0." + std::to_string(i % 10);
      else if (k % 4 == 2)
        stream += "/global fx update_parameter K amount 0.5 0 0";
      else
        stream += "time " + std::to_string(i);
      stream.push_back('\0');
    }
    for (int r = 0; r < runs; ++r) {
      Peer engine(folder, false);
      engine.send("/global fx update_chain FxGlow K");
      double cpu0 = cpuSeconds(engine.pid());
      auto t0 = Clock::now();
      std::thread writer([&] { engine.sendRaw(stream.data(), stream.size()); });
      size_t got = engine.countReplies("loaded", total / 1000, 30s);
      writer.join();
      double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      double cpu = cpuSeconds(engine.pid()) - cpu0;
      rates.push_back(total / wall);
      cpuPerMsg.push_back(cpu / total * 1e9);
      replies.push_back(static_cast<double>(got));
    }
    std::printf(
        "read and route, %d mixed messages x %d runs: median %.2f M msgs/s by wall time; engine CPU (all threads) "
        "%.0f ns per message; replies received %.0f of %d\n",
        total, runs, median(rates) / 1e6, median(cpuPerMsg), median(replies), total / 1000);
    std::fflush(stdout);
  }

  // ---- burst memory: 3000 different chain messages of about 64 KB ----
  if (wanted(sections, "burst")) {
    std::vector<double> aboveIdleMb, walls;
    const int count = 3000;
    for (int r = 0; r < runs; ++r) {
      Peer engine(folder, false);
      long idleRss = 0, idleHwm = 0, rss = 0, hwm = 0;
      memoryKb(engine.pid(), idleRss, idleHwm);
      auto t0 = Clock::now();
      std::thread writer([&] {
        const char* names[] = {"FxGlow", "FxBlur", "FxRGB", "FxHueSat"};
        for (int m = 0; m < count; ++m) {
          std::string msg = "/global fx update_chain";
          for (int e = 0; msg.size() < 64000; ++e) msg += std::string(" ") + names[e % 4] + " k" + std::to_string(m) + "_" + std::to_string(e);
          engine.send(msg);
        }
        engine.send("/global checkconnection");
      });
      long peak = 0;
      bool answered = false;
      while (!answered) {
        answered = engine.readUntil("loaded", 20ms) > 0;
        memoryKb(engine.pid(), rss, hwm);
        peak = std::max(peak, hwm);
      }
      writer.join();
      walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      aboveIdleMb.push_back(static_cast<double>(peak - idleRss) / 1024.0);
    }
    std::printf("burst memory, %d chain messages of ~64 KB x %d runs: peak resident memory %.1f MB above idle "
                "(median); wall %.2f s\n",
                count, runs, median(aboveIdleMb), median(walls));
    std::fflush(stdout);
  }

  // ---- refreshes of a long chain ----
  if (wanted(sections, "refresh")) {
    std::vector<double> waits;
    for (int r = 0; r < runs; ++r) {
      Peer engine(folder, false);
      std::string chain = "/global fx update_chain";
      for (int e = 0; e < 5001; ++e) chain += " FxGlow k" + std::to_string(e);
      engine.send(chain);
      std::string refreshes;
      for (int i = 0; i < 2000; ++i) refreshes += std::string("/global fx refresh") + '\0';
      auto t0 = Clock::now();
      engine.sendRaw(refreshes.data(), refreshes.size());
      engine.send("/global checkconnection");
      engine.readUntil("loaded", 60s);
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("2000 refreshes of a 5001-entry chain then checkconnection, x %d runs: answer after %.1f ms (median), "
                "%.1f us per refresh\n",
                runs, median(waits), median(waits) * 1000 / 2000);
  }
  std::printf("at end: %s\n", machineLoad().c_str());
  std::string cleanup = "rm -rf " + folder;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
