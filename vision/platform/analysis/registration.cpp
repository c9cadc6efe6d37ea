// Image registration: phase correlation for translation, ECC on an image pyramid for homography.
//
// Coordinates: OpenCV places pixel centres at whole numbers with y down; the layer's frame has
// its origin at the bottom-left corner with y up, so a pixel's centre (x, y) in OpenCV is at
// (x + 0.5, h − 0.5 − y) for an image h rows high.
#include <algorithm>
#include <cmath>
#include <optional>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "analysis/analysis_support.h"
#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace {

// Translation: the coarse estimate runs on a copy at most this many pixels on its longer side,
// the sub-pixel refinement on a full-resolution window of at most this side.
constexpr int kCoarseSide = 320;
constexpr int kRefineSide = 256;
constexpr int kRefinePhaseSide = 128;
// Homography: ECC runs on a copy at most this many pixels on its longer side, on a pyramid
// whose coarsest level keeps at least this many pixels on its shorter side.
constexpr int kEccSide = 400;
constexpr int kEccMinSide = 64;
constexpr double kMinCorrelation = 0.5;
// Below this grey-level standard deviation an image holds nothing to register.
constexpr double kFlatStdDev = 0.5;

// The common area of two images from their shared bottom-left origin: the bottom rows.
struct CommonArea {
  cv::Mat reference;  // BGRA views
  cv::Mat current;
  int width = 0;
  int height = 0;
};

CommonArea commonArea(const PixelBuffer& reference, const PixelBuffer& current) {
  CommonArea a;
  a.width = std::min(reference.width(), current.width());
  a.height = std::min(reference.height(), current.height());
  a.reference = matView(reference)(cv::Rect(0, reference.height() - a.height, a.width, a.height));
  a.current = matView(current)(cv::Rect(0, current.height() - a.height, a.width, a.height));
  return a;
}

// 1 / k for the least whole k that brings the longer side to at most `side` (whole factors keep
// the area reduction fast).
double reductionFor(const CommonArea& area, int side) {
  return 1.0 / std::ceil(std::max(area.width, area.height) / static_cast<double>(side));
}

