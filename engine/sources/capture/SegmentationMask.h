#pragma once
// The segmentation mask of a camera: a model (OpenCV dnn, a DeepLabV3 ONNX file named by the
// setting "segmentationModelFile") turns camera pictures into label maps, and the mask texture
// (`TextureSourceCoreML`) shows the newest map to the camera's draw program.
//
// A real DeepLabV3 costs 50–200 ms a frame on a CPU, far below the camera's rate, so the model
// runs on its own queue ("Segmentation Queue"): the camera hands over every frame, a frame that
// is still waiting when a newer one comes is replaced (the newest frame wins), and the camera's
// frame queue never waits for the model.
//
// The label map: one byte per pixel, the low byte of the class label (class 0 reads 0.0 in the
// texture), rows from the top. Its size is the model's output size, read from each output and
// checked against the output's element count before a byte is read.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/GLContext.h"
#include "engine/render/GLObjects.h"
#include "engine/render/TextureSource.h"
#include "engine/sources/capture/CaptureProvider.h"

namespace tolvane {

class SerialQueue;

inline constexpr const char* kSegmentationModelFileSettingKey = "segmentationModelFile";
inline constexpr const char* kSegmentationModelInputSizeSettingKey = "segmentationModelInputSize";
inline constexpr int kDefaultSegmentationInputSize = 513;  // DeepLabV3's

struct LabelMap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> labels;  // width x height
};

// A segmentation network. run() may take long; one call at a time (the mask's queue).
class SegmentationModel {
 public:
  virtual ~SegmentationModel() = default;
  // The labels of a picture (scaled to the model's square input, its aspect not kept; RGB
  // normalised with the ImageNet mean and deviation). Nothing, with a log line, when the network
  // fails or its output has a shape that is not a label map ([H,W], [1,H,W]) or class scores
  // ([1,C,H,W], the label is the class with the highest score).
  virtual std::optional<LabelMap> run(const CaptureFrame& frame) = 0;
};

// Loads an ONNX model whose square input side is inputSize. Nothing (and one log line) when the
// file is missing or is not a network OpenCV can run.
std::unique_ptr<SegmentationModel> loadSegmentationModel(const std::filesystem::path& file, int inputSize);
// The model the settings name; nothing when none is named or it does not load.
std::unique_ptr<SegmentationModel> loadSegmentationModelFromSettings();

// Runs a model on the newest frame handed over, on "Segmentation Queue".
class SegmentationRunner {
 public:
  explicit SegmentationRunner(std::unique_ptr<SegmentationModel> model);
  ~SegmentationRunner();  // waits for a running inference
  // Hands a frame over (any thread, never waits): replaces a frame still waiting.
  void submit(const CaptureFrameRef& frame);
  // The newest label map not yet taken, or nothing (any thread).
  std::shared_ptr<const LabelMap> takeNewest();
  uint64_t framesAnalysed() const { return analysed_.load(); }
  uint64_t framesReplaced() const { return replaced_.load(); }
  // Waits until the queue is idle (tests, benchmarks).
  void drain();

 private:
  void analyse();

  std::unique_ptr<SegmentationModel> model_;
  std::mutex mutex_;
  CaptureFrameRef waiting_;   // under mutex_
  bool queued_ = false;       // an analyse() item is queued, under mutex_
  std::shared_ptr<const LabelMap> newest_;  // under mutex_
  std::atomic<uint64_t> analysed_{0};
  std::atomic<uint64_t> replaced_{0};
  std::unique_ptr<SerialQueue> queue_;
};

// Binds a rectangle texture on the active unit the way the camera's draw programs read it: linear
// filtering, clamped edges, modulated by the vertex colour.
void bindRectangleTextureForDrawing(GLuint texture);

// `TextureSourceCoreML`: the mask texture, two rectangle-texture slots of luminance texels
// (subType 0). Uploads and binds on the render queue with an engine context current.
class TextureSourceCoreML final : public TextureSource {
 public:
  TextureSourceCoreML();
  ~TextureSourceCoreML() override;
  // Uploads the map into the back slot and makes it the front slot; false for an empty map.
  bool uploadAndSwap(const LabelMap& map);
  // Binds the front slot on the unit (linear filter, clamped); binds 0 and answers false before
  // the first upload.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  std::string description() const override { return "TextureSourceCoreML"; }
  GLuint frontTextureName() const { return slots_[front_].texture.name(); }

 private:
  struct Slot {
    GLTexture texture;
    int width = 0;
    int height = 0;
  };
  Slot slots_[2];
  int front_ = 0;
  int back_ = 1;
};

}  // namespace tolvane
