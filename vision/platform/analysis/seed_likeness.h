// How much a box still looks like the object it was seeded on: both looks are reduced to one
// small colour patch and compared by normalised cross-correlation (colour tells apart two
// people whose grey outlines match). The object tracker reports this
// as its confidence; the tracking benchmark judges its candidate trackers by the same score.
#pragma once

#include <opencv2/core.hpp>

#include "frame/image_types.h"

namespace quorvel::vision::analysis_detail {

// The colour look of `box` (inside the frame) at the fixed patch size, as three 32-bit float
// channels (blue, green, red).
cv::Mat seedPatchOf(const PixelBuffer& frame, const cv::Rect& box);

// Two patches of one size compared: 0 for a lost look (correlation 0.25 or less) up to 1 for the
// seed itself (0.85 or more). Two flat patches of the same level match; a flat patch against a
// textured one does not.
float seedLikeness(const cv::Mat& a, const cv::Mat& b);

}  // namespace quorvel::vision::analysis_detail