// Float grey (0…255) of a BGRA region, reduced by `scale` when below 1.
cv::Mat grayFloat(const cv::Mat& bgra, double scale) {
  // Grey first: the reduction then moves a quarter of the bytes. An even factor halves first:
  // OpenCV's area reduction by two is many times faster than by a larger factor, and two box
  // averages in a row make the larger box.
  cv::Mat gray;
  cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
  if (scale < 1.0) {
    const int factor = static_cast<int>(std::lround(1.0 / scale));
    cv::Mat reduced;
    if (factor % 2 == 0 && gray.cols % 2 == 0 && gray.rows % 2 == 0) {
      cv::Mat half;
      cv::resize(gray, half, cv::Size(gray.cols / 2, gray.rows / 2), 0, 0, cv::INTER_AREA);
      if (factor == 2) {
        reduced = half;
      } else {
        cv::resize(half, reduced, cv::Size(), 2 * scale, 2 * scale, cv::INTER_AREA);
      }
    } else {
      cv::resize(gray, reduced, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    gray = reduced;
  }
  cv::Mat out;
  gray.convertTo(out, CV_32F);
  return out;
}

bool isFlat(const cv::Mat& gray) {
  cv::Scalar mean, sd;
  cv::meanStdDev(gray, mean, sd);
  return !(sd[0] >= kFlatStdDev);
}

// The shift (dx, dy), OpenCV axes, that carries `a` onto `b`.
cv::Point2d correlate(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat window;
  cv::createHanningWindow(window, a.size(), CV_32F);
  // phaseCorrelate windows its inputs in place when their size needs no padding.
  return cv::phaseCorrelate(a.clone(), b.clone(), window);
}

// Normalised cross-correlation of `a` and `b` where they overlap once `b` is taken as `a` moved
// by `shift`; nothing when the overlap is under a tenth of the image.
std::optional<double> overlapCorrelation(const cv::Mat& a, const cv::Mat& b, cv::Point2d shift) {
  const int dx = static_cast<int>(std::lround(shift.x));
  const int dy = static_cast<int>(std::lround(shift.y));
  cv::Rect inA(std::max(0, -dx), std::max(0, -dy), a.cols - std::abs(dx), a.rows - std::abs(dy));
  if (inA.width <= 0 || inA.height <= 0 || inA.area() < 0.1 * a.cols * a.rows) return std::nullopt;
  cv::Mat pa = a(inA), pb = b(inA + cv::Point(dx, dy));
  cv::Scalar meanA, sdA, meanB, sdB;
  cv::meanStdDev(pa, meanA, sdA);
  cv::meanStdDev(pb, meanB, sdB);
  const double n = static_cast<double>(inA.area());
  const double value = (pa.dot(pb) / n - meanA[0] * meanB[0]) / (sdA[0] * sdB[0]);
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Phase correlation is periodic: a shift of more than half the image reads as the shift minus
// the image's size. Of the peak and its wrapped alternatives, the one whose overlap matches best.
cv::Point2d unwrapShift(const cv::Mat& a, const cv::Mat& b, cv::Point2d peak) {
  const double wx = peak.x > 0 ? -a.cols : a.cols;
  const double wy = peak.y > 0 ? -a.rows : a.rows;
  cv::Point2d best = peak;
  double bestScore = -2;
  for (cv::Point2d candidate : {peak, peak + cv::Point2d(wx, 0), peak + cv::Point2d(0, wy), peak + cv::Point2d(wx, wy)}) {
    if (auto score = overlapCorrelation(a, b, candidate); score && *score > bestScore) {
      bestScore = *score;
      best = candidate;
    }
  }
  return best;
}

// Phase correlation's sub-pixel peak leans towards whole pixels. A few Gauss-Newton steps of
// the translation alone, started from that estimate, remove the lean; the estimate stands when
// the steps wander more than a pixel from it.
cv::Point2d refineShift(const cv::Mat& a, const cv::Mat& b, cv::Point2d start) {
  constexpr int kMargin = 6;
  if (a.cols <= 4 * kMargin || a.rows <= 4 * kMargin) return start;
  const cv::Rect inner(kMargin, kMargin, a.cols - 2 * kMargin, a.rows - 2 * kMargin);
  cv::Mat gx, gy;
  cv::Sobel(a, gx, CV_32F, 1, 0, 3, 1.0 / 8);
  cv::Sobel(a, gy, CV_32F, 0, 1, 3, 1.0 / 8);
  gx = gx(inner);
  gy = gy(inner);
  const double sxx = gx.dot(gx), sxy = gx.dot(gy), syy = gy.dot(gy);
  const double det = sxx * syy - sxy * sxy;
  if (!(det > 1e-9 * (sxx + syy) * (sxx + syy))) return start;
  const cv::Mat ai = a(inner);
  cv::Point2d d = start;
  cv::Mat moved, error;
  for (int step = 0; step < 5; ++step) {
    // moved(x) = b(x + d)
    cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, d.x, 0, 1, d.y);
    cv::warpAffine(b, moved, m, b.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    cv::subtract(moved(inner), ai, error);
    const double ex = gx.dot(error), ey = gy.dot(error);
    const cv::Point2d delta(-(syy * ex - sxy * ey) / det, -(sxx * ey - sxy * ex) / det);
    if (!std::isfinite(delta.x) || !std::isfinite(delta.y)) return start;
    d += delta;
    if (cv::norm(delta) < 1e-3) break;
  }
  return cv::norm(d - start) > 1.0 ? start : d;
}

// Maps fine-level coordinates to those of a copy resampled by `s` (pixel centres kept).
cv::Matx33d resampling(double s) { return {s, 0, 0.5 * s - 0.5, 0, s, 0.5 * s - 0.5, 0, 0, 1}; }

cv::Matx33d matxOf(const cv::Mat& m) {
  cv::Matx33d out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = m.at<float>(r, c);
  return out;
}

cv::Mat floatMatOf(const cv::Matx33d& m) {
  cv::Mat out(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.at<float>(r, c) = static_cast<float>(m(r, c));
  return out;
}

}  // namespace

AnalysisAnswer<TranslationAlignment> registerTranslation(const PixelBuffer& reference, const PixelBuffer& current) {
  prepareOpenCv();
  if (!hasPixels(reference, 8) || !hasPixels(current, 8)) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::emptyImage);
  }
  try {
    CommonArea area = commonArea(reference, current);
    const double scale = reductionFor(area, kCoarseSide);
    cv::Mat a = grayFloat(area.reference, scale);
    cv::Mat b = grayFloat(area.current, scale);
    if (isFlat(a) || isFlat(b)) return unanswered<TranslationAlignment>(AnalysisOutcome::nothingFound);
    cv::Point2d shift = unwrapShift(a, b, correlate(a, b)) * (1.0 / scale);
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) {
      return unanswered<TranslationAlignment>(AnalysisOutcome::nonFinite);
    }

    // Sub-pixel refinement at full resolution on a window both images hold after the shift.
    const int ix = static_cast<int>(std::lround(shift.x));
    const int iy = static_cast<int>(std::lround(shift.y));
    cv::Rect overlap(std::max(0, -ix), std::max(0, -iy), area.width - std::abs(ix), area.height - std::abs(iy));
    if (overlap.width >= 16 && overlap.height >= 16) {
      const int ww = std::min(kRefineSide, overlap.width);
      const int wh = std::min(kRefineSide, overlap.height);
      cv::Rect refWindow(overlap.x + (overlap.width - ww) / 2, overlap.y + (overlap.height - wh) / 2, ww, wh);
      cv::Rect curWindow = refWindow + cv::Point(ix, iy);
      cv::Mat fa = grayFloat(area.reference(refWindow), 1.0);
      cv::Mat fb = grayFloat(area.current(curWindow), 1.0);
      if (!isFlat(fa) && !isFlat(fb)) {
        // Phase correlation on the middle of the window brings the coarse estimate within a
        // pixel; Gauss-Newton on the whole window does the rest.
        cv::Point2d residual = shift - cv::Point2d(ix, iy);
        if (scale < 1.0) {
          const int pw = std::min(kRefinePhaseSide, ww), ph = std::min(kRefinePhaseSide, wh);
          cv::Rect middle((ww - pw) / 2, (wh - ph) / 2, pw, ph);
          residual = correlate(fa(middle), fb(middle));
        }
        // A residual beyond the coarse copy's pixel means the window matched something else.
        const double limit = 1.0 / scale;
        if (std::abs(residual.x) <= limit && std::abs(residual.y) <= limit) {
          shift = cv::Point2d(ix, iy) + refineShift(fa, fb, residual);
        }
      }
    }
    return answered(TranslationAlignment{shift.x, -shift.y});
  } catch (const cv::Exception& e) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, e.err);
  }
}

