#pragma once
// A segmentation model over a network already built with OpenCV's dnn module (tests build tiny
// networks layer by layer). See SegmentationMask.h for what run() does with the output.

#include <opencv2/dnn.hpp>

#include "engine/sources/capture/SegmentationMask.h"

namespace tolvane {

std::unique_ptr<SegmentationModel> makeSegmentationModel(cv::dnn::Net net, int inputSize);

}  // namespace tolvane
