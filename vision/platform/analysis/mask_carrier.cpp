// Carrying a keyframe's mask with OpenCV's DIS dense optical flow, on reduced grey copies.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "analysis/analysis_support.h"
#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace {

// The flow runs with the longer side at most this long: enough for the outline of a subject
// (the subject model itself sees 320 pixels), cheap enough for every frame.
constexpr int kWorkSide = 480;

cv::Size workSizeOf(int width, int height) {
  const double s = std::min(1.0, static_cast<double>(kWorkSide) / std::max(width, height));
  return {std::max(1, static_cast<int>(std::lround(width * s))),
          std::max(1, static_cast<int>(std::lround(height * s)))};
}

// DIS picks its pyramid from the longer side, and crashes (or throws) when the shorter one is
// too short for its coarsest level: wide, short frames (1000 × 64 works at 480 × 31). Below this
// the picture is padded at its right and bottom by repeating its edge, and the flow of the
// padding is dropped; at 32 every side up to kWorkSide works.
constexpr int kMinFlowSide = 32;

cv::Mat paddedForFlow(const cv::Mat& gray) {
  const int right = std::max(0, kMinFlowSide - gray.cols);
  const int bottom = std::max(0, kMinFlowSide - gray.rows);
  if (right == 0 && bottom == 0) return gray;
  cv::Mat padded;
  cv::copyMakeBorder(gray, padded, 0, bottom, 0, right, cv::BORDER_REPLICATE);
  return padded;
}

cv::Mat reducedGray(const PixelBuffer& frame, cv::Size size) {
  cv::Mat small;
  cv::resize(matView(frame), small, size, 0, 0, cv::INTER_AREA);
  cv::Mat gray;
  cv::cvtColor(small, gray, cv::COLOR_BGRA2GRAY);
  return gray;
}

}  // namespace

struct MaskCarrier::Impl {
  cv::Ptr<cv::DISOpticalFlow> flow;
  int width = 0;
  int height = 0;
  cv::Size work;
  cv::Mat keyGray;  // CV_8U, work size
  cv::Mat keyMask;  // CV_8U, work size
};

MaskCarrier::MaskCarrier() : impl_(std::make_unique<Impl>()) {
  prepareOpenCv();
  impl_->flow = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
}
MaskCarrier::~MaskCarrier() = default;
MaskCarrier::MaskCarrier(MaskCarrier&&) noexcept = default;
MaskCarrier& MaskCarrier::operator=(MaskCarrier&&) noexcept = default;

void MaskCarrier::setKeyframe(const PixelBuffer& frame, const GrayMask& mask) {
  Impl& s = *impl_;
  s.keyGray.release();
  s.keyMask.release();
  if (!hasPixels(frame) || mask.width <= 0 || mask.height <= 0 ||
      mask.pixels.size() != static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height)) {
    return;
  }
  s.width = frame.width();
  s.height = frame.height();
  s.work = workSizeOf(s.width, s.height);
  s.keyGray = reducedGray(frame, s.work);
  cv::resize(matView(mask), s.keyMask, s.work, 0, 0, mask.width > s.work.width ? cv::INTER_AREA : cv::INTER_LINEAR);
}

bool MaskCarrier::hasKeyframe() const { return !impl_->keyGray.empty(); }

AnalysisAnswer<CarriedMask> MaskCarrier::carry(const PixelBuffer& frame) {
  Impl& s = *impl_;
  if (!hasKeyframe() || !hasPixels(frame)) return unanswered<CarriedMask>(AnalysisOutcome::emptyImage);
  if (frame.width() != s.width || frame.height() != s.height) {
    return unanswered<CarriedMask>(AnalysisOutcome::failed, "the frame's size differs from the keyframe's");
  }
  try {
    cv::Mat gray = reducedGray(frame, s.work);
    // Flow from this frame to the keyframe: pixel x of this frame shows keyframe pixel x + f(x),
    // so the keyframe's planes are sampled there.
    cv::Mat padded;
    s.flow->calc(paddedForFlow(gray), paddedForFlow(s.keyGray), padded);
    const cv::Mat f = padded(cv::Rect(0, 0, gray.cols, gray.rows));
    cv::Mat map(f.size(), CV_32FC2);
    double motion = 0;
    for (int y = 0; y < f.rows; ++y) {
      const cv::Vec2f* in = f.ptr<cv::Vec2f>(y);
      cv::Vec2f* out = map.ptr<cv::Vec2f>(y);
      for (int x = 0; x < f.cols; ++x) {
        out[x] = cv::Vec2f(static_cast<float>(x) + in[x][0], static_cast<float>(y) + in[x][1]);
        motion += std::hypot(in[x][0], in[x][1]);
      }
    }
    const double pixels = static_cast<double>(f.total());
    cv::Mat movedGray, movedMask;
    cv::remap(s.keyGray, movedGray, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(s.keyMask, movedMask, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat diff;
    cv::absdiff(movedGray, gray, diff);

    CarriedMask carried;
    carried.meanMotion = motion / pixels / std::max(s.work.width, s.work.height);
    carried.mismatch = cv::mean(diff)[0] / 255.0;
    if (!std::isfinite(carried.meanMotion) || !std::isfinite(carried.mismatch)) {
      return unanswered<CarriedMask>(AnalysisOutcome::nonFinite);
    }
    carried.mask = GrayMask::create(s.width, s.height);
    cv::Mat full = matView(carried.mask);
    // Cubic: bilinear enlargement shows the working size's cells as a grid on large frames.
    cv::resize(movedMask, full, full.size(), 0, 0, cv::INTER_CUBIC);
    return answered(std::move(carried));
  } catch (const cv::Exception& e) {
    return unanswered<CarriedMask>(AnalysisOutcome::failed, e.err);
  }
}

}  // namespace quorvel::vision
