// The numeric cores of registration on prepared frames (registration_frame.h): the translation of
// one level, and the robust alignment of one level's homography. Both work in a level's pixels
// with OpenCV axes (x right, y down).
#pragma once

#include <optional>

#include <opencv2/core.hpp>

#include "analysis/registration_frame.h"

namespace quorvel::vision::registration_detail {

// The shift (dx, dy) of level `level` (OpenCV axes) carrying `a` onto `b`, by phase correlation,
// the best-matching unwrapping and Gauss-Newton refinement; `aGradX` and `aGradY` are a's
// gradients (views of the prepared frame's, of a's size).
cv::Point2d levelShift(const cv::Mat& a, const cv::Mat& b, const cv::Mat& aGradX, const cv::Mat& aGradY);

// How one pyramid level is aligned (alignLevel).
struct AlignLevelOptions {
  // Steps at most. The coarser levels solve one fixed problem between their choices of dropped
  // pixels and settle within 20; the finest level chooses afresh at every step, and on real
  // footage its last steps still move the middle by a hundredth of a pixel or two: stopping two
  // steps sooner than 6 left mire's path 4 % further from its known shake.
  int maxSteps = 20;
  // A step that moves the template's middle (middleMove) by less than this many level pixels is
  // the last: a fiftieth of a pixel where the next level refines the answer anyway.
  double stopMove = 0.02;
  // The first level aligned: its starting warp is too rough to judge residuals by, so one step
  // runs on every chosen pixel before any drops out.
  bool firstLevel = false;
  // The level that decides the answer: the dropped pixels are chosen afresh at every step rather
  // than on the first step and two steps later.
  bool choosesAtEveryStep = false;
  // Solve on every pixel rather than each tile's strongest gradients: between frames that differ
  // by more than noise, the weaker gradients' share of the evidence matters.
  bool everyPixel = false;
  // When not empty (8-bit, the template's size), only the pixels where it is not 0 take part.
  cv::Mat only;
};

// The coarser levels of a pyramid, refined by the finer ones.
inline AlignLevelOptions coarserLevelAlignment() { return {}; }

// The finest level, whose answer is the registration's: to a hundredth of a pixel.
inline AlignLevelOptions finestLevelAlignment() {
  AlignLevelOptions options;
  options.maxSteps = 6;
  options.stopMove = 0.01;
  options.choosesAtEveryStep = true;
  return options;
}

// Robust inverse-compositional alignment of one pyramid level. `warp` maps template pixels
// (relative to `rect`'s corner) to input pixels and is updated in place. The steps are solved on
// the template's strongest-gradient pixels (the prepared frame's strong mask), or on all of them
// as `options` says, within its `only` mask when it has one.
// The residual is taken after matching the warped input's mean and contrast to the template's (as
// ECC does); pixels whose residual is beyond three robust deviations, and pixels the warp carries
// outside the input, drop out.
// Returns the zero-mean correlation of the input warped by the final warp with the template (on
// every other row of a template 64 rows high or more), or nothing when too few pixels stay inside
// or the normal equations are singular.
std::optional<double> alignLevel(const RegistrationFrame::Impl& ref, const cv::Rect& rect, int level,
                                 const cv::Mat& input, cv::Matx33d& warp, const AlignLevelOptions& options);

}  // namespace quorvel::vision::registration_detail
