// Per-frame cost of showing a 1920x1080 Hap and Hap Q frame: the engine's path (parse the Hap
// sample, undo Snappy, upload the block-compressed planes to GL, and draw them full frame into a
// 1920x1080 target) against FFmpeg's Hap decoder producing RGBA pixels from the same samples.
// Samples are read into memory first, so neither side pays for file reads. The GL side ends each
// frame with glFinish so that the whole cost is counted: on the software renderer (llvmpipe) the
// compressed blocks are decoded while drawing, so the draw is where that cost shows. Hap Q is
// drawn through a small program that converts its scaled YCoCg to RGB, plain Hap through the
// fixed-function pipeline. Figures are per frame: "Time" is wall time (the GL driver's threads
// finish within it because of glFinish), "CPU" the calling thread's CPU time, and the counter
// cpu_all_ms the CPU time of every thread of the process (driver and decoder threads included)
// per frame.
//
// Before the frame loops, the first draw (program build and first frame, timed inside a fresh
// process) is measured with Mesa's shader cache cold (an empty cache folder) and warm (the same
// folder again), five alternated pairs, medians side by side.
//
// Run: build/bench/bench/bench_hap (SDL_VIDEODRIVER=offscreen without a display).

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/GLContext.h"
#include "engine/platform/Log.h"
#include "engine/sources/HapFrame.h"
#include "engine/sources/HapTextures.h"
#include "engine/sources/MovieIndex.h"

namespace tolvane {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 8;

struct Movie {
  std::shared_ptr<const MovieIndex> index;
  std::vector<std::vector<uint8_t>> samples;
};

// One movie per Hap format, made once per run with ffmpeg's encoder in a private folder.
const Movie& movie(const std::string& format) {
  static std::map<std::string, Movie> movies;
  static std::filesystem::path folder;
  if (auto it = movies.find(format); it != movies.end()) return it->second;
  if (folder.empty()) {
    char pattern[] = "/tmp/tolvane-hapbench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    folder = pattern;
    std::atexit([] { std::filesystem::remove_all(folder); });
  }
  const auto file = folder / (format + ".mov");
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=" +
                              std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":r=30 -frames:v " +
                              std::to_string(kFrames) + " -c:v hap -format " + format + " '" + file.string() + "'";
  if (std::system(command.c_str()) != 0) std::abort();
  Movie m;
  m.index = openMovieIndex(file.string());
  if (!m.index) std::abort();
  FILE* f = std::fopen(file.c_str(), "rb");
  for (const IndexedSample& s : m.index->samples) {
    const IndexedPacket& p = m.index->packets[s.packet];
    std::vector<uint8_t> bytes(static_cast<size_t>(p.size));
    std::fseek(f, static_cast<long>(p.pos), SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    m.samples.push_back(std::move(bytes));
  }
  std::fclose(f);
  return movies.emplace(format, std::move(m)).first->second;
}

GLContext& glContext() {
  static std::unique_ptr<GLContext> context = [] {
    auto c = GLContext::create("hap bench");
    if (!c || !c->makeCurrent()) std::abort();
    return c;
  }();
  return *context;
}

constexpr const char* kVertexShader = R"(#version 120
void main() {
  gl_TexCoord[0] = gl_MultiTexCoord0;
  gl_Position = ftransform();
})";
// Scaled YCoCg (Co, Cg, scale, Y in R, G, B, A) to RGB.
constexpr const char* kYCoCgShader = R"(#version 120
uniform sampler2D image;
void main() {
  vec4 p = texture2D(image, gl_TexCoord[0].st);
  float scale = p.b * (255.0 / 8.0) + 1.0;
  float co = (p.r - 128.0 / 255.0) / scale;
  float cg = (p.g - 128.0 / 255.0) / scale;
  gl_FragColor = vec4(p.a + co - cg, p.a + cg, p.a - co - cg, 1.0);
})";

GLuint buildYCoCgProgram() {
  auto stage = [](GLenum type, const char* text) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    return shader;
  };
  const GLuint program = glCreateProgram();
  const GLuint vertex = stage(GL_VERTEX_SHADER, kVertexShader);
  const GLuint fragment = stage(GL_FRAGMENT_SHADER, kYCoCgShader);
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glLinkProgram(program);
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) std::abort();
  return program;
}

