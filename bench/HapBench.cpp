// Per-frame cost of showing a 1920x1080 Hap and Hap Q frame: the engine's path (parse the Hap
// sample, undo Snappy, upload the block-compressed planes to GL) against FFmpeg's Hap decoder
// producing RGBA pixels from the same samples. Samples are read into memory first, so neither
// side pays for file reads. The GL side ends each frame with glFinish so that the upload's whole
// cost is counted.
//
// Run: build/bench/bench/bench_hap (SDL_VIDEODRIVER=offscreen without a display).

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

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

// Parse + Snappy + compressed upload into a reused texture slot.
void BM_EngineHapUpload(benchmark::State& state, const std::string& format) {
  const Movie& m = movie(format);
  glContext();
  HapTextureDescription slot;
  size_t i = 0;
  for (auto _ : state) {
    const auto& sample = m.samples[i++ % m.samples.size()];
    HapParseResult parsed = parseHapFrame(HapSample{sample.data(), sample.size(), nullptr}, kWidth, kHeight);
    if (!parsed.frame || !uploadHapFrame(*parsed.frame, MediaTime::zero(), slot).ok) {
      state.SkipWithError("upload failed");
      break;
    }
    glFinish();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Parse + Snappy only (what the decode queues do ahead of the render queue).
void BM_EngineHapParse(benchmark::State& state, const std::string& format) {
  const Movie& m = movie(format);
  size_t i = 0;
  for (auto _ : state) {
    const auto& sample = m.samples[i++ % m.samples.size()];
    HapParseResult parsed = parseHapFrame(HapSample{sample.data(), sample.size(), nullptr}, kWidth, kHeight);
    benchmark::DoNotOptimize(parsed.frame);
  }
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
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
}

BENCHMARK_CAPTURE(BM_EngineHapUpload, Hap_1080p, std::string("hap"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapUpload, HapQ_1080p, std::string("hap_q"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapParse, Hap_1080p, std::string("hap"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineHapParse, HapQ_1080p, std::string("hap_q"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FFmpegHapDecode, Hap_1080p, std::string("hap"))->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FFmpegHapDecode, HapQ_1080p, std::string("hap_q"))->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
  tolvane::log::setStderrEnabled(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
