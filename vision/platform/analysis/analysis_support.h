// Private helpers of the analysis backend: quiet backend logs, grey conversions, the common area
// of two images, the coordinate flips between OpenCV's top-left pixel grid and the layer's
// bottom-left normalised frame.
#pragma once

#include <exception>
#include <future>
#include <vector>

#include <opencv2/core.hpp>

#include "frame/analysis.h"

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

// Runs `work` on `threads` threads, the caller's included, and waits for all of them; the first
// exception any of them threw is thrown again once every thread has finished.
template <class Work>
void runOnThreads(unsigned threads, const Work& work) {
  std::vector<std::future<void>> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.push_back(std::async(std::launch::async, work));
  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  for (auto& h : helpers) {
    try {
      h.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

template <typename T>
AnalysisAnswer<T> answered(T value) {
  return AnalysisAnswer<T>{std::move(value), AnalysisOutcome::ok, {}};
}
template <typename T>
AnalysisAnswer<T> unanswered(AnalysisOutcome outcome, std::string detail = {}) {
  return AnalysisAnswer<T>{std::nullopt, outcome, std::move(detail)};
}

}  // namespace quorvel::vision::analysis_detail