AnalysisAnswer<Matrix3f> registerHomography(const PixelBuffer& reference, const PixelBuffer& current) {
  prepareOpenCv();
  if (!hasPixels(reference, 16) || !hasPixels(current, 16)) {
    return unanswered<Matrix3f>(AnalysisOutcome::emptyImage);
  }
  try {
    CommonArea area = commonArea(reference, current);
    const double scale = reductionFor(area, kEccSide);
    std::vector<cv::Mat> refLevels{grayFloat(area.reference, scale)};
    std::vector<cv::Mat> curLevels{grayFloat(area.current, scale)};
    if (isFlat(refLevels[0]) || isFlat(curLevels[0])) return unanswered<Matrix3f>(AnalysisOutcome::nothingFound);
    while (std::min(refLevels.back().cols, refLevels.back().rows) >= 2 * kEccMinSide) {
      cv::Mat r, c;
      cv::pyrDown(refLevels.back(), r);
      cv::pyrDown(curLevels.back(), c);
      refLevels.push_back(r);
      curLevels.push_back(c);
    }

    // ECC's warp maps template (reference) coordinates to input (current) coordinates.
    cv::Mat warp = cv::Mat::eye(3, 3, CV_32F);
    double correlation = 0;
    const cv::Matx33d down = resampling(0.5);
    for (int level = static_cast<int>(refLevels.size()) - 1; level >= 0; --level) {
      if (level != static_cast<int>(refLevels.size()) - 1) {
        warp = floatMatOf(down.inv() * matxOf(warp) * down);
      }
      const bool finest = level == 0;
      cv::TermCriteria stop(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, finest ? 15 : 40, 1e-4);
      correlation = cv::findTransformECC(refLevels[static_cast<size_t>(level)], curLevels[static_cast<size_t>(level)],
                                         warp, cv::MOTION_HOMOGRAPHY, stop, cv::noArray(), 5);
    }
    if (!(correlation >= kMinCorrelation)) {
      return unanswered<Matrix3f>(AnalysisOutcome::notConverged, "correlation " + std::to_string(correlation));
    }

    const cv::Matx33d toScaled = resampling(scale);
    const cv::Matx33d g = toScaled.inv() * matxOf(warp) * toScaled;
    const double h = area.height;
    const cv::Matx33d flip(1, 0, 0.5, 0, -1, h - 0.5, 0, 0, 1);  // OpenCV pixel → bottom-left
    const cv::Matx33d unflip(1, 0, -0.5, 0, -1, h - 0.5, 0, 0, 1);
    cv::Matx33d bl = flip * g * unflip;
    if (!std::isfinite(bl(2, 2)) || std::abs(bl(2, 2)) < 1e-12) {
      return unanswered<Matrix3f>(AnalysisOutcome::nonFinite);
    }
    bl *= 1.0 / bl(2, 2);
    Matrix3f out;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        out.at(r, c) = static_cast<float>(bl(r, c));
        if (!std::isfinite(out.at(r, c))) return unanswered<Matrix3f>(AnalysisOutcome::nonFinite);
      }
    }
    return answered(out);
  } catch (const cv::Exception& e) {
    return unanswered<Matrix3f>(AnalysisOutcome::notConverged, e.err);
  }
}

}  // namespace quorvel::vision
