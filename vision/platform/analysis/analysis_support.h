// Private helpers of the analysis backend: quiet backend logs, grey conversions, the common area
// of two images, the coordinate flips between OpenCV's top-left pixel grid and the layer's
// bottom-left normalised frame.
#pragma once

#include <opencv2/core.hpp>

#include "frame/analysis.h"
#include "frame/cores.h"

namespace quorvel::vision::analysis_detail {

// Once per process: turns OpenCV's own logging off (the tool's only output is its JSON line)
// and sizes its worker pool to the cores the process may use.
void prepareOpenCv();

// 8-bit grey of a BGRA buffer, optionally reduced by `scale` (< 1) first.
cv::Mat grayOf(const PixelBuffer& image, double scale = 1.0);

// True when the buffer has at least minSide pixels along each axis.
bool hasPixels(const PixelBuffer& image, int minSide = 1);

// Pixel rectangle (top-left origin) of a normalised bottom-left rectangle in a w × h image.
cv::Rect2d pixelRectOf(const NormalizedRect& r, int w, int h);
// The reverse.
NormalizedRect normalizedRectOf(const cv::Rect2d& r, int w, int h);

template <typename T>
AnalysisAnswer<T> answered(T value) {
  return AnalysisAnswer<T>{std::move(value), AnalysisOutcome::ok, {}};
}
template <typename T>
AnalysisAnswer<T> unanswered(AnalysisOutcome outcome, std::string detail = {}) {
  return AnalysisAnswer<T>{std::nullopt, outcome, std::move(detail)};
}

}  // namespace quorvel::vision::analysis_detail
