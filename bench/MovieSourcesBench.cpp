// Movie sources decoded through FFmpeg (TextureSourceAVF, TextureSourceVT, TextureSourceHAP),
// measured against FFmpeg's own decoder in the same run. Every section says what it times; wall
// time comes from CLOCK_MONOTONIC, CPU time from CLOCK_PROCESS_CPUTIME_ID (every thread of the
// process: decoder threads, conversion threads, the GL driver's threads).
//
//  1. Clip start: 1080p H.264 (B-frames), ProRes 422 and Hap at 30 and 60 fps, one clip and four
//     clips started together. Each source is made at the clip's first frame; once it is ready to
//     draw, a render loop runs in real time from frame 0 (each display tick asks the source for
//     the tick's frame and binds it). Reported: when each of the first 30 frames reached memory,
//     in ms after play start ("b": before the start, "-": never, the decoder skipped it to catch
//     up), how many frames reached memory after they were due, and how many binds showed a held
//     frame (a picture other than the one due). Each case runs five times, the cases alternating;
//     printed: the counts of every run, their medians, and the first run's "reached" row. The
//     sources convert where they do by default (on the CPU with a software renderer), or where
//     TOLVANE_BENCH_CONVERSION says ("gpu" or "cpu").
//  2. Sequential decode-and-upload of 600-frame 1080p files: the source driven as fast as it goes
//     (request a frame, wait until it is in memory, bind it, which uploads it, then glFinish, so
//     the upload and the GPU conversion have run before the next frame) against FFmpeg's decoder
//     in this process (libavcodec with its own threads, default thread count; timed from the first
//     packet read to the last frame received): decoding only, and decoding plus swscale conversion
//     to RGBA (one thread, as `ffmpeg -pix_fmt rgba` runs it). The source runs both ways: its
//     pictures converted to RGBA on the GPU (planes uploaded, converted by a draw into the
//     texture; the default) and on the CPU by the decoder. On the software renderer (llvmpipe) the
//     GPU conversion is CPU work too, done by the driver's threads inside the bind and glFinish:
//     it is in the source's wall time and its CPU time. The four runs alternate, five times;
//     medians and the ratio of frame rates.
//  3. Random access through the source (H.264, 1080p, 2-second GOP): 60 requests for arbitrary
//     frames, each timed from the request to the end of its bind (glFinish); mean and worst
//     against decoding one GOP with FFmpeg's decoder from its keyframe plus one upload.
//  4. The render queue's share of one 1080p frame: the planes' upload and the conversion draw
//     against an upload of the same frame as RGBA, each ending with glFinish (on llvmpipe the draw
//     runs on the driver's threads: wall time and all threads' CPU time).
//
// Usage: bench_movie_sources [SECTIONS [CODEC]] ; SECTIONS picks sections by number ("2", "13";
// all by default; section 3 runs section 2 too, for its upload time); CODEC limits section 1 to
// the clips whose codec name contains it ("ProRes", "H.264", "Hap"). Runs headless (SDL offscreen
// driver). Fixtures are made with the ffmpeg command line in a temp folder first (about a
// minute) and removed at the end; with TOLVANE_BENCH_FIXTURES=<folder> they are made there only
// when missing and kept (for comparing builds on the same files).

#include <epoxy/gl.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/GLContext.h"
#include "engine/platform/Log.h"
#include "engine/platform/Memory.h"
#include "engine/sources/FFmpegFile.h"
#include "engine/sources/MovieIndex.h"
#include "engine/sources/PictureConverter.h"
#include "engine/sources/TextureSourceAVF.h"
#include "engine/sources/TextureSourceHAP.h"
#include "engine/sources/TextureSourceMovie.h"
#include "engine/sources/TextureSourceVT.h"
#include "engine/sources/YuvToRgbaPass.h"

using namespace tolvane;

