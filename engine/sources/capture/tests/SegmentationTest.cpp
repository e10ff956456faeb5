// The segmentation mask: a tiny network built in the test and the same network as a generated
// ONNX file give the label map the rule predicts; the newest frame wins; the mask texture holds
// the labels' low bytes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "engine/sources/capture/SegmentationModelOpenCV.h"
#include "engine/sources/capture/tests/CaptureTestSupport.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr int kInput = 16;

// One 1 x 1 convolution with two outputs: class 0 scores 0, class 1 scores the normalised red
// channel. A pixel is class 1 exactly when its red is above the ImageNet mean (0.485 x 255).
cv::dnn::Net redDetector() {
  cv::dnn::LayerParams params;
  params.name = "scores";
  params.type = "Convolution";
  params.set("kernel_size", 1);
  params.set("num_output", 2);
  params.set("bias_term", true);
  int weightShape[] = {2, 3, 1, 1};
  cv::Mat weights(4, weightShape, CV_32F, cv::Scalar(0));
  weights.ptr<float>()[3] = 1.0f;  // output 1, input channel 0 (red)
  cv::Mat bias(1, 2, CV_32F, cv::Scalar(0));
  params.blobs = {weights, bias};
  cv::dnn::Net net;
  net.addLayerToPrev(params.name, params.type, params);
  net.setInputsNames({"image"});
  return net;
}

// The same network as an ONNX file, written by python3-onnx.
bool writeRedDetectorOnnx(const std::filesystem::path& file) {
  const std::string script = R"(
import sys, numpy as np, onnx
from onnx import helper, numpy_helper, TensorProto
w = np.zeros((2, 3, 1, 1), np.float32); w[1, 0, 0, 0] = 1
b = np.zeros(2, np.float32)
node = helper.make_node('Conv', ['image', 'w', 'b'], ['scores'], kernel_shape=[1, 1])
graph = helper.make_graph([node], 'red', [helper.make_tensor_value_info('image', TensorProto.FLOAT, [1, 3, 16, 16])],
    [helper.make_tensor_value_info('scores', TensorProto.FLOAT, [1, 2, 16, 16])],
    [numpy_helper.from_array(w, 'w'), numpy_helper.from_array(b, 'b')])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', 11)])
model.ir_version = 7
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
)";
  testing::TempDir scratch;
  const std::filesystem::path py = scratch.write("make_model.py", script);
  return std::system(("/usr/bin/python3 '" + py.string() + "' '" + file.string() + "'").c_str()) == 0 &&
         std::filesystem::exists(file);
}

// A 64 x 32 picture: left half red, right half black.
CaptureFrameRef halfRed() {
  auto frame = std::make_shared<CaptureFrame>();
  frame->width = 64;
  frame->height = 32;
  frame->rgba.assign(64 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      frame->rgba[(y * 64 + x) * 4] = 255;
      frame->rgba[(y * 64 + x) * 4 + 3] = 255;
    }
  return frame;
}

// What the rule predicts for halfRed() at the model's input size: input column x samples picture
// column x * 64 / 16, red for the first 32 picture columns.
std::vector<uint8_t> expectedLabels() {
  std::vector<uint8_t> labels(kInput * kInput);
  for (int y = 0; y < kInput; ++y)
    for (int x = 0; x < kInput; ++x) labels[y * kInput + x] = (x * 64 / kInput) < 32 ? 1 : 0;
  return labels;
}

TEST(SegmentationTest, ANetworkBuiltInCodeLabelsThePicture) {
  auto model = makeSegmentationModel(redDetector(), kInput);
  ASSERT_TRUE(model);
  std::optional<LabelMap> map = model->run(*halfRed());
  ASSERT_TRUE(map);
  EXPECT_EQ(map->width, kInput);
  EXPECT_EQ(map->height, kInput);
  EXPECT_EQ(map->labels, expectedLabels());
}

TEST(SegmentationTest, AGeneratedOnnxFileLabelsThePictureTheSameWay) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "red.onnx";
  ASSERT_TRUE(writeRedDetectorOnnx(file));
  auto model = loadSegmentationModel(file, kInput);
  ASSERT_TRUE(model);
  std::optional<LabelMap> map = model->run(*halfRed());
  ASSERT_TRUE(map);
  EXPECT_EQ(map->labels, expectedLabels());
}

TEST(SegmentationTest, AMissingOrBrokenModelLoadsNothing) {
  testing::TempDir dir;
  testing::LogCapture log;
  EXPECT_FALSE(loadSegmentationModel(dir / "missing.onnx", kInput));
  EXPECT_FALSE(loadSegmentationModel(dir.write("broken.onnx", "not a network"), kInput));
  EXPECT_EQ(log.count("segmentation:"), 2u);
}

// A model that holds its first run until released, and labels every pixel with the frame's time.
class GatedModel final : public SegmentationModel {
 public:
  std::optional<LabelMap> run(const CaptureFrame& frame) override {
    std::unique_lock lock(mutex_);
    ++runs_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return LabelMap{1, 1, {static_cast<uint8_t>(frame.ptsUs)}};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void waitForRuns(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return runs_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
  bool open_ = false;
};

TEST(SegmentationTest, TheNewestFrameWins) {
  auto model = std::make_unique<GatedModel>();
  GatedModel* gate = model.get();
  SegmentationRunner runner(std::move(model));
  runner.submit(testing::solidFrame(4, 4, 1, 0, 0, 0));
  gate->waitForRuns(1);  // frame 1 is being analysed
  for (int64_t t = 2; t <= 5; ++t) runner.submit(testing::solidFrame(4, 4, t, 0, 0, 0));
  gate->open();
  runner.drain();
  EXPECT_EQ(runner.framesAnalysed(), 2u) << "frame 1, then only the newest of 2 to 5";
  EXPECT_EQ(runner.framesReplaced(), 3u);
  auto newest = runner.takeNewest();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->labels, std::vector<uint8_t>{5});
  EXPECT_FALSE(runner.takeNewest()) << "a map is taken once";
}

class MaskTextureTest : public testing::GLTest {};

TEST_F(MaskTextureTest, HoldsTheLowByteOfEachLabel) {
  TextureSourceCoreML mask;
  EXPECT_FALSE(mask.bindTextureForTime(MediaTime::zero(), GL_TEXTURE1)) << "nothing before the first upload";
  EXPECT_FALSE(mask.uploadAndSwap(LabelMap{4, 2, {1, 2, 3}})) << "a map whose buffer does not match its shape";
  const LabelMap map{4, 2, {0, 1, 2, 3, 255, 128, 7, 0}};
  ASSERT_TRUE(mask.uploadAndSwap(map));
  ASSERT_TRUE(mask.bindTextureForTime(MediaTime::zero(), GL_TEXTURE1));
  std::vector<uint8_t> texels(8);
  glActiveTexture(GL_TEXTURE1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RED, GL_UNSIGNED_BYTE, texels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(texels, map.labels);
  EXPECT_EQ(mask.textureSize(), (SizeD{4, 2}));
}

}  // namespace
}  // namespace tolvane
