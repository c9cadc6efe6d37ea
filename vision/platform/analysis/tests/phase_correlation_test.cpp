// Phase correlation on FFTW's transforms against OpenCV's own, on sizes that need no padding and
// sizes that do, whole images and views, small shifts and shifts that wrap.
#include "analysis/phase_correlation.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace quorvel::vision::analysis_detail {
namespace {

// Blurred noise: texture at every scale a frame's working level has.
cv::Mat texture(cv::Size size, int seed) {
  cv::Mat noise(size, CV_32F);
  cv::RNG random(static_cast<uint64_t>(seed));
  random.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
  return noise;
}

// `image` moved by (dx, dy), bilinear.
cv::Mat moved(const cv::Mat& image, double dx, double dy) {
  cv::Mat out;
  const cv::Matx23d m(1, 0, dx, 0, 1, dy);
  cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

TEST(PhaseShift, AnswersAsOpenCvDoes) {
  struct Case {
    cv::Size size;
    double dx, dy;
  };
  // 160 × 120 and 64 × 48 need no padding; 147 × 109 is padded to 150 × 120, odd on one side.
  const Case cases[] = {{{160, 120}, 3.3, -2.6}, {{160, 120}, -0.4, 0.7}, {{147, 109}, 5.5, 4.25},
                        {{147, 109}, -9.1, 1.2}, {{64, 48}, 1.75, -3.5},  {{160, 120}, 52.0, -31.0}};
  int seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " moved by " << c.dx << ", " << c.dy);
    const cv::Mat a = texture(c.size, seed++);
    const cv::Mat b = moved(a, c.dx, c.dy);
    cv::Mat window;
    cv::createHanningWindow(window, a.size(), CV_32F);
    const cv::Point2d theirs = cv::phaseCorrelate(a.clone(), b.clone(), window);
    const cv::Point2d ours = phaseShift(a, b);
    EXPECT_NEAR(ours.x, theirs.x, 2e-3);
    EXPECT_NEAR(ours.y, theirs.y, 2e-3);
    // And the shift itself, within the pixel the centroid may lean by on a small image.
    EXPECT_NEAR(ours.x, c.dx, 1.0);
    EXPECT_NEAR(ours.y, c.dy, 1.0);
  }
}

TEST(PhaseShift, ReadsViewsOfLargerImages) {
  const cv::Mat big = texture({300, 200}, 7);
  const cv::Mat other = moved(big, -2.5, 1.5);
  const cv::Rect middle(40, 30, 147, 109);
  const cv::Mat a = big(middle), b = other(middle);
  ASSERT_FALSE(a.isContinuous());
  const cv::Point2d fromViews = phaseShift(a, b);
  const cv::Point2d fromCopies = phaseShift(a.clone(), b.clone());
  EXPECT_DOUBLE_EQ(fromViews.x, fromCopies.x);
  EXPECT_DOUBLE_EQ(fromViews.y, fromCopies.y);
  EXPECT_NEAR(fromViews.x, -2.5, 0.3);
  EXPECT_NEAR(fromViews.y, 1.5, 0.3);
}

}  // namespace
}  // namespace quorvel::vision::analysis_detail