namespace {

constexpr int kThroughputFrames = 600;
constexpr int kStartFrames = 30;
constexpr int kRuns = 5;

double nowS(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double wallS() { return nowS(CLOCK_MONOTONIC); }
double cpuS() { return nowS(CLOCK_PROCESS_CPUTIME_ID); }

struct Timing {
  double wall = 0;
  double cpu = 0;
};
Timing timed(const std::function<void()>& work) {
  const double w = wallS();
  const double c = cpuS();
  work();
  return {wallS() - w, cpuS() - c};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// ---- FFmpeg's own decoder, the reference ------------------------------------------------------

struct Reference {
  FormatPtr format;
  CodecContextPtr codec;
  int stream = -1;
};

Reference openReference(const std::filesystem::path& file) {
  Reference r;
  std::string error;
  r.format = openMovieFormat(MediaFile::open(file.string()), &error);
  if (!r.format) return r;
  const AVCodec* codec = nullptr;
  r.stream = av_find_best_stream(r.format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (r.stream < 0 || !codec) return r;
  r.codec.reset(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(r.codec.get(), r.format->streams[r.stream]->codecpar);
  r.codec->thread_count = 0;  // FFmpeg's default: one thread per core
  if (avcodec_open2(r.codec.get(), codec, nullptr) < 0) r.codec.reset();
  return r;
}

// Decodes the whole file (converting each picture to RGBA when toRgba); the pictures received.
int referenceDecode(const std::filesystem::path& file, bool toRgba) {
  Reference r = openReference(file);
  if (!r.codec) return 0;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  FramePtr rgba(av_frame_alloc());
  SwsPtr sws;
  int frames = 0;
  auto receive = [&] {
    while (avcodec_receive_frame(r.codec.get(), frame.get()) == 0) {
      if (toRgba) {
        if (!sws) {
          sws.reset(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr));
          rgba->format = AV_PIX_FMT_RGBA;
          rgba->width = frame->width;
          rgba->height = frame->height;
          av_frame_get_buffer(rgba.get(), 64);
        }
        sws_scale_frame(sws.get(), rgba.get(), frame.get());
      }
      ++frames;
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(r.format.get(), packet.get()) >= 0) {
    if (packet->stream_index == r.stream) avcodec_send_packet(r.codec.get(), packet.get());
    av_packet_unref(packet.get());
    receive();
  }
  avcodec_send_packet(r.codec.get(), nullptr);
  receive();
  return frames;
}

// Decodes one GOP from its keyframe (a fresh start at the seek, as a random access makes); the
// wall time in ms.
double referenceGopMs(const std::filesystem::path& file, const MovieIndex& index, uint32_t firstSample,
                      uint32_t gopFrames) {
  Reference r = openReference(file);
  if (!r.codec) return 0;
  const uint32_t keyframe = index.keyframeBefore(firstSample);
  const int64_t lastPts = index.samples[std::min<size_t>(firstSample + gopFrames - 1, index.samples.size() - 1)].pts;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  const double start = wallS();
  av_seek_frame(r.format.get(), r.stream, index.packets[keyframe].dts, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(r.codec.get());
  bool done = false;
  while (!done && av_read_frame(r.format.get(), packet.get()) >= 0) {
    if (packet->stream_index == r.stream) avcodec_send_packet(r.codec.get(), packet.get());
    av_packet_unref(packet.get());
    while (!done && avcodec_receive_frame(r.codec.get(), frame.get()) == 0) {
      done = frame->pts >= lastPts;
      av_frame_unref(frame.get());
    }
  }
  return (wallS() - start) * 1000;
}

// ---- Sources -----------------------------------------------------------------------------------

enum class Kind { kAVF, kVT, kHap };

std::unique_ptr<TextureSourcePlayers> makeSource(Kind kind, const std::filesystem::path& file) {
  switch (kind) {
    case Kind::kAVF:
      return std::make_unique<TextureSourceAVF>(file, 0, GLContext::current(), MediaTime::zero(), true);
    case Kind::kVT:
      return std::make_unique<TextureSourceVT>(file, 0, GLContext::current(), MediaTime::zero(), true);
    case Kind::kHap:
      return std::make_unique<TextureSourceHAP>(file, 0, GLContext::current(), MediaTime::zero(), true);
  }
  return nullptr;
}

// Until the source can be played: the movie players are ready to draw after their first load; the
// Hap source has loaded when its constructor returns (it becomes ready with its first frame).
void waitUntilLoaded(const TextureSourcePlayers& source, Kind kind) {
  while (!source.cache() || (kind != Kind::kHap && !source.isReadyToDraw()))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void unbindAll() {
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_TEXTURE_RECTANGLE);
}

// ---- 1. Clip start ------------------------------------------------------------------------------

struct StartResult {
  std::vector<double> reachedMs;  // first clip's frames 0..29; < 0: before the start
  int late = 0;                   // frames (all clips) that reached memory after they were due
  int never = 0;                  // frames (all clips) never in memory (the decoder skipped them)
  int heldBinds = 0;              // binds (all clips) that showed another picture than the one due
  double worstLateMs = 0;
};

StartResult startClips(Kind kind, const std::filesystem::path& file, int rate, int clips) {
  std::vector<std::unique_ptr<TextureSourcePlayers>> sources;
  for (int c = 0; c < clips; ++c) sources.push_back(makeSource(kind, file));
  for (auto& s : sources) waitUntilLoaded(*s, kind);
  std::vector<std::vector<double>> reached(static_cast<size_t>(clips), std::vector<double>(kStartFrames, 1e9));
  std::atomic<bool> stop{false};
  const double start = wallS();
  // Watches the frames reach memory (every 0.2 ms).
  std::thread watcher([&] {
    while (!stop.load()) {
      const double t = (wallS() - start) * 1000;
      for (int c = 0; c < clips; ++c) {
        auto cache = sources[static_cast<size_t>(c)]->cache();
        for (int n = 0; n < kStartFrames; ++n) {
          double& r = reached[static_cast<size_t>(c)][static_cast<size_t>(n)];
          if (r > 1e8 && cache->samples()[static_cast<size_t>(n)]->inRAM()) r = t;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  StartResult result;
  const double periodS = 1.0 / rate;
  for (int k = 0; k < kStartFrames; ++k) {
    const double due = start + k * periodS;
    while (wallS() < due) std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (auto& s : sources) {
      const MediaTime t = s->cache()->samples()[static_cast<size_t>(k)]->PTS();
      s->updateForTime(t);
      s->bindTextureForTime(t, GL_TEXTURE0);
      if (!(s->shownTime() == t)) ++result.heldBinds;
      unbindAll();
      s->freeUnusedData();
    }
    glFlush();
  }
  // A frame not seen yet by the end is counted when it arrives.
  const double deadline = wallS() + 5;
  while (wallS() < deadline) {
    bool all = true;
    for (auto& row : reached)
      for (double r : row) all = all && r < 1e8;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  watcher.join();
  // A frame first seen before the render loop started (the first poll is at about 0 ms) counts as
  // there before the start.
  for (auto& row : reached)
    for (double& r : row)
      if (r < 0.2) r = -1;
  for (const auto& row : reached)
    for (int n = 0; n < kStartFrames; ++n) {
      if (row[static_cast<size_t>(n)] > 1e8) {
        ++result.never;
        continue;
      }
      const double lateBy = row[static_cast<size_t>(n)] - n * periodS * 1000;
      if (lateBy > 0) {
        ++result.late;
        result.worstLateMs = std::max(result.worstLateMs, lateBy);
      }
    }
  result.reachedMs = reached[0];
  return result;
}

// ---- 2. Sequential throughput -------------------------------------------------------------------

struct PlayResult {
  Timing timing;
  int notBound = 0;
  double bindMs = 0;  // per frame: choosing, uploading, converting (up to glFinish)
};

PlayResult playThrough(TextureSourcePlayers& source, int frames) {
  PlayResult result;
  auto cache = source.cache();
  auto timeOf = [&](int n) { return cache->samples()[static_cast<size_t>(n)]->PTS(); };
  double bindS = 0;
  result.timing = timed([&] {
    source.updateForTime(timeOf(0));
    for (int n = 0; n < frames; ++n) {
      while (!cache->samples()[static_cast<size_t>(n)]->inRAM()) std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (n + 1 < frames) source.updateForTime(timeOf(n + 1));
      const double b = wallS();
      if (!source.bindTextureForTime(timeOf(n), GL_TEXTURE0) || !(source.shownTime() == timeOf(n))) ++result.notBound;
      glFinish();  // the upload and any conversion draw have run
      bindS += wallS() - b;
      unbindAll();
      source.freeUnusedData();
    }
    glFinish();
  });
  result.bindMs = bindS * 1000 / frames;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  tolvane::keepFreedMemoryForReuse();  // as the engine does
  const std::string sections = argc > 1 ? argv[1] : "1234";
  const std::string startCodec = argc > 2 ? argv[2] : "";
  auto wanted = [&](char section) { return sections.find(section) != std::string::npos; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  log::setStderrEnabled(false);

  if (const char* conversion = std::getenv("TOLVANE_BENCH_CONVERSION")) {
    const std::string c = conversion;
    TextureSourceMovie::setConversion(c == "gpu"   ? TextureSourceMovie::Conversion::kGPU
                                      : c == "cpu" ? TextureSourceMovie::Conversion::kCPU
                                                   : TextureSourceMovie::Conversion::kByRenderer);
  }
  const char* keptFixtures = std::getenv("TOLVANE_BENCH_FIXTURES");
  char pattern[] = "/tmp/tolvane-bench-movies-XXXXXX";
  if (keptFixtures) std::filesystem::create_directories(keptFixtures);
  if (!keptFixtures && !mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = keptFixtures ? keptFixtures : pattern;
  const std::string lavfi = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=";
  const std::string h264Options = " -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -bf 2 -sc_threshold 0 -g ";
  const std::string proresOptions = " -c:v prores_ks -profile:v 2";  // 422, 10-bit 4:2:2
  const std::string hapOptions = " -c:v hap -format hap";
  auto make = [&](const std::string& name, int rate, int frames, const std::string& options) {
    const auto file = dir / name;
    if (keptFixtures && std::filesystem::exists(file)) return file;
    // Made under another name first, so that a kept folder never holds a half-made file.
    const auto part = dir / ("part-" + name);
    if (!run(lavfi + std::to_string(rate) + " -frames:v " + std::to_string(frames) + options + " '" + part.string() + "'")) {
      std::fprintf(stderr, "ffmpeg could not make %s\n", name.c_str());
      std::exit(1);
    }
    std::filesystem::rename(part, file);
    return file;
  };
  std::printf("Making 1080p fixtures in %s ...\n", dir.c_str());
  struct StartFile {
    const char* codec;
    Kind kind;
    int rate;
    std::filesystem::path file;
  };
  std::vector<StartFile> startFiles;
  for (int rate : {30, 60}) {
    if (!wanted('1')) break;
    const int frames = kStartFrames + 30;
    startFiles.push_back({"H.264", Kind::kAVF, rate,
                          make("start-h264-" + std::to_string(rate) + ".mp4", rate, frames, h264Options + std::to_string(2 * rate))});
    startFiles.push_back({"ProRes 422", Kind::kVT, rate, make("start-prores-" + std::to_string(rate) + ".mov", rate, frames, proresOptions)});
    startFiles.push_back({"Hap", Kind::kHap, rate, make("start-hap-" + std::to_string(rate) + ".mov", rate, frames, hapOptions)});
  }
  const auto h264 = make("h264-1080p30.mp4", 30, kThroughputFrames, h264Options + "60");
  const auto prores = make("prores422-1080p30.mov", 30, kThroughputFrames, proresOptions);

  auto context = GLContext::create("bench");
  if (!context || !context->makeCurrent()) {
    std::fprintf(stderr, "no GL context\n");
    return 1;
  }
  std::printf("GL renderer: %s; %u hardware threads; load average at start: ", GLContext::rendererString().c_str(),
              std::thread::hardware_concurrency());
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) std::printf("%s", line);
    std::fclose(f);
  }
  std::printf("\n");

  // ---- 1 ----
  if (wanted('1'))
    std::printf("1. Clip start in real time from frame 0 (1080p). 'reached': ms after play start when each of\n"
              "   frames 0..29 was in memory (b = before the start, - = never); frame n is due at n x period.\n");
  // Every case once per round, so that the runs of one case spread over the whole section.
  struct StartCase {
    const StartFile* file;
    int clips;
    std::vector<StartResult> runs;
  };
  std::vector<StartCase> startCases;
  for (const StartFile& f : startFiles)
    for (int clips : {1, 4})
      if (std::string(f.codec).find(startCodec) != std::string::npos) startCases.push_back({&f, clips, {}});
  for (int runNo = 0; runNo < kRuns; ++runNo)
    for (StartCase& c : startCases) c.runs.push_back(startClips(c.file->kind, c.file->file, c.file->rate, c.clips));
  for (const StartCase& c : startCases) {
    const StartFile& f = *c.file;
    const int clips = c.clips;
    auto medianOf = [&](auto field) {
      std::vector<double> v;
      for (const StartResult& r : c.runs) v.push_back(static_cast<double>(field(r)));
      return median(v);
    };
    auto listOf = [&](auto field) {
      std::string text;
      for (const StartResult& r : c.runs) {
        if (!text.empty()) text += '/';
        text += std::to_string(field(r));
      }
      return text;
    };
    auto held = [](const StartResult& r) { return r.heldBinds; };
    auto late = [](const StartResult& r) { return r.late; };
    auto never = [](const StartResult& r) { return r.never; };
    std::printf("   %-10s %2d fps, %d clip%s: binds showing a held frame (of %d) median %3.0f [%s]; late frames "
                "median %3.0f [%s], worst %.1f ms late (median); never decoded median %.0f [%s]\n",
                f.codec, f.rate, clips, clips > 1 ? "s" : " ", clips * kStartFrames, medianOf(held),
                listOf(held).c_str(), medianOf(late), listOf(late).c_str(),
                medianOf([](const StartResult& r) { return r.worstLateMs; }), medianOf(never),
                listOf(never).c_str());
    {
      const StartResult& r = c.runs.front();
      std::printf("      reached (first run):");
      for (double ms : r.reachedMs) {
        if (ms < 0)
          std::printf(" b");
        else if (ms > 1e8)
          std::printf(" -");
        else
          std::printf(" %.0f", ms);
      }
      std::printf("\n");
    }
  }

  // ---- 2 ---- (section 3 compares with its upload time)
  double uploadMs = 0;
  if (wanted('2') || wanted('3')) {
    std::printf("\n2. Sequential decode-and-upload, %d frames of 1080p30, medians of %d alternated runs\n", kThroughputFrames,
                kRuns);
    std::printf("   %-22s %9s %9s %9s %9s %9s %7s %7s %8s\n", "", "source", "ffmpeg", "ratio", "ffm+rgba", "ratio",
                "src cpu", "ffm cpu", "bind ms");
    for (auto [name, file, kind] : {std::tuple{"H.264, AVF", h264, Kind::kAVF}, std::tuple{"ProRes 422, VT", prores, Kind::kVT}}) {
      std::vector<double> refFps, rgbaFps, refCpu;
      struct Way {
        const char* label;
        bool onGPU;
        std::vector<double> fps, cpu, bindMs;
        int notBound = 0;
      };
      const TextureSourceMovie::Conversion conversionBefore = TextureSourceMovie::conversion();
      std::array<Way, 2> ways{Way{"GPU conversion", true, {}, {}, {}, 0}, Way{"CPU conversion", false, {}, {}, {}, 0}};
      for (int runNo = 0; runNo < kRuns; ++runNo) {
        int frames = 0;
        const Timing ref = timed([&] { frames = referenceDecode(file, false); });
        refFps.push_back(frames / ref.wall);
        refCpu.push_back(ref.cpu / ref.wall);
        const Timing rgba = timed([&] { frames = referenceDecode(file, true); });
        rgbaFps.push_back(frames / rgba.wall);
        for (Way& way : ways) {
          TextureSourceMovie::setConversion(way.onGPU ? TextureSourceMovie::Conversion::kGPU
                                                      : TextureSourceMovie::Conversion::kCPU);
          auto source = makeSource(kind, file);
          waitUntilLoaded(*source, kind);
          PlayResult r = playThrough(*source, kThroughputFrames);
          way.fps.push_back(kThroughputFrames / r.timing.wall);
          way.cpu.push_back(r.timing.cpu / r.timing.wall);
          way.bindMs.push_back(r.bindMs);
          way.notBound += r.notBound;
        }
      }
      TextureSourceMovie::setConversion(conversionBefore);
      const double f = median(refFps), c = median(rgbaFps);
      std::printf("   %s\n", name);
      for (const Way& way : ways) {
        const double s = median(way.fps);
        std::printf("     %-20s %9.1f %9.1f %8.2fx %9.1f %8.2fx %6.1fc %6.1fc %8.2f%s\n", way.label, s, f, s / f, c,
                    s / c, median(way.cpu), median(refCpu), median(way.bindMs),
                    way.notBound ? "  (frames not bound!)" : "");
      }
      // Section 3's source converts where sources do by default.
      if (kind == Kind::kAVF) uploadMs = median(ways[TextureSourceMovie::convertsOnGPU() ? 0 : 1].bindMs);
    }
    std::printf("   frame rates in frames per wall second; cpu in cores busy on average (all threads' CPU time /\n"
                "   wall time, the GL driver's threads included); bind: choose + upload + conversion draw, to\n"
                "   glFinish, per frame\n");
  }

  // ---- 3 ----
  if (wanted('3')) {
    std::printf("\n3. Random access through the source, H.264 1080p30 with a 2-second GOP (60 frames)\n");
    {
      auto index = openMovieIndex(h264.string());
      std::vector<double> gops;
      for (uint32_t g = 0; g < 5; ++g) gops.push_back(referenceGopMs(h264, *index, g * 60, 60));
      const double gopMs = median(gops);
      auto source = makeSource(Kind::kAVF, h264);
      waitUntilLoaded(*source, Kind::kAVF);
      auto cache = source->cache();
      std::mt19937 random(5);
      std::uniform_int_distribution<int> pick(0, kThroughputFrames - 1);
      std::vector<double> ms;
      for (int i = 0; i < 60; ++i) {
        const int n = pick(random);
        const MediaTime t = cache->samples()[static_cast<size_t>(n)]->PTS();
        const double start = wallS();
        source->updateForTime(t);
        while (!cache->samples()[static_cast<size_t>(n)]->inRAM()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        source->bindTextureForTime(t, GL_TEXTURE0);
        glFinish();
        ms.push_back((wallS() - start) * 1000);
        unbindAll();
        source->freeUnusedData();
      }
      const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
      const double worst = *std::max_element(ms.begin(), ms.end());
      std::printf("   one GOP by FFmpeg's decoder from its keyframe: %.1f ms (median of %zu); one bind (upload + conversion) %.1f ms\n", gopMs,
                  gops.size(), uploadMs);
      std::printf("   arbitrary frame through the source: mean %.1f ms, median %.1f, worst %.1f  (worst / (GOP + upload) = %.2f)\n",
                  mean, median(ms), worst, worst / (gopMs + uploadMs));
    }
  }

  // ---- 4 ----
  if (wanted('4')) {
    std::printf("\n4. The render queue's share per 1080p frame, each ending with glFinish (ms, wall; cores busy):\n");
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P10LE}) {
      FramePtr frame(av_frame_alloc());
      frame->format = format;
      frame->width = 1920;
      frame->height = 1080;
      frame->colorspace = AVCOL_SPC_BT709;
      av_frame_get_buffer(frame.get(), 0);
      for (int i = 0; i < 3; ++i)
        std::memset(frame->data[i], 0x60 + 16 * i, static_cast<size_t>(frame->linesize[i]) * (i == 0 || format != AV_PIX_FMT_YUV420P ? 1080 : 540));
      auto planar = wrapPlanarFrame(frame.get());
      GLTexture texture = GLTexture::generate();
      glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
      glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, 1920, 1080, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      glBindTexture(GL_TEXTURE_RECTANGLE, 0);
      YuvToRgbaPass pass;
      std::vector<uint8_t> rgba(1920 * 1080 * 4, 0x80);
      auto each = [&](const std::function<void()>& work) {
        for (int i = 0; i < 5; ++i) work();
        glFinish();
        const Timing t = timed([&] {
          for (int i = 0; i < 50; ++i) {
            work();
            glFinish();
          }
        });
        return std::pair{t.wall * 1000 / 50, t.cpu / t.wall};
      };
      auto [gpuMs, gpuCores] = each([&] { pass.draw(*planar, GL_TEXTURE_RECTANGLE, texture.name()); });
      auto [rgbaMs, rgbaCores] = each([&] {
        glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
        glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, 1920, 1080, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
      });
      std::printf("   %-14s planes up + conversion draw %.2f ms (%.1fc); RGBA upload alone %.2f ms (%.1fc)\n",
                  av_get_pix_fmt_name(format), gpuMs, gpuCores, rgbaMs, rgbaCores);
    }
  }

  context.reset();
  if (!keptFixtures) std::filesystem::remove_all(dir);
  return 0;
}
