/*
 * Turns camera frames into byte label maps with an OpenCV dnn network and shows the newest one as
 * a two-slot rectangle texture. loadSegmentationModelFromSettings reads the model path and input
 * side from Settings, and loadSegmentationModel reads the ONNX file and wraps it in
 * OpenCVSegmentationModel. SegmentationRunner keeps at most one waiting frame under its mutex:
 * submit replaces it and queues analyse() only when none is queued. analyse() runs the model on
 * the serial queue and publishes the map as newest_, which takeNewest hands out once.
 * uploadAndSwap writes into the back slot and swaps, so bindTextureForTime binds the last
 * completed upload.
 */
#include "engine/sources/capture/SegmentationMask.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "engine/platform/Log.h"
#include "engine/platform/SerialQueue.h"
#include "engine/platform/Settings.h"
#include "engine/sources/capture/SegmentationModelOpenCV.h"

namespace tolvane {
namespace {

// Per channel in R, G, B order, applied as (byte / 255 - mean) / deviation; a red byte of 255
// gives (1 - 0.485) / 0.229, about 2.249.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};
// Bounds both sides of an output map and the input-size setting, so one map never exceeds 4096 x
// 4096 bytes.
constexpr int kMaxMapSide = 4096;

class OpenCVSegmentationModel final : public SegmentationModel {
 public:
  OpenCVSegmentationModel(cv::dnn::Net net, int inputSize) : net_(std::move(net)), inputSize_(inputSize) {}

  std::optional<LabelMap> run(const CaptureFrame& frame) override {
    if (frame.width < 1 || frame.height < 1 ||
        frame.rgba.size() < static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 4)
      return std::nullopt;
    // The whole picture scaled to the square input (nearest pixel), planar RGB, normalised.
    const int n = inputSize_;
    int shape[4] = {1, 3, n, n};
    cv::Mat blob(4, shape, CV_32F);
    float* planes = blob.ptr<float>();
    for (int y = 0; y < n; ++y) {
      // Nearest source row, truncated; since y < n it never reaches frame.height. With n = 513 and
      // height 720, y = 512 gives row 718. The 64-bit product keeps y * height from overflowing.
      const int sy = static_cast<int>((static_cast<int64_t>(y) * frame.height) / n);
      const uint8_t* row = frame.rgba.data() + static_cast<size_t>(sy) * static_cast<size_t>(frame.width) * 4;
      for (int x = 0; x < n; ++x) {
        const int sx = static_cast<int>((static_cast<int64_t>(x) * frame.width) / n);
        for (int c = 0; c < 3; ++c)
          planes[(static_cast<size_t>(c) * n + y) * n + x] = (row[sx * 4 + c] / 255.0f - kMean[c]) / kDeviation[c];
      }
    }
    cv::Mat out;
    // A failing forward pass throws instead of returning; nothing is returned, so the runner
    // publishes no map for this frame.
    try {
      net_.setInput(blob);
      out = net_.forward();
    } catch (const cv::Exception& e) {
      logOnce(std::string("segmentation: the network failed: ") + e.what());
      return std::nullopt;
    }
    return labelsFrom(out);
  }

 private:
  // Only the first failure of this model is logged; every later one is silent, whatever its cause.
  void logOnce(const std::string& line) {
    if (!loggedFailure_) logLine(line);
    loggedFailure_ = true;
  }

  // Reads the output by its own shape; refuses every shape that is not a map.
  std::optional<LabelMap> labelsFrom(const cv::Mat& out) {
    if (out.type() != CV_32F || out.empty()) {
      logOnce("segmentation: the output is not a float tensor");
      return std::nullopt;
    }
    // classes stays 1 for 2- and 3-dimension outputs, whose values are the labels themselves; any
    // other shape leaves height at 0 and fails the check below.
    int classes = 1, height = 0, width = 0;
    if (out.dims == 4 && out.size[0] == 1) {
      classes = out.size[1];
      height = out.size[2];
      width = out.size[3];
    } else if (out.dims == 3 && out.size[0] == 1) {
      height = out.size[1];
      width = out.size[2];
    } else if (out.dims == 2) {
      height = out.size[0];
      width = out.size[1];
    }
    // The element count and contiguity checks keep the flat reads below, up to classes * plane
    // floats, inside the tensor.
    if (classes < 1 || height < 1 || width < 1 || height > kMaxMapSide || width > kMaxMapSide ||
        out.total() != static_cast<size_t>(classes) * static_cast<size_t>(height) * static_cast<size_t>(width) ||
        !out.isContinuous()) {
      logOnce(stringFormat("segmentation: an output of %d dimensions is not a label map", out.dims));
      return std::nullopt;
    }
    LabelMap map;
    map.width = width;
    map.height = height;
    map.labels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    const float* data = out.ptr<float>();
    const size_t plane = map.labels.size();
    for (size_t i = 0; i < plane; ++i) {
      if (classes == 1) {
        float v = data[i];
        // Non-finite values read as 0, others are rounded and keep their low byte: 15.4 gives 15,
        // 300 gives 44, -1 gives 255.
        long label = std::isfinite(v) ? std::lround(v) : 0;
        map.labels[i] = static_cast<uint8_t>(static_cast<unsigned long>(label) & 0xFF);
      } else {
        // Highest score across the class planes; the strict comparison keeps the lower class on a
        // tie, and classes above 255 wrap to their low byte.
        int best = 0;
        float bestScore = data[i];
        for (int c = 1; c < classes; ++c) {
          float score = data[static_cast<size_t>(c) * plane + i];
          if (score > bestScore) {
            bestScore = score;
            best = c;
          }
        }
        map.labels[i] = static_cast<uint8_t>(best & 0xFF);
      }
    }
    return map;
  }

