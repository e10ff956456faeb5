// The status bar's figures: label texts, the /proc readers on fixture files, the sampler's rates,
// and the resource tracker fed by notices from several threads.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/app/ResourceTracker.h"
#include "engine/app/StatusSampler.h"
#include "engine/platform/ProcessStats.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(StatusLabels, CpuTexts) {
  const struct {
    std::optional<double> percent;
    const char* text;
  } cases[] = {
      {12.3, "CPU:12.3%"}, {0.0, "CPU:0.0%"}, {0.04, "CPU:0.0%"}, {0.05, "CPU:0.1%"}, {799.96, "CPU:800.0%"},
      {std::nullopt, "CPU:N/A"}, {std::numeric_limits<double>::infinity(), "CPU:N/A"},
      {std::numeric_limits<double>::quiet_NaN(), "CPU:N/A"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuLabel(c.percent), c.text);
}

TEST(StatusLabels, MemoryTextsAddWholeMegabytes) {
  const struct {
    uint64_t resident;
    uint64_t external;
    const char* text;
  } cases[] = {
      {456'000'000, 250'000'000, "Mem:706Mb"},
      // Each figure is truncated to whole megabytes before they are added.
      {456'999'999, 250'999'999, "Mem:706Mb"},
      {1'000'000, 0, "Mem:1Mb"},
      {999'999, 0, "Mem:0Mb"},
      {0, 0, "Mem:0Mb"},
      {kMax, kMax, "Mem:36893488147418Mb"},
  };
  for (const auto& c : cases) EXPECT_EQ(memoryLabel(c.resident, c.external), c.text) << c.resident;
}

TEST(StatusLabels, DiskTextsSwitchUnitAtOneMegabyteASecond) {
  const struct {
    std::optional<double> rate;
    const char* text;
  } cases[] = {
      {999'999.0, "Disk:1000.0Kb/s"},  // still kilobytes, rounded up by the one decimal
      {1'500'000.0, "Disk:1.5Mb/s"},
      {1'000'000.0, "Disk:1.0Mb/s"},
      {0.0, "Disk:0.0Kb/s"},
      {49.0, "Disk:0.0Kb/s"},
      {51.0, "Disk:0.1Kb/s"},
      {1e15, "Disk:1000000000.0Mb/s"},
      {std::nullopt, "Disk:N/A"},
  };
  for (const auto& c : cases) EXPECT_EQ(diskLabel(c.rate), c.text);
}

// A load or a rate below 0, or one that is no finite number, is no figure: both labels say "N/A".
// Negative zero is zero.
TEST(StatusLabels, ReadingsThatAreNoFigureShowNotAvailable) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::optional<double> reading;
    const char* cpu;
    const char* disk;
  } cases[] = {
      {-3.0, "CPU:N/A", "Disk:N/A"},
      {-5000.0, "CPU:N/A", "Disk:N/A"},
      {-1e-9, "CPU:N/A", "Disk:N/A"},
      {-std::numeric_limits<double>::max(), "CPU:N/A", "Disk:N/A"},
      {-kInf, "CPU:N/A", "Disk:N/A"},
      {kInf, "CPU:N/A", "Disk:N/A"},
      {std::numeric_limits<double>::quiet_NaN(), "CPU:N/A", "Disk:N/A"},
      {std::nullopt, "CPU:N/A", "Disk:N/A"},
      {-0.0, "CPU:0.0%", "Disk:0.0Kb/s"},
      {0.0, "CPU:0.0%", "Disk:0.0Kb/s"},
      {std::numeric_limits<double>::denorm_min(), "CPU:0.0%", "Disk:0.0Kb/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpuLabel(c.reading), c.cpu) << (c.reading ? *c.reading : -1.0);
    EXPECT_EQ(diskLabel(c.reading), c.disk) << (c.reading ? *c.reading : -1.0);
  }
}

TEST(StatusLabels, TexmemAndResolutionTexts) {
  EXPECT_EQ(texmemLabel(12'340'000), "Texmem:12.3Mb");
  EXPECT_EQ(texmemLabel(0), "Texmem:0.0Mb");
  EXPECT_EQ(texmemLabel(49'999), "Texmem:0.0Mb");
  EXPECT_EQ(texmemLabel(3'686'400), "Texmem:3.7Mb");  // one 1280 × 720 RGBA texture
  EXPECT_EQ(texmemLabel(kMax), "Texmem:18446744073709.6Mb");
  EXPECT_EQ(resolutionLabel({1280, 720}), "1280x720");
  EXPECT_EQ(resolutionLabel({1919.6, 1080.4}), "1920x1080");
}

// A /proc folder with the files the readers look at.
struct ProcFixture {
  testing::TempDir dir;
  ProcFixture(const std::string& stat, const std::string& status, const std::optional<std::string>& io,
              const std::string& uptime) {
    std::filesystem::create_directories(dir / "self");
    dir.write("self/stat", stat);
    dir.write("self/status", status);
    if (io) dir.write("self/io", *io);
    dir.write("uptime", uptime);
  }
};

// A stat line whose command name holds blanks and a parenthesis; utime 250, stime 50, start 1000.
const std::string kStat =
    "4242 (tolvane (x) 2) S 1 4242 4242 0 -1 4194560 5000 0 0 0 250 50 0 0 20 0 12 0 1000 123456789 "
    "25000 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 3 0 0 0 0 0\n";
const std::string kStatus =
    "Name:\ttolvane\nState:\tS (sleeping)\nVmPeak:\t  900000 kB\nVmRSS:\t  445312 kB\nThreads:\t12\n";
const std::string kIo =
    "rchar: 900000000\nwchar: 1000\nsyscr: 10\nsyscw: 2\nread_bytes: 20000000\nwrite_bytes: 0\n"
    "cancelled_write_bytes: 0\n";

TEST(ProcReaders, ReadTheFixtureFiles) {
  ProcFixture proc(kStat, kStatus, kIo, "30.00 100.00\n");
  const auto times = readProcessTimes(proc.dir.path());
  ASSERT_TRUE(times);
  EXPECT_EQ(times->cpuTicks, 300u);
  EXPECT_EQ(times->startTicks, 1000u);
  EXPECT_EQ(readResidentBytes(proc.dir.path()), std::optional<uint64_t>(445312ull * 1024));
  EXPECT_EQ(readDiskReadBytes(proc.dir.path()), std::optional<uint64_t>(20'000'000));
  EXPECT_EQ(readUptimeSeconds(proc.dir.path()), std::optional<double>(30.0));
  const ProcessReadings r = readProcessReadings(proc.dir.path(), 100);
  EXPECT_EQ(r.cpuSeconds, std::optional<double>(3.0));
  EXPECT_EQ(r.startSeconds, std::optional<double>(10.0));
}

TEST(ProcReaders, MissingOrMalformedFilesGiveNothing) {
  // Some kernels deny <proc>/self/io: the other figures are still read.
  ProcFixture noIo(kStat, kStatus, std::nullopt, "30.00 100.00\n");
  EXPECT_FALSE(readDiskReadBytes(noIo.dir.path()));
  EXPECT_TRUE(readProcessTimes(noIo.dir.path()));
  EXPECT_TRUE(readResidentBytes(noIo.dir.path()));

  const struct {
    const char* stat;
    const char* status;
    const char* io;
    const char* uptime;
  } broken[] = {
      {"", "", "", ""},
      {"4242 tolvane S 1 2 3", "VmRSS: lots kB\n", "read_bytes:\n", "soon"},
      {"4242 (tolvane) S 1 2 3 4 5 6 7 8 9 x 50 0 0 0 0 0 0 1000\n", "VmRSS:\t12 MB\n", "read_bytes: -5\n", "-3 1"},
      {"4242 (tolvane) S", "VmRSS:\t18446744073709551615 kB\n", "read_bytes: 99999999999999999999999\n", "nan 1"},
  };
  for (const auto& b : broken) {
    ProcFixture proc(b.stat, b.status, std::string(b.io), b.uptime);
    EXPECT_FALSE(readProcessTimes(proc.dir.path())) << b.stat;
    EXPECT_FALSE(readResidentBytes(proc.dir.path())) << b.status;
    EXPECT_FALSE(readDiskReadBytes(proc.dir.path())) << b.io;
    EXPECT_FALSE(readUptimeSeconds(proc.dir.path())) << b.uptime;
  }
  // No folder at all.
  const ProcessReadings none = readProcessReadings("/nonexistent-proc-root");
  EXPECT_FALSE(none.cpuSeconds || none.residentBytes || none.diskReadBytes || none.uptimeSeconds);
}

TEST(ProcReaders, ThisProcessCanBeRead) {
  const ProcessReadings r = readProcessReadings();
  ASSERT_TRUE(r.cpuSeconds && r.startSeconds && r.uptimeSeconds && r.residentBytes);
  EXPECT_GT(*r.residentBytes, 0u);
  EXPECT_LE(*r.startSeconds, *r.uptimeSeconds + 1.0);
}

TEST(StatusSamplerTest, RatesFromTheStartThenBetweenSamples) {
  StatusSampler sampler;
  ProcessReadings r;
  r.cpuSeconds = 3.0;  // since the start at 10 s after boot
  r.startSeconds = 10.0;
  r.uptimeSeconds = 30.0;
  r.residentBytes = 456'000'000;
  r.diskReadBytes = 20'000'000;
  StatusSample first = sampler.sample(r, 250'000'000, 12'340'000);
  EXPECT_EQ(first.cpu, "CPU:15.0%");  // 3 s of CPU over 20 s
  EXPECT_EQ(first.memory, std::optional<std::string>("Mem:706Mb"));
  EXPECT_EQ(first.disk, "Disk:1.0Mb/s");  // 20 MB over 20 s
  EXPECT_EQ(first.texmem, "Texmem:12.3Mb");

  // Five seconds later: 0.615 s more CPU, 4'999'995 bytes more read.
  r.uptimeSeconds = 35.0;
  r.cpuSeconds = 3.615;
  r.diskReadBytes = 24'999'995;
  StatusSample second = sampler.sample(r, 0, 0);
  EXPECT_EQ(second.cpu, "CPU:12.3%");
  EXPECT_EQ(second.disk, "Disk:1000.0Kb/s");
  EXPECT_EQ(second.memory, std::optional<std::string>("Mem:456Mb"));

  // The io file goes away: the disk text says so, and the next good reading is measured from the
  // last good one.
  r.uptimeSeconds = 40.0;
  r.diskReadBytes.reset();
  r.residentBytes = 0;  // a memory figure of 0 leaves the label as it was
  StatusSample third = sampler.sample(r, 0, 0);
  EXPECT_EQ(third.disk, "Disk:N/A");
  EXPECT_FALSE(third.memory);
  r.uptimeSeconds = 45.0;
  r.diskReadBytes = 39'999'995;
  EXPECT_EQ(sampler.sample(r, 0, 0).disk, "Disk:1.5Mb/s");  // 15 MB over 10 s

  // A clock that did not move gives no rate (no division by zero).
  EXPECT_EQ(sampler.sample(r, 0, 0).cpu, "CPU:N/A");
}

// ---- The tracker ----

struct Notice {
  enum Kind { kLoad, kUnload, kFailedLoad, kGPU, kGone, kNoID } kind;
  std::string id;
  uint64_t bytes = 0;
  TextureSourceSubType subType = TextureSourceSubType::kVT;
};

void post(NotificationCenter& center, const Notice& n) {
  switch (n.kind) {
    case Notice::kLoad:
    case Notice::kUnload:
    case Notice::kFailedLoad: {
      LoadramNotice notice;
      notice.kind = n.kind == Notice::kLoad     ? LoadramNotice::Kind::kLoaded
                    : n.kind == Notice::kUnload ? LoadramNotice::Kind::kUnloaded
                                                : LoadramNotice::Kind::kFileError;
      notice.id = n.id;
      notice.sizeBytes = n.bytes;
      notice.subType = n.subType;
      center.post(notice);
      break;
    }
    case Notice::kGPU:
      center.post(ResourceTrackerNotice{false, n.id, n.subType, n.bytes});
      break;
    case Notice::kGone:
      center.post(ResourceTrackerNotice{true, n.id, n.subType, std::nullopt});
      break;
    case Notice::kNoID:
      center.post(ResourceTrackerNotice{false, "", n.subType, n.bytes});
      break;
  }
}

TEST(ResourceTrackerTest, NoticesInOrder) {
  NotificationCenter center;
  ResourceTracker tracker(center);
  const struct {
    Notice notice;
    uint64_t external;
    uint64_t gpu;
  } steps[] = {
      {{Notice::kLoad, "a", 100'000'000}, 100'000'000, 0},
      {{Notice::kLoad, "b", 50'000'000}, 150'000'000, 0},
      {{Notice::kLoad, "a", 70'000'000}, 120'000'000, 0},  // replaces a's size
      // Another kind of source does not count as external memory.
      {{Notice::kLoad, "c", 999, TextureSourceSubType::kHap}, 120'000'000, 0},
      // A failed or refused fill changes nothing.
      {{Notice::kFailedLoad, "b", 1}, 120'000'000, 0},
      {{Notice::kUnload, "b"}, 70'000'000, 0},
      {{Notice::kGPU, "a", 8'000'000}, 70'000'000, 8'000'000},
      {{Notice::kGPU, "t", 4'340'000}, 70'000'000, 12'340'000},
      {{Notice::kGPU, "t", 340'000}, 70'000'000, 8'340'000},  // a total, not an increment
      {{Notice::kNoID, "", 5}, 70'000'000, 8'340'000},
      // A source that is gone leaves every table at once.
      {{Notice::kGone, "a"}, 0, 340'000},
      {{Notice::kGone, "nobody"}, 0, 340'000},
  };
  for (const auto& s : steps) {
    post(center, s.notice);
    EXPECT_EQ(tracker.externalLoadRAM(), s.external) << s.notice.id;
    EXPECT_EQ(tracker.gpuAllocs(), s.gpu) << s.notice.id;
  }
}

TEST(ResourceTrackerTest, ASourceReleasedWhileHoldingItsFramesLeavesTheMemoryFigure) {
  NotificationCenter center;
  ResourceTracker tracker(center);
  TextureSourcePlayers source;
  LoadramNotice loaded;
  loaded.object = &source;
  loaded.kind = LoadramNotice::Kind::kLoaded;
  loaded.id = "0x5581c0d2e3f0";  // the source's address text, as the sources post it
  loaded.sizeBytes = 300'000'000;
  loaded.subType = TextureSourceSubType::kVT;
  center.post(loaded);
  EXPECT_EQ(tracker.externalLoadRAM(), 300'000'000u);
  // The deallocation notice carries the source's guid.
  center.post(ResourceTrackerNotice{true, source.guid(), TextureSourceSubType::kVT, std::nullopt});
  EXPECT_EQ(tracker.externalLoadRAM(), 0u);
}

TEST(ResourceTrackerTest, NoticesFromSeveralThreads) {
  NotificationCenter center;
  ResourceTracker tracker(center);
  constexpr int kThreads = 6;
  constexpr int kSources = 40;
  // Each thread owns its sources: it loads them, reports their GPU memory several times, unloads
  // every other one and lets every third go; readers sample the sums all the while.
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)tracker.externalLoadRAM();
      (void)tracker.gpuAllocs();
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&center, t] {
      for (int s = 0; s < kSources; ++s) {
        const std::string id = std::to_string(t) + "/" + std::to_string(s);
        post(center, {Notice::kLoad, id, 1'000'000});
        for (uint64_t gpu = 1; gpu <= 3; ++gpu) post(center, {Notice::kGPU, id, gpu * 1000});
        if (s % 2 == 1) post(center, {Notice::kUnload, id});
        if (s % 3 == 2) post(center, {Notice::kGone, id});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
  // Per thread: sources kept in memory are even and not gone; sources kept on the GPU are not gone.
  uint64_t external = 0;
  uint64_t gpu = 0;
  for (int s = 0; s < kSources; ++s) {
    const bool gone = s % 3 == 2;
    if (!gone && s % 2 == 0) external += 1'000'000;
    if (!gone) gpu += 3000;
  }
  EXPECT_EQ(tracker.externalLoadRAM(), external * kThreads);
  EXPECT_EQ(tracker.gpuAllocs(), gpu * kThreads);
}

}  // namespace
}  // namespace tolvane
