#include "analysis/seed_likeness.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision::analysis_detail {

namespace {
constexpr int kPatchSide = 32;
}  // namespace

cv::Mat seedPatchOf(const PixelBuffer& frame, const cv::Rect& box) {
  cv::Mat colour, patch;
  cv::cvtColor(matView(frame)(box), colour, cv::COLOR_BGRA2BGR);
  cv::resize(colour, patch, cv::Size(kPatchSide, kPatchSide), 0, 0, cv::INTER_AREA);
  patch.convertTo(patch, CV_32FC3);
  return patch;
}

float seedLikeness(const cv::Mat& a, const cv::Mat& b) {
  cv::Scalar meanA, sdA, meanB, sdB;
  cv::meanStdDev(a, meanA, sdA);
  cv::meanStdDev(b, meanB, sdB);
  // A patch is flat when no channel varies; two flat patches match when every channel's level
  // agrees.
  const double flat = 1.0;
  double spreadA = 0, spreadB = 0, levelGap = 0;
  for (int c = 0; c < a.channels(); ++c) {
    spreadA = std::max(spreadA, sdA[c]);
    spreadB = std::max(spreadB, sdB[c]);
    levelGap = std::max(levelGap, std::abs(meanA[c] - meanB[c]));
  }
  double correlation = 0.0;
  if (spreadA < flat && spreadB < flat) {
    correlation = levelGap < 8.0 ? 1.0 : 0.0;
  } else if (spreadA >= flat && spreadB >= flat) {
    cv::Mat score;
    cv::matchTemplate(a, b, score, cv::TM_CCOEFF_NORMED);
    correlation = score.at<float>(0, 0);
  }
  if (!std::isfinite(correlation)) return 0.0f;
  return static_cast<float>(std::clamp((correlation - 0.25) / 0.6, 0.0, 1.0));
}

}  // namespace quorvel::vision::analysis_detail