// A 1920x1080 colour target, bound for drawing.
void bindTarget() {
  static GLuint framebuffer = 0;
  if (!framebuffer) {
    GLuint colour = 0;
    glGenTextures(1, &colour);
    glBindTexture(GL_TEXTURE_2D, colour);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glViewport(0, 0, kWidth, kHeight);
}

// Draws the slot full frame into the target (program 0: fixed function).
void drawSlot(const HapTextureDescription& slot, GLuint program) {
  bindTarget();
  bindHapSlot(slot, GL_TEXTURE0);
  glUseProgram(program);
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex2f(-1, -1);
  glTexCoord2f(1, 0);
  glVertex2f(1, -1);
  glTexCoord2f(1, 1);
  glVertex2f(1, 1);
  glTexCoord2f(0, 1);
  glVertex2f(-1, 1);
  glEnd();
  glUseProgram(0);
  for (GLenum unit : {GL_TEXTURE1, GL_TEXTURE0}) {
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
  }
}

GLuint programFor(const std::string& format) {
  static GLuint ycocg = 0;
  if (format != "hap_q") return 0;
  if (!ycocg) ycocg = buildYCoCgProgram();
  return ycocg;
}

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Adds the CPU time of every thread per iteration, counted from `startMs`.
void countAllThreads(benchmark::State& state, double startMs) {
  state.counters["cpu_all_ms"] =
      benchmark::Counter((processCpuMs() - startMs) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
}

// Parse + Snappy + compressed upload of one sample into the slot.
bool parseAndUpload(const std::vector<uint8_t>& sample, HapTextureDescription& slot) {
  HapParseResult parsed = parseHapFrame(HapSample{sample.data(), sample.size(), nullptr}, kWidth, kHeight);
  return parsed.frame && uploadHapFrame(*parsed.frame, MediaTime::zero(), slot).ok;
}

// Parse + Snappy + compressed upload into a reused texture slot, and with `draw` the full-frame
// draw.
void engineHapFrames(benchmark::State& state, const std::string& format, bool draw) {
  const Movie& m = movie(format);
  glContext();
  const GLuint program = programFor(format);
  HapTextureDescription slot;
  size_t i = 0;
  const double cpuStartMs = processCpuMs();
  for (auto _ : state) {
    if (!parseAndUpload(m.samples[i++ % m.samples.size()], slot)) {
      state.SkipWithError("upload failed");
      break;
    }
    if (draw) drawSlot(slot, program);
    glFinish();
  }
  countAllThreads(state, cpuStartMs);
}
void BM_EngineHapUpload(benchmark::State& state, const std::string& format) { engineHapFrames(state, format, false); }
void BM_EngineHapUploadAndDraw(benchmark::State& state, const std::string& format) {
  engineHapFrames(state, format, true);
}

// The draw alone, of a frame uploaded once.
void BM_EngineHapDraw(benchmark::State& state, const std::string& format) {
  const Movie& m = movie(format);
  glContext();
  const GLuint program = programFor(format);
  HapTextureDescription slot;
  if (!parseAndUpload(m.samples[0], slot)) std::abort();
  const double cpuStartMs = processCpuMs();
  for (auto _ : state) {
    drawSlot(slot, program);
    glFinish();
  }
  countAllThreads(state, cpuStartMs);
}

// One process's first draw: program build (Hap Q) and the first frame drawn, in ms.
double firstDrawMs(const std::string& format) {
  const Movie& m = movie(format);
  glContext();
  HapTextureDescription slot;
  if (!parseAndUpload(m.samples[0], slot)) std::abort();
  glFinish();
  const auto start = std::chrono::steady_clock::now();
  drawSlot(slot, programFor(format));
  glFinish();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs this program again as `--first-draw FORMAT` with the shader cache in `cacheFolder`.
double firstDrawInChild(const std::string& format, const std::string& cacheFolder) {
  const std::string command = "MESA_SHADER_CACHE_DIR='" + cacheFolder + "' /proc/" + std::to_string(getpid()) +
                              "/exe --first-draw " + format;
  FILE* child = popen(command.c_str(), "r");
  double ms = -1;
  if (child) {
    if (std::fscanf(child, "%lf", &ms) != 1) ms = -1;
    pclose(child);
  }
  return ms;
}

void reportShaderCache() {
  std::printf("First draw in a fresh process (program build + first 1920x1080 frame), Mesa shader cache\n"
              "cold (empty folder) and warm (the same folder again); medians of 5 alternated pairs:\n");
  for (const std::string format : {"hap", "hap_q"}) {
    std::vector<double> cold, warm;
    for (int i = 0; i < 5; ++i) {
      char pattern[] = "/tmp/tolvane-hapbench-cache-XXXXXX";
      if (!mkdtemp(pattern)) std::abort();
      cold.push_back(firstDrawInChild(format, pattern));
      warm.push_back(firstDrawInChild(format, pattern));
      std::filesystem::remove_all(pattern);
    }
    std::sort(cold.begin(), cold.end());
    std::sort(warm.begin(), warm.end());
    std::printf("  %-6s cold %7.1f ms   warm %7.1f ms\n", format.c_str(), cold[2], warm[2]);
  }
  std::printf("\n");
}

// Parse + Snappy only (what the decode queues do ahead of the render queue).
void BM_EngineHapParse(benchmark::State& state, const std::string& format) {
  const Movie& m = movie(format);
  size_t i = 0;
  const double cpuStartMs = processCpuMs();
  for (auto _ : state) {
    const auto& sample = m.samples[i++ % m.samples.size()];
    HapParseResult parsed = parseHapFrame(HapSample{sample.data(), sample.size(), nullptr}, kWidth, kHeight);
    benchmark::DoNotOptimize(parsed.frame);
  }
  countAllThreads(state, cpuStartMs);
}

// FFmpeg's Hap decoder to RGBA (RGB0 for Hap Q and Hap), with the argument's number of slice
// threads (0: one per core, as a player would run it).
void BM_FFmpegHapDecode(benchmark::State& state, const std::string& format) {
  const Movie& m = movie(format);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HAP);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, m.index->codecParameters());
  decoder->thread_count = static_cast<int>(state.range(0));
  decoder->thread_type = FF_THREAD_SLICE;  // one packet in, one picture out
  if (avcodec_open2(decoder, codec, nullptr) < 0) std::abort();
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t i = 0;
  const double cpuStartMs = processCpuMs();
  for (auto _ : state) {
    const auto& sample = m.samples[i++ % m.samples.size()];
    av_new_packet(packet, static_cast<int>(sample.size()));
    std::copy(sample.begin(), sample.end(), packet->data);
    packet->flags |= AV_PKT_FLAG_KEY;
    if (avcodec_send_packet(decoder, packet) < 0 || avcodec_receive_frame(decoder, frame) < 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(frame->data[0]);
    av_frame_unref(frame);
    av_packet_unref(packet);
  }
  countAllThreads(state, cpuStartMs);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
}

BENCHMARK_CAPTURE(BM_EngineHapUpload, Hap_1080p, std::string("hap"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapUpload, HapQ_1080p, std::string("hap_q"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapUploadAndDraw, Hap_1080p, std::string("hap"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapUploadAndDraw, HapQ_1080p, std::string("hap_q"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapDraw, Hap_1080p, std::string("hap"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapDraw, HapQ_1080p, std::string("hap_q"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapParse, Hap_1080p, std::string("hap"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapParse, HapQ_1080p, std::string("hap_q"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FFmpegHapDecode, Hap_1080p, std::string("hap"))->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FFmpegHapDecode, HapQ_1080p, std::string("hap_q"))->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
  tolvane::log::setStderrEnabled(false);
  if (argc == 3 && std::string(argv[1]) == "--first-draw") {
    std::printf("%.3f\n", tolvane::firstDrawMs(argv[2]));
    return 0;
  }
  tolvane::reportShaderCache();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
