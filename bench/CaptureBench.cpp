// Capture devices, measured against references in the same run. Wall time from CLOCK_MONOTONIC.
//
//  1. Capture-to-texture latency: a virtual camera (lavfi testsrc2, 1280 x 720, 30 fps, paced in
//     real time) through TextureSourceCaptureDevice; a render loop binds the source every
//     millisecond and, for each new frame, times from the moment the stream read the frame to the
//     end of its upload (glFinish). Reference: the same camera read directly through the provider,
//     timed from the read to the frame's delivery plus one upload of a frame of that size on the
//     bench thread (glFinish). Medians over the frames of five alternated runs of 3 s each.
//  2. Recorder throughput per codec: 48 frames of 1280 x 720 fed to the Recorder (waiting when its
//     queue is full, so none is dropped), from the first frame to the finished file, against the
//     ffmpeg command line encoding the same raw frames with the same settings, timed by ffmpeg's
//     own -benchmark clock (rtime: no process start-up). Five alternated runs; medians; ratio of
//     frame rates.
//  3. Segmentation: frames per second of the model with the tiny network (one 1 x 1 convolution,
//     input 513) and with a network built in code of about DeepLabV3's arithmetic (three strided
//     convolutions to 65 x 65 and sixteen 3 x 3 convolutions of 256 channels, ~40 GMAC a frame),
//     against OpenCV's forward pass alone on the same input (the model adds scaling,
//     normalisation and the label arg-max). OpenCV uses 3 threads.
//
// Usage: bench_capture ; runs headless (SDL offscreen driver when no display).

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/platform/Clock.h"
#include "engine/platform/GLContext.h"
#include "engine/platform/Log.h"
#include "engine/sources/capture/LibavCapture.h"
#include "engine/sources/capture/Recorder.h"
#include "engine/sources/capture/SegmentationModelOpenCV.h"
#include "engine/sources/capture/TextureSourceCaptureDevice.h"

using namespace tolvane;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double nowSeconds() { return static_cast<double>(clock::systemNowNs()) / 1e9; }

std::shared_ptr<LavfiCaptureProvider> camera720() {
  auto provider = std::make_shared<LavfiCaptureProvider>();
  LavfiCaptureProvider::Camera camera;
  camera.info = {"Bench Camera", "bench", "testsrc2"};
  camera.sizes = {{1280, 720}};
  camera.rate = 30;
  provider->plug(camera);
  return provider;
}

// ---- 1. latency ----

