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
  cv::Mat gray, patch;
  cv::cvtColor(matView(frame)(box), gray, cv::COLOR_BGRA2GRAY);
  cv::resize(gray, patch, cv::Size(kPatchSide, kPatchSide), 0, 0, cv::INTER_AREA);
  patch.convertTo(patch, CV_32F);
  return patch;
}

float seedLikeness(const cv::Mat& a, const cv::Mat& b) {
  cv::Scalar meanA, sdA, meanB, sdB;
  cv::meanStdDev(a, meanA, sdA);
  cv::meanStdDev(b, meanB, sdB);
  const double flat = 1.0;
  double correlation = 0.0;
  if (sdA[0] < flat && sdB[0] < flat) {
    correlation = std::abs(meanA[0] - meanB[0]) < 8.0 ? 1.0 : 0.0;
  } else if (sdA[0] >= flat && sdB[0] >= flat) {
    cv::Mat score;
    cv::matchTemplate(a, b, score, cv::TM_CCOEFF_NORMED);
    correlation = score.at<float>(0, 0);
  }
  if (!std::isfinite(correlation)) return 0.0f;
  return static_cast<float>(std::clamp((correlation - 0.25) / 0.6, 0.0, 1.0));
}

}  // namespace quorvel::vision::analysis_detail
