#include "analysis/analysis_support.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include "frame/cores.h"
#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision {

const char* describeOutcome(AnalysisOutcome outcome) {
  switch (outcome) {
    case AnalysisOutcome::ok: return "ok";
    case AnalysisOutcome::emptyImage: return "empty image";
    case AnalysisOutcome::nothingFound: return "nothing found";
    case AnalysisOutcome::lost: return "lost";
    case AnalysisOutcome::notConverged: return "did not converge";
    case AnalysisOutcome::nonFinite: return "not finite";
    case AnalysisOutcome::failed: return "failed";
  }
  return "failed";
}

namespace analysis_detail {

void prepareOpenCv() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // OpenCV sizes its worker pool by the machine, not by the cores this process may use; on
    // a process held to two cores the extra workers only spin. OPENCV_FOR_THREADS_NUM, when set,
    // is OpenCV's own choice and stays.
    const char* setting = std::getenv("OPENCV_FOR_THREADS_NUM");
    if (setting == nullptr || *setting == '\0') cv::setNumThreads(usableCores());
  });
}

cv::Mat grayOf(const PixelBuffer& image, double scale) {
  cv::Mat bgra = matView(image);
  if (bgra.empty()) return {};
  cv::Mat gray;
  if (scale < 1.0) {
    cv::Mat small;
    cv::resize(bgra, small, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::cvtColor(small, gray, cv::COLOR_BGRA2GRAY);
  } else {
    cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
  }
  return gray;
}

bool hasPixels(const PixelBuffer& image, int minSide) {
  return !image.empty() && image.width() >= minSide && image.height() >= minSide;
}

cv::Rect2d pixelRectOf(const NormalizedRect& r, int w, int h) {
  return {r.x * w, (1.0 - r.y - r.height) * h, r.width * w, r.height * h};
}

NormalizedRect normalizedRectOf(const cv::Rect2d& r, int w, int h) {
  return {r.x / w, 1.0 - (r.y + r.height) / h, r.width / w, r.height / h};
}

}  // namespace analysis_detail
}  // namespace quorvel::vision
