#include "analysis/seed_likeness.h"

#include <algorithm>
#include <array>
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
  CV_Assert(a.type() == b.type() && a.size() == b.size() && a.depth() == CV_32F && a.channels() <= 4);
  // The correlation of the two patches with each channel's mean taken away, summed over the
  // channels; worked out here rather than by a template match of one place, which costs as much
  // as a search.
  const int channels = a.channels();
  const int values = a.cols * channels;
  const double count = static_cast<double>(a.rows) * a.cols;
  std::array<double, 4> meanA{}, meanB{};
  for (int y = 0; y < a.rows; ++y) {
    const float* pa = a.ptr<float>(y);
    const float* pb = b.ptr<float>(y);
    for (int i = 0; i < values; ++i) {
      meanA[i % channels] += pa[i];
      meanB[i % channels] += pb[i];
    }
  }
  for (int c = 0; c < channels; ++c) {
    meanA[c] /= count;
    meanB[c] /= count;
  }
  std::array<double, 4> squaresA{}, squaresB{};
  double products = 0;
  for (int y = 0; y < a.rows; ++y) {
    const float* pa = a.ptr<float>(y);
    const float* pb = b.ptr<float>(y);
    for (int i = 0; i < values; ++i) {
      const double da = pa[i] - meanA[i % channels];
      const double db = pb[i] - meanB[i % channels];
      squaresA[i % channels] += da * da;
      squaresB[i % channels] += db * db;
      products += da * db;
    }
  }
  // A patch is flat when no channel varies; two flat patches match when every channel's level
  // agrees.
  const double flat = 1.0;
  double spreadA = 0, spreadB = 0, levelGap = 0, totalA = 0, totalB = 0;
  for (int c = 0; c < channels; ++c) {
    spreadA = std::max(spreadA, std::sqrt(squaresA[c] / count));
    spreadB = std::max(spreadB, std::sqrt(squaresB[c] / count));
    levelGap = std::max(levelGap, std::abs(meanA[c] - meanB[c]));
    totalA += squaresA[c];
    totalB += squaresB[c];
  }
  double correlation = 0.0;
  if (spreadA < flat && spreadB < flat) {
    correlation = levelGap < 8.0 ? 1.0 : 0.0;
  } else if (spreadA >= flat && spreadB >= flat) {
    correlation = products / std::sqrt(totalA * totalB);
  }
  if (!std::isfinite(correlation)) return 0.0f;
  return static_cast<float>(std::clamp((correlation - 0.25) / 0.6, 0.0, 1.0));
}

}  // namespace quorvel::vision::analysis_detail
