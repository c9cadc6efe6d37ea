// Phase correlation of two grey images of one size on FFTW's real transforms. The answer is the
// one OpenCV's phaseCorrelate gives with a Hann window (the same padding to a fast transform size,
// the same weighting of the cross-power spectrum, the same peak and 5 × 5 centroid), to a float's
// rounding; the transforms take about a quarter of the time.
#pragma once

#include <opencv2/core.hpp>

namespace quorvel::vision::analysis_detail {

// The shift (dx, dy), OpenCV axes, that carries `a` onto `b`: b(x) ≈ a(x − shift). Both CV_32F,
// one size, at least 2 × 2; views of larger images are fine. Periodic: a shift beyond half the
// image reads as the shift less the (padded) image's size.
cv::Point2d phaseShift(const cv::Mat& a, const cv::Mat& b);

}  // namespace quorvel::vision::analysis_detail