  cv::dnn::Net net_;
  int inputSize_;
  bool loggedFailure_ = false;
};

}  // namespace

std::unique_ptr<SegmentationModel> makeSegmentationModel(cv::dnn::Net net, int inputSize) {
  // An empty network or an input side below 1 gives no model.
  if (net.empty() || inputSize < 1) return nullptr;
  return std::make_unique<OpenCVSegmentationModel>(std::move(net), inputSize);
}

std::unique_ptr<SegmentationModel> loadSegmentationModel(const std::filesystem::path& file, int inputSize) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    LogFormat("segmentation: no model at %s", file.c_str());
    return nullptr;
  }
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(file.string());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return makeSegmentationModel(std::move(net), inputSize);
  } catch (const cv::Exception& e) {
    LogFormat("segmentation: cannot load %s: %s", file.c_str(), e.what());
    return nullptr;
  }
}

std::unique_ptr<SegmentationModel> loadSegmentationModelFromSettings() {
  std::optional<std::string> file = Settings::shared().getString(kSegmentationModelFileSettingKey);
  if (!file || file->empty()) {
    logLine("segmentation: no model file set (setting \"segmentationModelFile\"), the mask stays off");
    return nullptr;
  }
  int64_t size = Settings::shared().getInt(kSegmentationModelInputSizeSettingKey).value_or(kDefaultSegmentationInputSize);
  // A setting out of range falls back to the default side instead of refusing the model.
  if (size < 1 || size > kMaxMapSide) size = kDefaultSegmentationInputSize;
  return loadSegmentationModel(*file, static_cast<int>(size));
}

// ---- the runner ----

SegmentationRunner::SegmentationRunner(std::unique_ptr<SegmentationModel> model)
    : model_(std::move(model)), queue_(std::make_unique<SerialQueue>("Segmentation Queue", 4)) {}

// The queue goes first, so a running analyse() never finds model_ or mutex_ already destroyed.
SegmentationRunner::~SegmentationRunner() { queue_.reset(); }

void SegmentationRunner::submit(const CaptureFrameRef& frame) {
  std::lock_guard lock(mutex_);
  // Counts a frame that was replaced before it was analysed.
  if (waiting_) ++replaced_;
  waiting_ = frame;
  // At most one analyse() item is queued; it takes whichever frame is newest when it runs. If
  // queuing fails, queued_ stays false and the next submit tries again.
  if (queued_) return;
  queued_ = queue_->async([this] { analyse(); });
}

void SegmentationRunner::analyse() {
  CaptureFrameRef frame;
  {
    std::lock_guard lock(mutex_);
    // queued_ is cleared before the long model run, so a frame submitted meanwhile queues the next
    // analysis.
    frame = std::exchange(waiting_, nullptr);
    queued_ = false;
  }
  if (!frame || !model_) return;
  std::optional<LabelMap> map = model_->run(*frame);
  // Counts every run, including those that give no map.
  ++analysed_;
  if (!map) return;
  // Built outside the lock; it replaces an earlier map that was never taken.
  auto published = std::make_shared<const LabelMap>(std::move(*map));
  std::lock_guard lock(mutex_);
  newest_ = std::move(published);
}

std::shared_ptr<const LabelMap> SegmentationRunner::takeNewest() {
  std::lock_guard lock(mutex_);
  return std::exchange(newest_, nullptr);
}

void SegmentationRunner::drain() { queue_->drain(); }

// ---- the mask texture ----

TextureSourceCoreML::TextureSourceCoreML() {
  setSubType(TextureSourceSubType::kBase);
  // Default size until the first upload sets the map's own size.
  setTextureSize({static_cast<double>(kDefaultSegmentationInputSize), static_cast<double>(kDefaultSegmentationInputSize)});
  setImageSize(textureSize());
}

TextureSourceCoreML::~TextureSourceCoreML() = default;

bool TextureSourceCoreML::uploadAndSwap(const LabelMap& map) {
  if (map.width < 1 || map.height < 1 ||
      map.labels.size() != static_cast<size_t>(map.width) * static_cast<size_t>(map.height))
    return false;
  // The back slot is written while the front slot stays available for drawing until the swap.
  Slot& slot = slots_[back_];
  glActiveTexture(GL_TEXTURE0);
  if (!slot.texture) slot.texture = GLTexture::generate();
  if (!slot.texture) return false;
  glBindTexture(GL_TEXTURE_RECTANGLE, slot.texture.name());
  // Rows are width bytes, rarely a multiple of 4; the default alignment of 4 is restored after the
  // upload.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Storage is reallocated only when the size changes; otherwise the texels are replaced in place.
  if (slot.width != map.width || slot.height != map.height) {
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_LUMINANCE8, map.width, map.height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                 map.labels.data());
    slot.width = map.width;
    slot.height = map.height;
    setTextureSize({static_cast<double>(map.width), static_cast<double>(map.height)});
    setImageSize(textureSize());
  } else {
    glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, map.width, map.height, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                    map.labels.data());
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  std::swap(front_, back_);
  return true;
}

bool TextureSourceCoreML::bindTextureForTime(const MediaTime&, GLenum textureUnit) {
  glActiveTexture(textureUnit);
  const Slot& slot = slots_[front_];
  // Before the first upload the front slot has no texture name.
  if (!slot.texture) {
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    return false;
  }
  bindRectangleTextureForDrawing(slot.texture.name());
  return true;
}

void bindRectangleTextureForDrawing(GLuint texture) {
  glBindTexture(GL_TEXTURE_RECTANGLE, texture);
  glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
}

}  // namespace tolvane
