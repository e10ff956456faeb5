// Movie sources decoded through FFmpeg, measured side by side with FFmpeg's own command line on
// the same files in one run:
//  1. resident memory while playing a 1080p file in real time, and the frames the cache holds;
//  2. sequential decode-and-upload throughput (a render loop that binds every frame) of a 1080p
//     H.264 and a 1080p ProRes file, against `ffmpeg -i FILE -f null -` (decoding only) and
//     `ffmpeg -i FILE -pix_fmt rgba -f null -` (decoding and the same colour conversion);
//  3. random access: time to deliver an arbitrary frame of a 1080p H.264 file with a 2-second
//     GOP, against the time to decode one GOP.
// The files are made with the ffmpeg command line in a temp folder first (this takes a while).
//
// Usage: bench_movie_sources [seconds of H.264] ; runs headless (SDL offscreen driver).

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/GLContext.h"
#include "engine/platform/Log.h"
#include "engine/sources/MovieDecoder.h"
#include "engine/sources/TextureSourceAVF.h"
#include "engine/sources/TextureSourceVT.h"

using namespace tolvane;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Resident memory of this process in MiB (VmRSS of /proc/self/status).
double residentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Frames per second of `ffmpeg -i FILE [extra] -f null -` (best of two runs).
double ffmpegFps(const std::filesystem::path& file, int frames, const std::string& extra = "") {
  double best = 0;
  for (int i = 0; i < 2; ++i) {
    auto start = Clock::now();
    run("ffmpeg -hide_banner -loglevel error -nostdin -i '" + file.string() + "' " + extra + " -f null - ");
    best = std::max(best, frames / secondsSince(start));
  }
  return best;
}

// A render loop as fast as the source allows: each frame is requested, waited for, bound
// (uploaded) and released; the next frame is requested before the current one is bound, as a
// render loop running ahead of the display does.
struct PlayResult {
  double fps = 0;
  double peakRssMiB = 0;
  size_t peakFramesInMemory = 0;
  int wrongFrames = 0;
  double waitMs = 0;  // per frame, the render loop waiting for the decoder
  double bindMs = 0;  // per frame, choosing and uploading
};

