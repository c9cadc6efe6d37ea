// Fixtures of the analysis tests: real photos as BGRA buffers, synthetic textures, and warps of
// them with known answers.
#pragma once

#include <filesystem>

#include <opencv2/core.hpp>

#include "frame/analysis.h"

namespace quorvel::vision::analysis_testing {

// BGRA copy of a BGR, BGRA or grey image.
PixelBuffer bufferOf(const cv::Mat& image);
// The photo at `path` as BGR; fails the test (empty Mat) when it cannot be read.
cv::Mat readPhoto(const std::filesystem::path& path);

// A smooth random texture (blurred noise), 8-bit BGR, the same for the same seed.
cv::Mat texture(cv::Size size, int seed, double blurSigma = 2.0);

// The image moved by (dx, dy) pixels, OpenCV axes (y down), Lanczos resampling, edges
// reflected.
cv::Mat shifted(const cv::Mat& image, double dx, double dy);

// Fraction of the mask's pixels inside `box` (top-left pixels) that are at least 128.
double coverage(const GrayMask& mask, const cv::Rect& box);

// Intersection over union of two pixel rectangles.
double overlap(const cv::Rect2d& a, const cv::Rect2d& b);

// Top-left pixel rectangle of a normalised bottom-left box in a w × h image.
cv::Rect2d pixelBox(const NormalizedRect& r, int w, int h);

}  // namespace quorvel::vision::analysis_testing