std::vector<double> sourceLatencyMs(double seconds) {
  auto provider = camera720();
  TextureSourceCaptureDevice source("CAMERA:///Bench%20Camera", GLContext::current(), provider);
  source.drain();
  std::vector<double> latencies;
  uint64_t uploaded = 0;
  const double end = nowSeconds() + seconds;
  while (nowSeconds() < end) {
    source.bindTextureForTime(MediaTime::zero(), GL_TEXTURE0);
    if (source.framesUploaded() != uploaded) {
      glFinish();
      uploaded = source.framesUploaded();
      latencies.push_back(static_cast<double>(clock::nowNs() - source.lastUploadedReadNs()) / 1e6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  source.cleanup();
  return latencies;
}

std::vector<double> referenceLatencyMs(double seconds) {
  auto provider = camera720();
  std::mutex mutex;
  std::vector<double> deliveries;
  auto stream = provider->open("bench", {1280, 720}, [&](const CaptureFrameRef& frame) {
    std::lock_guard lock(mutex);
    deliveries.push_back(static_cast<double>(clock::nowNs() - frame->readNs) / 1e6);
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stream.reset();
  // One upload of a frame of that size, timed on this thread, added to each delivery.
  std::vector<uint8_t> pixels(1280 * 720 * 4, 128);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_RECTANGLE, texture);
  glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, 1280, 720, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  std::vector<double> uploads;
  for (int i = 0; i < 30; ++i) {
    uint64_t start = clock::nowNs();
    glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, 1280, 720, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glFinish();
    uploads.push_back(static_cast<double>(clock::nowNs() - start) / 1e6);
  }
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  glDeleteTextures(1, &texture);
  const double upload = median(uploads);
  for (double& d : deliveries) d += upload;
  return deliveries;
}

// ---- 2. recorder ----

struct Quiet final : RecorderDelegate {
  void isRecording(Recorder&, bool) override {}
  void error(Recorder&, const std::string& text) override { std::fprintf(stderr, "recorder: %s\n", text.c_str()); }
};

std::vector<CaptureFrameRef> benchFrames(int count) {
  std::vector<CaptureFrameRef> frames;
  for (int i = 0; i < count; ++i) {
    auto f = std::make_shared<CaptureFrame>();
    f->width = 1280;
    f->height = 720;
    f->ptsUs = i * 33'333;
    f->rgba.resize(1280 * 720 * 4);
    for (size_t p = 0; p < f->rgba.size(); p += 4) {
      const size_t pixel = p / 4;
      f->rgba[p] = static_cast<uint8_t>((pixel % 1280) + i * 3);
      f->rgba[p + 1] = static_cast<uint8_t>((pixel / 1280) * 2 + i);
      f->rgba[p + 2] = static_cast<uint8_t>((pixel * 7) ^ static_cast<size_t>(i));
      f->rgba[p + 3] = 255;
    }
    frames.push_back(f);
  }
  return frames;
}

double recorderSeconds(int32_t codec, const std::vector<CaptureFrameRef>& frames, const std::filesystem::path& out) {
  Quiet quiet;
  Recorder recorder(&quiet);
  recorder.setCodec(codec);
  recorder.armRecorder();
  recorder.drain();
  recorder.recordCaptureOutput(frames[0]);
  recorder.drain();
  recorder.startRecording(out);
  recorder.drain();
  const double start = nowSeconds();
  for (size_t i = 0; i < frames.size(); ++i) {
    recorder.recordCaptureOutput(frames[i]);
    if (i % Recorder::kMaxQueuedFrames == Recorder::kMaxQueuedFrames - 1) recorder.drain();
  }
  recorder.stopRecording();
  recorder.drain();
  const double seconds = nowSeconds() - start;
  if (recorder.framesDropped() != 0) std::printf("  (dropped %llu frames)\n", static_cast<unsigned long long>(recorder.framesDropped()));
  return seconds;
}

// ffmpeg's own "rtime" of encoding the raw frames with the recorder's settings.
double ffmpegSeconds(int32_t codec, const std::filesystem::path& raw, const std::filesystem::path& out) {
  const char* settings[] = {
      "-c:v hap -pix_fmt rgba",
      "-c:v prores_ks -profile:v standard -vendor apl0 -pix_fmt yuv422p10le",
      "-c:v libx264 -preset veryfast -g 1 -bf 0 -b:v 46080000 -pix_fmt yuv420p",
  };
  const std::string command = "ffmpeg -hide_banner -nostdin -y -benchmark -f rawvideo -pix_fmt rgba -s 1280x720 -r 30 -i '" +
                              raw.string() + "' " + settings[codec] + " '" + out.string() + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  size_t at = output.find("rtime=");
  return at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + 6);
}

// ---- 3. segmentation ----

cv::dnn::Net tinyNet() {
  cv::dnn::LayerParams p;
  p.name = "scores";
  p.type = "Convolution";
  p.set("kernel_size", 1);
  p.set("num_output", 21);
  p.set("bias_term", false);
  int shape[] = {21, 3, 1, 1};
  p.blobs = {cv::Mat(4, shape, CV_32F, cv::Scalar(0.1))};
  cv::dnn::Net net;
  net.addLayerToPrev(p.name, p.type, p);
  return net;
}

cv::dnn::Net deepLabSizedNet() {
  cv::dnn::Net net;
  cv::RNG rng(7);
  auto conv = [&](const std::string& name, int in, int out, int kernel, int stride) {
    cv::dnn::LayerParams p;
    p.name = name;
    p.type = "Convolution";
    p.set("kernel_size", kernel);
    p.set("num_output", out);
    p.set("stride", stride);
    p.set("pad", kernel / 2);
    p.set("bias_term", false);
    int shape[] = {out, in, kernel, kernel};
    cv::Mat weights(4, shape, CV_32F);
    rng.fill(weights, cv::RNG::UNIFORM, -0.05, 0.05);
    p.blobs = {weights};
    net.addLayerToPrev(p.name, p.type, p);
    cv::dnn::LayerParams relu;
    relu.name = name + "_relu";
    relu.type = "ReLU";
    net.addLayerToPrev(relu.name, relu.type, relu);
  };
  conv("c1", 3, 64, 3, 2);
  conv("c2", 64, 128, 3, 2);
  conv("c3", 128, 256, 3, 2);
  for (int i = 0; i < 16; ++i) conv("b" + std::to_string(i), 256, 256, 3, 1);
  conv("classes", 256, 21, 1, 1);
  return net;
}

void segmentation(const char* name, cv::dnn::Net (*make)(), int frames) {
  auto model = makeSegmentationModel(make(), 513);
  cv::dnn::Net reference = make();
  CaptureFrame frame;
  frame.width = 1280;
  frame.height = 720;
  frame.rgba.assign(1280 * 720 * 4, 100);
  int shape[] = {1, 3, 513, 513};
  cv::Mat blob(4, shape, CV_32F, cv::Scalar(0.5));
  model->run(frame);  // warm-up (first forward allocates)
  reference.setInput(blob);
  reference.forward();
  std::vector<double> ours, theirs;
  for (int run = 0; run < 5; ++run) {
    double start = nowSeconds();
    for (int i = 0; i < frames; ++i) model->run(frame);
    ours.push_back(frames / (nowSeconds() - start));
    start = nowSeconds();
    for (int i = 0; i < frames; ++i) {
      reference.setInput(blob);
      reference.forward();
    }
    theirs.push_back(frames / (nowSeconds() - start));
  }
  std::printf("  %-28s model %8.2f frames/s   forward alone %8.2f frames/s   ratio %.3f\n", name, median(ours),
              median(theirs), median(ours) / median(theirs));
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
  log::setStderrEnabled(false);
  auto context = GLContext::create("bench");
  if (!context || !context->makeCurrent()) {
    std::fprintf(stderr, "no GL context\n");
    return 1;
  }
  std::printf("GL renderer: %s; %u hardware threads\n", GLContext::rendererString().c_str(),
              std::thread::hardware_concurrency());
  cv::setNumThreads(3);

  std::printf("\n1. Capture-to-texture latency, 1280 x 720 at 30 fps (5 alternated runs of 3 s)\n");
  std::vector<double> ours, reference;
  for (int run = 0; run < 5; ++run) {
    auto a = sourceLatencyMs(3.0);
    ours.insert(ours.end(), a.begin(), a.end());
    auto b = referenceLatencyMs(3.0);
    reference.insert(reference.end(), b.begin(), b.end());
  }
  std::printf("  source: median %.2f ms over %zu frames; reference (delivery + one upload): median %.2f ms over %zu frames; ratio %.2f\n",
              median(ours), ours.size(), median(reference), reference.size(), median(ours) / median(reference));

  std::printf("\n2. Recorder throughput, 48 frames of 1280 x 720 (5 alternated runs)\n");
  const auto frames = benchFrames(48);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tolvane-capture-bench";
  std::filesystem::create_directories(dir);
  const std::filesystem::path raw = dir / "frames.rgba";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f->rgba.data()), static_cast<std::streamsize>(f->rgba.size()));
  }
  const char* names[] = {"Hap", "ProRes 422", "H.264"};
  for (int32_t codec = 0; codec < 3; ++codec) {
    std::vector<double> recorderFps, ffmpegFps;
    for (int run = 0; run < 5; ++run) {
      recorderFps.push_back(48.0 / recorderSeconds(codec, frames, dir / "recorder.mov"));
      double s = ffmpegSeconds(codec, raw, dir / "ffmpeg.mov");
      if (s > 0) ffmpegFps.push_back(48.0 / s);
    }
    std::printf("  %-10s recorder %7.1f frames/s   ffmpeg %7.1f frames/s   ratio %.2f\n", names[codec],
                median(recorderFps), median(ffmpegFps), median(recorderFps) / std::max(median(ffmpegFps), 1e-9));
  }
  std::filesystem::remove_all(dir);

  std::printf("\n3. Segmentation, 1280 x 720 frames, input 513 x 513 (OpenCV with 3 threads; 5 runs, medians)\n");
  segmentation("tiny (one 1x1 convolution)", &tinyNet, 20);
  segmentation("DeepLabV3-sized (~40 GMAC)", &deepLabSizedNet, 2);
  return 0;
}