PlayResult playThrough(TextureSourceMovie& source, int frames) {
  PlayResult result;
  auto index = source.movieIndex();
  auto cache = source.cache();
  auto timeOf = [&](int n) { return index->timeFromTicks(index->samples[static_cast<size_t>(n)].pts); };
  auto ready = [&](int n) {
    auto f = cache->samples()[static_cast<size_t>(n)];
    return f->inRAM();
  };
  source.updateForTime(timeOf(0));
  auto start = Clock::now();
  double waitS = 0, bindS = 0;
  for (int n = 0; n < frames; ++n) {
    auto w = Clock::now();
    while (!ready(n)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    waitS += secondsSince(w);
    if (n + 1 < frames) source.updateForTime(timeOf(n + 1));
    auto b = Clock::now();
    if (!source.bindTextureForTime(timeOf(n), GL_TEXTURE0)) ++result.wrongFrames;
    bindS += secondsSince(b);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    source.freeUnusedData();
    if (n % 25 == 0) {
      result.peakRssMiB = std::max(result.peakRssMiB, residentMiB());
      size_t held = 0;
      for (const auto& s : cache->samples()) held += s->hasPixelBuffer() ? 1 : 0;
      result.peakFramesInMemory = std::max(result.peakFramesInMemory, held);
    }
  }
  glFinish();
  result.fps = frames / secondsSince(start);
  result.waitMs = waitS * 1000 / frames;
  result.bindMs = bindS * 1000 / frames;
  return result;
}

template <class Source>
std::unique_ptr<Source> open(const std::filesystem::path& file, bool accelerated) {
  auto source = std::make_unique<Source>(file, 0, GLContext::current(), MediaTime::zero(), accelerated);
  while (!source->isReadyToDraw()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return source;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  log::setStderrEnabled(false);
  const int h264Seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 12;
  const int fps = 25;
  const int h264Frames = h264Seconds * fps;
  const int proresFrames = 6 * fps;

  auto dir = std::filesystem::temp_directory_path() / ("tolvane-bench-movies-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto h264 = dir / "h264-1080p.mp4";
  const auto prores = dir / "prores-1080p.mov";
  std::printf("Making 1080p fixtures in %s ...\n", dir.c_str());
  const std::string src = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=25 ";
  if (!run(src + "-frames:v " + std::to_string(h264Frames) +
           " -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -bf 2 '" +
           h264.string() + "'") ||
      !run(src + "-frames:v " + std::to_string(proresFrames) + " -c:v prores_ks -profile:v 2 '" + prores.string() +
           "'")) {
    std::fprintf(stderr, "ffmpeg could not make the fixtures\n");
    return 1;
  }

  auto context = GLContext::create("bench");
  if (!context || !context->makeCurrent()) {
    std::fprintf(stderr, "no GL context\n");
    return 1;
  }
  std::printf("GL renderer: %s, %u hardware threads\n\n", GLContext::rendererString().c_str(),
              std::thread::hardware_concurrency());

  // ---- 1. Memory while playing (first, in a fresh process) -------------------------------------------------------------
  std::printf("1. Resident memory while playing H.264 1080p in real time (25 fps, 4 s)\n");
  {
    const double before = residentMiB();
    auto source = open<TextureSourceAVF>(h264, true);
    auto index = source->movieIndex();
    auto cache = source->cache();
    double peak = 0;
    size_t peakFrames = 0;
    auto start = Clock::now();
    for (int frame = 0; frame < 100; ++frame) {
      const MediaTime t = MediaTime::fromSeconds(frame / 25.0);
      source->updateForTime(t);
      source->bindTextureForTime(t, GL_TEXTURE0);
      source->freeUnusedData();
      size_t held = 0;
      for (const auto& s : cache->samples()) held += s->hasPixelBuffer() ? 1 : 0;
      peakFrames = std::max(peakFrames, held);
      peak = std::max(peak, residentMiB());
      std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (frame + 1)));
    }
    std::printf("   before the source %.0f MiB, peak while playing %.0f MiB, decoded frames held at most %zu "
                "(%.1f MiB of pictures)\n",
                before, peak, peakFrames, peakFrames * 1920.0 * 1080 * 4 / (1 << 20));
    std::printf("   binds: exact %llu, next %llu, previous %llu, none %llu\n",
                static_cast<unsigned long long>(source->bindStatusCount(BindStatus::kBound)),
                static_cast<unsigned long long>(source->bindStatusCount(BindStatus::kNextUsed)),
                static_cast<unsigned long long>(source->bindStatusCount(BindStatus::kPreviousUsed)),
                static_cast<unsigned long long>(source->bindStatusCount(BindStatus::kNotInRAM)));
  }
    std::printf("\n");
  // ---- 2. Sequential throughput ------------------------------------------------------------
  std::printf("2. Sequential decode-and-upload throughput (frames per second)\n");
  std::printf("   %-34s %8s %8s %6s %9s %6s %9s %6s\n", "", "source", "ffmpeg", "ratio", "ffm+rgba", "ratio",
              "peak RSS", "frames");
  struct Case {
    const char* name;
    std::filesystem::path file;
    int frames;
    bool avf;
    bool accelerated;
  };
  const Case cases[] = {
      {"H.264 1080p, AVF, PBO upload", h264, h264Frames, true, true},
      {"H.264 1080p, AVF, CPU upload", h264, h264Frames, true, false},
      {"ProRes 422 1080p, VT, PBO upload", prores, proresFrames, false, true},
      {"ProRes 422 1080p, VT, CPU upload", prores, proresFrames, false, false},
  };
  double h264Gop = 0;
  for (const Case& c : cases) {
    const double reference = ffmpegFps(c.file, c.frames);
    const double converting = ffmpegFps(c.file, c.frames, "-pix_fmt rgba");
    std::unique_ptr<TextureSourceMovie> source;
    if (c.avf)
      source = open<TextureSourceAVF>(c.file, c.accelerated);
    else
      source = open<TextureSourceVT>(c.file, c.accelerated);
    PlayResult r = playThrough(*source, c.frames);
    std::printf("   %-34s %8.1f %8.1f %5.2fx %9.1f %5.2fx %5.0f MiB %6zu%s\n", c.name, r.fps, reference,
                r.fps / reference, converting, r.fps / converting, r.peakRssMiB, r.peakFramesInMemory,
                r.wrongFrames ? "  (frames not bound!)" : "");
    std::printf("   %-34s render loop per frame: %.2f ms waiting for the decoder, %.2f ms binding\n", "",
                r.waitMs, r.bindMs);
  }

  // Decoding alone (no upload, no render loop), for the cost split.
  std::printf("\n   Decoder alone (decode + colour conversion, sequential):\n");
  for (auto [name, file, mode, frames] :
       {std::tuple{"H.264 1080p, continuous", h264, DecodeMode::kContinuous, h264Frames},
        std::tuple{"ProRes 1080p, single sample", prores, DecodeMode::kSingleSample, proresFrames}}) {
    auto index = openMovieIndex(file.string());
    MovieDecoderOptions options;
    options.mode = mode;
    auto decoder = MovieDecoder::open(index, options, "bench");
    auto start = Clock::now();
    for (int n = 0; n < frames; ++n) decoder->decodeSample(static_cast<uint32_t>(n));
    std::printf("   %-34s %9.1f\n", name, frames / secondsSince(start));
  }

  // ---- 3. Random access --------------------------------------------------------------------
  std::printf("\n3. Random access, H.264 1080p with a 2-second GOP (50 frames)\n");
  {
    auto index = openMovieIndex(h264.string());
    MovieDecoderOptions options;
    auto decoder = MovieDecoder::open(index, options, "bench");
    // One whole GOP from its keyframe (a fresh start, as a random access makes).
    std::vector<double> gops;
    for (int g = 0; g + 1 < h264Seconds / 2; g += 2) {
      decoder->decodeSample(static_cast<uint32_t>(index->samples.size() - 1));  // move elsewhere first
      auto start = Clock::now();
      for (int n = g * 50; n < g * 50 + 50; ++n) decoder->decodeSample(static_cast<uint32_t>(n));
      gops.push_back(secondsSince(start) * 1000);
    }
    std::sort(gops.begin(), gops.end());
    h264Gop = gops[gops.size() / 2];

    std::mt19937 random(5);
    std::uniform_int_distribution<int> pick(0, h264Frames - 1);
    std::vector<double> decodeMs;
    for (int i = 0; i < 60; ++i) {
      const int n = pick(random);
      auto start = Clock::now();
      decoder->decodeSample(static_cast<uint32_t>(n));
      decodeMs.push_back(secondsSince(start) * 1000);
    }
    // Through the source: request, wait for the frame, bind it.
    auto source = open<TextureSourceAVF>(h264, true);
    auto cache = source->cache();
    std::vector<double> sourceMs;
    for (int i = 0; i < 60; ++i) {
      const int n = pick(random);
      const MediaTime t = index->timeFromTicks(index->samples[static_cast<size_t>(n)].pts);
      auto start = Clock::now();
      source->updateForTime(t);
      while (!cache->samples()[static_cast<size_t>(n)]->inRAM()) std::this_thread::yield();
      source->bindTextureForTime(t, GL_TEXTURE0);
      glFinish();
      sourceMs.push_back(secondsSince(start) * 1000);
      source->freeUnusedData();
    }
    auto report = [&](const char* name, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
      std::printf("   %-34s mean %6.1f ms, median %6.1f, p95 %6.1f, max %6.1f  (%.2f of a GOP)\n", name, mean,
                  v[v.size() / 2], v[v.size() * 95 / 100], v.back(), mean / h264Gop);
    };
    std::printf("   %-34s %6.1f ms (median of %zu)\n", "decoding one GOP", h264Gop, gops.size());
    report("arbitrary frame, decoder", decodeMs);
    report("arbitrary frame, source + bind", sourceMs);
  }

  context.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
