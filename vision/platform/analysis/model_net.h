// Private helpers of the segmentation models: loading a converted model and reducing a frame to
// the model's input size.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "frame/image_types.h"

namespace quorvel::vision::analysis_detail {

// The model file found by locateModelFile, read for OpenCV's own CPU backend. Throws VisionError
// naming the file when it is missing or unreadable.
cv::dnn::Net loadModelNet(const char* fileName);

// 8-bit RGB of the frame at `size`. Large frames are halved first (area averaging by a whole
// factor is the fast path), then reduced to the exact size.
cv::Mat rgbAt(const PixelBuffer& frame, cv::Size size);

}  // namespace quorvel::vision::analysis_detail
