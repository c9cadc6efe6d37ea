// Registration of prepared frames: phase correlation (on FFTW's transforms) refined by
// Gauss-Newton for translation, a robustly weighted inverse-compositional alignment on a shared
// pyramid for homography, and a vote of blocks that keeps the translation on the scene when something
// large moves in front of it.
//
// Coordinates: OpenCV places pixel centres at whole numbers with y down; the layer's frame has
// its origin at the bottom-left corner with y up, so a pixel's centre (x, y) in OpenCV is at
// (x + 0.5, h − 0.5 − y) for an image h rows high.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/analysis_support.h"
#include "analysis/phase_correlation.h"
#include "analysis/warp_sampling.h"
#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace {

// The correlation floor a homography must reach unless the caller asks for another.
constexpr double kMinCorrelation = 0.5;
// Below this grey-level standard deviation an image holds nothing to register.
constexpr double kFlatStdDev = 0.5;

// A homography scaled to h(2, 2) = 1 as the answer, or nonFinite when it cannot be.
AnalysisAnswer<Matrix3f> answeredHomography(cv::Matx33d h) {
  if (!std::isfinite(h(2, 2)) || std::abs(h(2, 2)) < 1e-12) return unanswered<Matrix3f>(AnalysisOutcome::nonFinite);
  h *= 1.0 / h(2, 2);
  Matrix3f out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      out.at(r, c) = static_cast<float>(h(r, c));
      if (!std::isfinite(out.at(r, c))) return unanswered<Matrix3f>(AnalysisOutcome::nonFinite);
    }
  }
  return answered(out);
}

// Four floats as one register.
using Lanes4 = float __attribute__((vector_size(4 * sizeof(float))));

inline Lanes4 lanes4At(const float* values) {
  Lanes4 v;
  std::memcpy(&v, values, sizeof v);
  return v;
}

// `scalar` plus the four lanes, in a fixed order.
inline double withLanes(float scalar, Lanes4 v) { return scalar + (v[0] + v[1]) + (v[2] + v[3]); }

// Σ a, Σ a² and, with a second image of the same size, Σ b, Σ b², Σ a·b, over float images:
// each row four columns at a time in single precision, the rows summed in double.
struct PlaneSums {
  double a = 0, aa = 0, b = 0, bb = 0, ab = 0;
};

template <bool Pair>
PlaneSums planeSums(const cv::Mat& a, const cv::Mat& b) {
  PlaneSums sums;
  for (int j = 0; j < a.rows; ++j) {
    const float* ra = a.ptr<float>(j);
    const float* rb = Pair ? b.ptr<float>(j) : ra;
    Lanes4 sa{}, saa{}, sb{}, sbb{}, sab{};
    int i = 0;
    for (; i + 4 <= a.cols; i += 4) {
      const Lanes4 va = lanes4At(ra + i);
      sa += va;
      saa += va * va;
      if constexpr (Pair) {
        const Lanes4 vb = lanes4At(rb + i);
        sb += vb;
        sbb += vb * vb;
        sab += va * vb;
      }
    }
    float ta = 0, taa = 0, tb = 0, tbb = 0, tab = 0;
    for (; i < a.cols; ++i) {
      ta += ra[i];
      taa += ra[i] * ra[i];
      tb += rb[i];
      tbb += rb[i] * rb[i];
      tab += ra[i] * rb[i];
    }
    sums.a += withLanes(ta, sa);
    sums.aa += withLanes(taa, saa);
    if constexpr (Pair) {
      sums.b += withLanes(tb, sb);
      sums.bb += withLanes(tbb, sbb);
      sums.ab += withLanes(tab, sab);
    }
  }
  return sums;
}

// The standard deviation of n values from their sum and sum of squares.
double deviationOf(double sum, double squares, double n) {
  const double mean = sum / n;
  return std::sqrt(std::max(squares / n - mean * mean, 0.0));
}

bool isFlat(const cv::Mat& gray) {
  const PlaneSums sums = planeSums<false>(gray, gray);
  const double n = static_cast<double>(gray.total());
  return !(deviationOf(sums.a, sums.aa, n) >= kFlatStdDev);
}

// Normalised cross-correlation of `a` and `b` where they overlap once `b` is taken as `a` moved
// by `shift`; nothing when the overlap is under a tenth of the image.
std::optional<double> overlapCorrelation(const cv::Mat& a, const cv::Mat& b, cv::Point2d shift) {
  const int dx = static_cast<int>(std::lround(shift.x));
  const int dy = static_cast<int>(std::lround(shift.y));
  cv::Rect inA(std::max(0, -dx), std::max(0, -dy), a.cols - std::abs(dx), a.rows - std::abs(dy));
  if (inA.width <= 0 || inA.height <= 0 || inA.area() < 0.1 * a.cols * a.rows) return std::nullopt;
  const PlaneSums sums = planeSums<true>(a(inA), b(inA + cv::Point(dx, dy)));
  const double n = static_cast<double>(inA.area());
  const double value =
      (sums.ab / n - (sums.a / n) * (sums.b / n)) / (deviationOf(sums.a, sums.aa, n) * deviationOf(sums.b, sums.bb, n));
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Phase correlation is periodic: a shift of more than half the image reads as the shift minus
// the image's size. Of the peak and its wrapped alternatives, the one whose overlap matches best.
cv::Point2d unwrapShift(const cv::Mat& a, const cv::Mat& b, cv::Point2d peak) {
  const double wx = peak.x > 0 ? -a.cols : a.cols;
  const double wy = peak.y > 0 ? -a.rows : a.rows;
  cv::Point2d best = peak;
  double bestScore = -2;
  for (cv::Point2d candidate :
       {peak, peak + cv::Point2d(wx, 0), peak + cv::Point2d(0, wy), peak + cv::Point2d(wx, wy)}) {
    if (auto score = overlapCorrelation(a, b, candidate); score && *score > bestScore) {
      bestScore = *score;
      best = candidate;
    }
  }
  return best;
}

// Along one row, four columns at a time from `begin` while four remain before `end`: the error e
// of the bilinear sample of rows r0 and r1 (weights w00, w10, w01, w11, the same at every column)
// against the template t, and its sums with the gradients gx and gy and alone, lane by lane.
struct RowErrorLanes {
  Lanes4 x{}, y{}, e{};
  int end = 0;  // the first column not summed
};

inline RowErrorLanes rowErrorLanes(const float* r0, const float* r1, const float* t, const float* gx, const float* gy,
                                   int begin, int end, float w00, float w10, float w01, float w11) {
  RowErrorLanes sums;
  int i = begin;
  for (; i + 4 <= end; i += 4) {
    const Lanes4 e = lanes4At(r0 + i) * w00 + lanes4At(r0 + i + 1) * w10 + lanes4At(r1 + i) * w01 +
                     lanes4At(r1 + i + 1) * w11 - lanes4At(t + i);
    sums.x += lanes4At(gx + i) * e;
    sums.y += lanes4At(gy + i) * e;
    sums.e += e;
  }
  sums.end = i;
  return sums;
}

// Phase correlation's sub-pixel peak leans towards whole pixels. A few Gauss-Newton steps of
// the translation alone, started from that estimate, remove the lean; the estimate stands when
// the steps wander more than a pixel from it. `aGradX` and `aGradY` are a's gradients as a
// prepared frame holds them (Sobel, scaled by 1/8), views of the same size as a.
cv::Point2d refineShift(const cv::Mat& a, const cv::Mat& b, cv::Point2d start, const cv::Mat& aGradX,
                        const cv::Mat& aGradY) {
  constexpr int kMargin = 6;
  if (a.cols <= 4 * kMargin || a.rows <= 4 * kMargin) return start;
  const cv::Rect inner(kMargin, kMargin, a.cols - 2 * kMargin, a.rows - 2 * kMargin);
  const cv::Mat gx = aGradX(inner), gy = aGradY(inner);
  const double sxx = gx.dot(gx), sxy = gx.dot(gy), syy = gy.dot(gy);
  const double det = sxx * syy - sxy * sxy;
  if (!(det > 1e-9 * (sxx + syy) * (sxx + syy))) return start;
  cv::Point2d d = start;
  // b(x + d) is sampled bilinearly with the same weights at every pixel (edges repeated), and the
  // error's products with the gradients are summed on the way: no warped copy of b is made.
  std::vector<int> colA(static_cast<size_t>(inner.width)), colB(static_cast<size_t>(inner.width));
  for (int step = 0; step < 5; ++step) {
    const double fxFloor = std::floor(d.x), fyFloor = std::floor(d.y);
    const float fx = static_cast<float>(d.x - fxFloor), fy = static_cast<float>(d.y - fyFloor);
    const int ox = static_cast<int>(fxFloor), oy = static_cast<int>(fyFloor);
    for (int i = 0; i < inner.width; ++i) {
      const int x = inner.x + i + ox;
      colA[static_cast<size_t>(i)] = std::clamp(x, 0, b.cols - 1);
      colB[static_cast<size_t>(i)] = std::clamp(x + 1, 0, b.cols - 1);
    }
    const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    double ex = 0, ey = 0;
    for (int j = 0; j < inner.height; ++j) {
      const int y = inner.y + j + oy;
      const float* r0 = b.ptr<float>(std::clamp(y, 0, b.rows - 1));
      const float* r1 = b.ptr<float>(std::clamp(y + 1, 0, b.rows - 1));
      const float* ar = a.ptr<float>(inner.y + j) + inner.x;
      const float* gxr = gx.ptr<float>(j);
      const float* gyr = gy.ptr<float>(j);
      float rowX = 0, rowY = 0;
      // Where neither neighbour is clamped, b's columns follow a's one for one: four lanes at a
      // time there, one at a time at the edges.
      const int first = std::clamp(-(inner.x + ox), 0, inner.width);
      const int last = std::clamp(b.cols - 1 - (inner.x + ox), first, inner.width);
      auto one = [&](int i) {
        const int xa = colA[static_cast<size_t>(i)], xb = colB[static_cast<size_t>(i)];
        const float e = w00 * r0[xa] + w10 * r0[xb] + w01 * r1[xa] + w11 * r1[xb] - ar[i];
        rowX += gxr[i] * e;
        rowY += gyr[i] * e;
      };
      for (int i = 0; i < first; ++i) one(i);
      const RowErrorLanes lanes =
          rowErrorLanes(r0 + inner.x + ox, r1 + inner.x + ox, ar, gxr, gyr, first, last, w00, w10, w01, w11);
      for (int i = lanes.end; i < inner.width; ++i) one(i);
      ex += withLanes(rowX, lanes.x);
      ey += withLanes(rowY, lanes.y);
    }
    const cv::Point2d delta(-(syy * ex - sxy * ey) / det, -(sxx * ey - sxy * ex) / det);
    if (!std::isfinite(delta.x) || !std::isfinite(delta.y)) return start;
    d += delta;
    if (cv::norm(delta) < 1e-3) break;
  }
  return cv::norm(d - start) > 1.0 ? start : d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Prepared frames.

struct RegistrationFrame::Impl {
  int width = 0;  // the frame's size
  int height = 0;
  int factor = 1;               // working pixels are factor × factor blocks of the frame
  std::vector<cv::Mat> levels;  // CV_32F grey, level 0 at the working scale, then halvings
  std::vector<cv::Mat> gradX;   // per level: d/dx and d/dy in the level's pixels
  std::vector<cv::Mat> gradY;
  std::vector<cv::Mat> strong;  // per level: CV_8U, nonzero at the pixels the alignment works on
  bool flat = false;
};

int RegistrationFrame::width() const { return impl_ ? impl_->width : 0; }
int RegistrationFrame::height() const { return impl_ ? impl_->height : 0; }

namespace {

constexpr int kWorkingSide = 400;
constexpr int kPyramidMinSide = 40;
constexpr int kMinTemplateSide = 16;
constexpr float kOutlierSigmas = 3.0f;
constexpr int kHalvedCorrelationMinSide = 64;
constexpr double kCoarseCorrelationSlack = 0.05;
// The alignment's steps use, in every kTile × kTile tile of the template, this share of the
// pixels with the strongest gradients; templates of fewer than kMinStrongPixels use all, and so
// does the finest level of a match that correlates below kStrongPixelsMinCorrelation.
constexpr int kTile = 16;
constexpr double kStrongShare = 0.4;
constexpr size_t kMinStrongPixels = 2048;
constexpr double kStrongPixelsMinCorrelation = 0.98;
// Steps of the alignment on the coarser levels and on the finest at most. On real footage the
// finest level's last steps still move the middle by a hundredth of a pixel or two, as the dropped
// pixels are chosen afresh; stopping two steps sooner left mire's path 4 % further from its
// known shake.
constexpr int kCoarseSteps = 20;
constexpr int kFinestSteps = 6;
// The correlation that judges a match is taken on every other row of a template of at least
// this many rows: half the samples, and on real footage the same verdicts on all but one
// anchor match in five hundred.
constexpr int kCorrelationEveryRowBelow = 64;
// The scene's motion by blocks (sceneMotion): blocks of about kBlockSide level pixels, each
// followed on its own up to kBlockReach from the first estimate; a block agrees with a motion
// within kBlockAgreement. Blocks flatter than kBlockMinTexture (the smaller eigenvalue of their
// gradients' tensor, per pixel) have no vote, and a block at the border votes up to
// 1 + kBorderVote times as much as one in the middle.
constexpr int kBlockSide = 32;
constexpr double kBlockReach = 6;
constexpr double kBlockAgreement = 0.3;
constexpr double kBlockMinTexture = 4.0;
constexpr double kBorderVote = 3.0;
// The vote stands only when its motion carries between these shares of all the votes (below, no
// motion is clear; above, the picture moves as one), and the translation is replaced only when
// the scene's motion carries some block more than kSceneShiftMove level pixels from it.
constexpr double kMinVoteShare = 0.35;
constexpr double kOneMotionShare = 0.9;
constexpr double kSceneShiftMove = 1.5;
// The homography between frames taken as they are is aligned again on the scene's blocks when
// the scene's motion puts one of them more than kSceneAlignmentGap level pixels from where the
// alignment does. Between consecutive frames of real footage with depth the two stay within a
// level pixel and a half; a small busy object moving otherwise pulls the alignment further.
constexpr double kSceneAlignmentGap = 1.5;
// A voting block whose own motion lies more than kOtherMotion level pixels from the scene's (one
// and a half times the agreement) moves otherwise, and the finest level between frames taken as
// they are is aligned without it, unless the coarser level's homography carries every voting block
// within that distance: the scene's motion is affine, and a single surface seen in strong
// perspective leaves some of its own blocks that far from it.
constexpr double kOtherMotion = 0.45;

// The mean of every whole factor × factor block of an 8-bit plane (rows `stride` bytes apart), as
// float, with `black` and `white` taken to 0 and 255: the working level keeps the fraction a
// reduction gains. Sums of up to 16 × 16 bytes fit 16 bits, which halves the bytes summed; the
// usual factors are unrolled (Factor > 0), others read at run time.
template <typename Sum, int Factor>
void blockMeanSummed(const uint8_t* data, size_t stride, int runtimeFactor, int black, int white, cv::Mat& out) {
  const int factor = Factor > 0 ? Factor : runtimeFactor;
  const size_t used = static_cast<size_t>(out.cols) * static_cast<size_t>(factor);
  std::vector<Sum> sums(used);
  const float gain = 255.0f / (static_cast<float>(factor * factor) * static_cast<float>(white - black));
  const float offset = -static_cast<float>(black) * 255.0f / static_cast<float>(white - black);
  for (int j = 0; j < out.rows; ++j) {
    const uint8_t* first = data + static_cast<size_t>(j) * static_cast<size_t>(factor) * stride;
    Sum* sum = sums.data();
    for (size_t i = 0; i < used; ++i) sum[i] = first[i];
    for (int k = 1; k < factor; ++k) {
      const uint8_t* row = first + static_cast<size_t>(k) * stride;
      for (size_t i = 0; i < used; ++i) sum[i] = static_cast<Sum>(sum[i] + row[i]);
    }
    float* o = out.ptr<float>(j);
    for (int i = 0; i < out.cols; ++i, sum += factor) {
      uint32_t total = 0;
      for (int q = 0; q < factor; ++q) total += sum[q];
      o[i] = static_cast<float>(total) * gain + offset;
    }
  }
}

cv::Mat blockMean(const uint8_t* data, size_t stride, int width, int height, int factor, int black = 0,
                  int white = 255) {
  cv::Mat out(height / factor, width / factor, CV_32F);
  switch (factor) {
    case 1: blockMeanSummed<uint16_t, 1>(data, stride, factor, black, white, out); break;
    case 2: blockMeanSummed<uint16_t, 2>(data, stride, factor, black, white, out); break;
    case 3: blockMeanSummed<uint16_t, 3>(data, stride, factor, black, white, out); break;
    case 4: blockMeanSummed<uint16_t, 4>(data, stride, factor, black, white, out); break;
    case 5: blockMeanSummed<uint16_t, 5>(data, stride, factor, black, white, out); break;
    case 6: blockMeanSummed<uint16_t, 6>(data, stride, factor, black, white, out); break;
    default:
      if (factor <= 16) {
        blockMeanSummed<uint16_t, 0>(data, stride, factor, black, white, out);
      } else {
        blockMeanSummed<uint32_t, 0>(data, stride, factor, black, white, out);
      }
  }
  return out;
}

// Grey (0…255) averaged over factor × factor blocks of the frame, on its whole-block part.
cv::Mat reducedGray(const PixelBuffer& frame, int factor) {
  const cv::Mat bgra =
      matView(frame)(cv::Rect(0, 0, frame.width() / factor * factor, frame.height() / factor * factor));
  cv::Mat gray;
  cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
  return blockMean(gray.data, gray.step, gray.cols, gray.rows, factor);
}

// Working pixels stand for blocks of at most kWorkingSide on the frame's longer side.
int workingFactor(int width, int height) {
  return std::max(1, static_cast<int>(std::ceil(std::max(width, height) / static_cast<double>(kWorkingSide))));
}

// Maps the frame's bottom-left coordinates to the pixels (OpenCV axes) of pyramid level `level`.
cv::Matx33d frameToLevel(const RegistrationFrame::Impl& f, int level) {
  const double s = 1.0 / (f.factor * static_cast<double>(1 << level));
  const double half = 0.5 / static_cast<double>(1 << level);
  return {s, 0, -half, 0, -s, f.height / static_cast<double>(f.factor) / (1 << level) - half, 0, 0, 1};
}

cv::Matx33d matxOf(const AffineTransform& t) { return {t.a, t.c, t.tx, t.b, t.d, t.ty, 0, 0, 1}; }

bool isIdentity(const AffineTransform& t) {
  return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == 0 && t.ty == 0;
}

cv::Matx33d translationMatx(double x, double y) { return {1, 0, x, 0, 1, y, 0, 0, 1}; }

// The level pixels of a bottom-left frame rectangle whose whole footprint lies inside it.
cv::Rect levelRect(const RegistrationFrame::Impl& f, int level, const PixelRect& r) {
  const cv::Matx33d m = frameToLevel(f, level);
  const double xlo = m(0, 0) * r.x + m(0, 2), xhi = m(0, 0) * (r.x + r.width) + m(0, 2);
  const double ylo = m(1, 1) * (r.y + r.height) + m(1, 2), yhi = m(1, 1) * r.y + m(1, 2);
  const cv::Mat& img = f.levels[static_cast<size_t>(level)];
  const int x0 = std::max(0, static_cast<int>(std::ceil(xlo + 0.5 - 1e-9)));
  const int x1 = std::min(img.cols - 1, static_cast<int>(std::floor(xhi - 0.5 + 1e-9)));
  const int y0 = std::max(0, static_cast<int>(std::ceil(ylo + 0.5 - 1e-9)));
  const int y1 = std::min(img.rows - 1, static_cast<int>(std::floor(yhi - 0.5 + 1e-9)));
  if (x1 < x0 || y1 < y0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

cv::Matx33d updateOf(const cv::Vec<double, 8>& p) {
  return {1 + p[0], p[1], p[2], p[3], 1 + p[4], p[5], p[6], p[7], 1};
}

// How far `m` moves the template's middle: the largest displacement, in pixels, of its centre and
// of four points halfway to its edges (normalised coordinates). This is what the camera motion is
// read from; the perspective terms, which mostly move the far corners, settle more slowly and
// matter less.
double middleMove(const cv::Matx33d& m, double unit) {
  double worst = 0;
  for (cv::Vec2d p : {cv::Vec2d(0, 0), cv::Vec2d(-0.5, 0), cv::Vec2d(0.5, 0), cv::Vec2d(0, -0.5), cv::Vec2d(0, 0.5)}) {
    const cv::Vec3d q = m * cv::Vec3d(p[0], p[1], 1);
    worst = std::max(worst, std::hypot(q[0] / q[2] - p[0], q[1] / q[2] - p[1]) * unit);
  }
  return worst;
}

// Means and variances of the input (I) and template (T) values over the points of `sums` that fell
// inside the input, out of `points`; nothing when fewer than half (or 64) fell inside or either
// side is flat there.
struct SampledStatistics {
  double meanI, meanT, varI, varT;
};

std::optional<SampledStatistics> sampledStatistics(const WarpSampleSums& sums, size_t points) {
  if (sums.inside < points / 2 || sums.inside < 64) return std::nullopt;
  const double n = static_cast<double>(sums.inside);
  const double meanI = sums.input / n, meanT = sums.tmpl / n;
  const double varI = sums.inputSq / n - meanI * meanI, varT = sums.tmplSq / n - meanT * meanT;
  if (!(varI > 1e-6) || !(varT > 1e-6)) return std::nullopt;
  return SampledStatistics{meanI, meanT, varI, varT};
}

// The zero-mean correlation of the template with the input sampled through `m` (template pixels
// → input pixels), over the template pixels the warp keeps inside the input (on every other row
// of a tall template); nothing when fewer than half stay inside or either side is flat there.
std::optional<double> warpedCorrelation(const cv::Mat& tmpl, const cv::Mat& input, const cv::Matx33d& m) {
  float mf[9];
  for (int q = 0; q < 9; ++q) mf[q] = static_cast<float>(m.val[q]);
  std::vector<float> xs(static_cast<size_t>(tmpl.cols)), ys(xs.size()), warped(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<float>(i);
  WarpSampleSums sums;
  const int rowStep = tmpl.rows >= kCorrelationEveryRowBelow ? 2 : 1;
  for (int j = 0; j < tmpl.rows; j += rowStep) {
    std::fill(ys.begin(), ys.end(), static_cast<float>(j));
    sums += sampleThroughHomography(input.ptr<float>(0), input.cols, input.rows, input.step1(), mf, xs.data(),
                                    ys.data(), tmpl.ptr<float>(j), xs.size(), warped.data());
  }
  const std::optional<SampledStatistics> stats = sampledStatistics(
      sums, static_cast<size_t>(tmpl.cols) * static_cast<size_t>((tmpl.rows + rowStep - 1) / rowStep));
  if (!stats) return std::nullopt;
  return (sums.cross / static_cast<double>(sums.inside) - stats->meanI * stats->meanT) /
         std::sqrt(stats->varI * stats->varT);
}

// The keep-th largest of values[0…count) (none negative, 1 ≤ keep ≤ count; `scratch` is working
// space). Selecting among a tile's values branches unpredictably at every comparison. The order
// of non-negative floats is that of their bits, so two counts narrow the choice first: by binary
// exponent, then by the top eight bits of the mantissa among the values that share the answer's
// exponent; a handful of values is left to select among. The values a count keeps are written out
// without branches.
float largestAt(const float* values, size_t count, size_t keep, std::vector<float>& scratch) {
  scratch.resize(2 * count);
  const float* in = values;
  float* out = scratch.data();
  for (const int shift : {23, 15}) {
    std::array<uint32_t, 256> counts{};
    uint32_t top = 0;
    for (size_t q = 0; q < count; ++q) {
      const uint32_t key = std::bit_cast<uint32_t>(in[q]) >> shift & 0xFF;
      ++counts[key];
      top = std::max(top, key);
    }
    uint32_t key = top;
    size_t above = 0;
    for (; above + counts[key] < keep; --key) above += counts[key];
    keep -= above;
    size_t kept = 0;
    for (size_t q = 0; q < count; ++q) {
      out[kept] = in[q];
      kept += (std::bit_cast<uint32_t>(in[q]) >> shift & 0xFF) == key ? 1 : 0;
    }
    in = out;
    count = kept;
    out = scratch.data() + scratch.size() / 2;
  }
  float* chosen = scratch.data() + scratch.size() / 2;
  std::nth_element(chosen, chosen + (count - keep), chosen + count);
  return chosen[count - keep];
}

// The pixels the alignment works on: in every kTile × kTile tile of a level, the kStrongShare of
// its pixels with the strongest gradients. Flat pixels add almost nothing to the normal equations
// but cost as much to sample as any other; choosing per tile keeps the picture's parts in the
// balance they have over all pixels, so a busy object does not outvote a quieter scene behind it.
// Chosen once per prepared frame, as each frame serves as the template of many alignments.
cv::Mat strongMask(const cv::Mat& gradX, const cv::Mat& gradY) {
  cv::Mat mask(gradX.size(), CV_8U);
  std::array<float, kTile * kTile> magnitude;
  std::vector<float> scratch;
  for (int ty = 0; ty < gradX.rows; ty += kTile) {
    const int y1 = std::min(gradX.rows, ty + kTile);
    for (int tx = 0; tx < gradX.cols; tx += kTile) {
      const int x1 = std::min(gradX.cols, tx + kTile);
      size_t count = 0;
      for (int j = ty; j < y1; ++j) {
        const float* gx = gradX.ptr<float>(j);
        const float* gy = gradY.ptr<float>(j);
        for (int i = tx; i < x1; ++i) magnitude[count++] = gx[i] * gx[i] + gy[i] * gy[i];
      }
      const size_t keep =
          std::max<size_t>(1, static_cast<size_t>(std::lround(static_cast<double>(count) * kStrongShare)));
      const float cut = largestAt(magnitude.data(), count, keep, scratch);
      size_t q = 0;
      for (int j = ty; j < y1; ++j) {
        uint8_t* m = mask.ptr<uint8_t>(j);
        for (int i = tx; i < x1; ++i, ++q) m[i] = magnitude[q] >= cut ? 1 : 0;
      }
    }
  }
  return mask;
}

// Template pixel coordinates (relative to `rect`'s corner) of the pixels the alignment works on:
// the level's strong pixels inside `rect`, or every pixel when `everyPixel` or when the template
// is too small to spare any; with `only` (8-bit, the template's size), just those of them where
// it is not 0.
struct AlignPixels {
  std::unique_ptr<float[]> x, y;  // the first `count` entries
  size_t count = 0;
};

AlignPixels strongPixels(const cv::Mat& strong, const cv::Rect& rect, bool everyPixel, const cv::Mat& only) {
  AlignPixels out;
  const size_t n = static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height);
  const bool all = everyPixel || n < kMinStrongPixels;
  // Every pixel is written and the count moves on past the chosen ones: no branch to mispredict.
  // Left unset beyond the count: zeroing them first would cost as much as the choice.
  out.x = std::make_unique_for_overwrite<float[]>(n);
  out.y = std::make_unique_for_overwrite<float[]>(n);
  size_t count = 0;
  for (int j = 0; j < rect.height; ++j) {
    const uint8_t* m = strong.ptr<uint8_t>(rect.y + j) + rect.x;
    const uint8_t* o = only.empty() ? nullptr : only.ptr<uint8_t>(j);
    const float fj = static_cast<float>(j);
    for (int i = 0; i < rect.width; ++i) {
      out.x[count] = static_cast<float>(i);
      out.y[count] = fj;
      count += ((all || m[i] != 0) && (o == nullptr || o[i] != 0)) ? 1 : 0;
    }
  }
  out.count = count;
  return out;
}

// Robust inverse-compositional alignment of one pyramid level. `warp` maps template pixels
// (relative to `rect`'s corner) to input pixels and is updated in place. The steps are solved on
// the template's strongest-gradient pixels (strongPixels), or on all of them when `everyPixel`,
// within `only` when it is given.
// The residual is taken after matching the warped input's mean and contrast to the template's (as
// ECC does); pixels whose residual is beyond kOutlierSigmas robust deviations, and pixels the warp
// carries outside the input, drop out.
// Returns the zero-mean correlation of the input warped by the final warp with the template (as
// warpedCorrelation takes it), or nothing when too few pixels stay inside or the normal equations
// are singular.
std::optional<double> alignLevel(const RegistrationFrame::Impl& ref, const cv::Rect& rect, int level,
                                 const cv::Mat& input, cv::Matx33d& warp, int maxIterations, double stopMove,
                                 bool coarsest, bool finest, bool everyPixel, const cv::Mat& only = {}) {
  const size_t li = static_cast<size_t>(level);
  const cv::Mat tmpl = ref.levels[li](rect);
  const cv::Mat tgx = ref.gradX[li](rect);
  const cv::Mat tgy = ref.gradY[li](rect);
  const int tw = rect.width, th = rect.height;
  const AlignPixels pixels = strongPixels(ref.strong[li], rect, everyPixel, only);
  const size_t n = pixels.count;
  // Normalised template coordinates keep the normal equations well conditioned.
  const double unit = std::max(tw, th) / 2.0;
  const double ci = (tw - 1) / 2.0, cj = (th - 1) / 2.0;
  const cv::Matx33d toNorm(1 / unit, 0, -ci / unit, 0, 1 / unit, -cj / unit, 0, 0, 1);
  cv::Matx33d normWarp = warp * toNorm.inv();

  // Steepest-descent images (one row per parameter) and the Hessian over the chosen pixels.
  cv::Mat sd(8, static_cast<int>(n), CV_32F);
  cv::Mat tv(1, static_cast<int>(n), CV_32F);
  {
    std::array<float*, 8> rows{};
    for (int a = 0; a < 8; ++a) rows[static_cast<size_t>(a)] = sd.ptr<float>(a);
    float* t = tv.ptr<float>(0);
    // The normalised coordinates of every column and row, worked out once.
    std::vector<float> columnX(static_cast<size_t>(tw)), rowY(static_cast<size_t>(th));
    for (int i = 0; i < tw; ++i) columnX[static_cast<size_t>(i)] = static_cast<float>((i - ci) / unit);
    for (int j = 0; j < th; ++j) rowY[static_cast<size_t>(j)] = static_cast<float>((j - cj) / unit);
    for (size_t k = 0; k < n; ++k) {
      const int i = static_cast<int>(pixels.x[k]), j = static_cast<int>(pixels.y[k]);
      const float xn = columnX[static_cast<size_t>(i)], yn = rowY[static_cast<size_t>(j)];
      const float ax = tgx.ptr<float>(j)[i] * static_cast<float>(unit);
      const float ay = tgy.ptr<float>(j)[i] * static_cast<float>(unit);
      const float r = ax * xn + ay * yn;
      rows[0][k] = ax * xn;
      rows[1][k] = ax * yn;
      rows[2][k] = ax;
      rows[3][k] = ay * xn;
      rows[4][k] = ay * yn;
      rows[5][k] = ay;
      rows[6][k] = -xn * r;
      rows[7][k] = -yn * r;
      t[k] = tmpl.ptr<float>(j)[i];
    }
  }
  cv::Matx<double, 8, 8> hessian;
  for (int a = 0; a < 8; ++a)
    for (int b = a; b < 8; ++b) hessian(a, b) = hessian(b, a) = sd.row(a).dot(sd.row(b));

  std::vector<float> warped(n);
  cv::Mat residual(1, static_cast<int>(n), CV_32F);
  std::vector<float> magnitude, medianScratch;
  std::vector<uint8_t> kept(n, 1);
  // Marks a byte a pixel, this step's and the last's, with whole words of eight past the end
  // unmarked; the pixels whose mark changed (the first `changes`); and the dropped pixels' share
  // of the Hessian so far.
  std::vector<uint8_t> dropMark(n + 8, 0), wasDropped(n + 8, 0);
  std::vector<int> changed(n);
  cv::Mat changedRows, signedRows;
  cv::Matx<double, 8, 8> dropShare = cv::Matx<double, 8, 8>::zeros();
  magnitude.reserve(n / 7 + 1);
  const float* t = tv.ptr<float>(0);
  float* e = residual.ptr<float>(0);
  const float* px = pixels.x.get();
  const float* py = pixels.y.get();
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    const cv::Matx33d m = normWarp * toNorm;
    // The input at m·(i, j) for every chosen pixel, bilinear; NaN where m leaves the input. The
    // sums for the photometric match are taken on the way.
    float mf[9];
    for (int q = 0; q < 9; ++q) mf[q] = static_cast<float>(m.val[q]);
    const std::optional<SampledStatistics> stats =
        sampledStatistics(sampleThroughHomography(input.ptr<float>(0), input.cols, input.rows, input.step1(), mf, px,
                                                  py, t, n, warped.data()),
                          n);
    if (!stats) return std::nullopt;
    const float gain = static_cast<float>(std::sqrt(stats->varT / stats->varI));
    const float offset = static_cast<float>(gain * stats->meanI - stats->meanT);
    for (size_t k = 0; k < n; ++k) e[k] = gain * warped[k] - offset - t[k];
    // Pixels far beyond the typical residual belong to something that moved otherwise (or to
    // a surface at another depth): they are dropped. On the coarser levels the choice is made on
    // the level's first step (on the coarsest after one step with every pixel) and again two
    // steps later, and kept in between, so those steps solve one fixed problem and settle
    // quickly; the finest level, which decides the answer, chooses afresh at every step.
    const int choosingStep = coarsest ? 1 : 0;
    if (iteration >= choosingStep && (finest || iteration == choosingStep || iteration == choosingStep + 2)) {
      // The typical residual from every seventh pixel: the median needs no more.
      magnitude.clear();
      for (size_t q = 0; q < n; q += 7) {
        if (std::isfinite(e[q])) magnitude.push_back(std::abs(e[q]));
      }
      if (magnitude.empty()) return std::nullopt;
      const float median =
          largestAt(magnitude.data(), magnitude.size(), magnitude.size() - magnitude.size() / 2, medianScratch);
      const float cut = std::max(kOutlierSigmas * 1.4826f * median, 1e-3f);
      for (size_t q = 0; q < n; ++q) kept[q] = std::abs(e[q]) <= cut;
    }
    // About one pixel in seven drops out, at no foreseeable place: the drops are marked a byte a
    // pixel without branches (a loop the compiler runs on wide registers).
    constexpr float kLargest = std::numeric_limits<float>::max();
    for (size_t q = 0; q < n; ++q) {
      const bool drop = (kept[q] == 0) | !(std::abs(e[q]) <= kLargest);
      dropMark[q] = drop;
      e[q] = drop ? 0.0f : e[q];
    }
    cv::Vec<double, 8> g;
    for (int a = 0; a < 8; ++a) g[a] = sd.row(a).dot(residual);
    // The Hessian less the dropped pixels' share. From one step to the next about one drop in
    // twenty changes, so the share is carried over and mended by the pixels whose mark changed:
    // listed from the marks eight at a time, one step per change, their steepest-descent values
    // gathered side by side, once as they are and once signed (+ for a new drop, − for a pixel
    // taken back).
    size_t changes = 0;
    for (size_t q = 0; q < n; q += 8) {
      uint64_t now, before;
      std::memcpy(&now, dropMark.data() + q, sizeof now);
      std::memcpy(&before, wasDropped.data() + q, sizeof before);
      for (uint64_t flips = now ^ before; flips != 0; flips &= flips - 1) {
        changed[changes++] = static_cast<int>(q) + std::countr_zero(flips) / 8;
      }
    }
    std::swap(dropMark, wasDropped);
    if (changes > 0) {
      changedRows.create(8, static_cast<int>(changes), CV_32F);
      signedRows.create(8, static_cast<int>(changes), CV_32F);
      for (int a = 0; a < 8; ++a) {
        const float* src = sd.ptr<float>(a);
        float* dst = changedRows.ptr<float>(a);
        float* sgn = signedRows.ptr<float>(a);
        for (size_t c = 0; c < changes; ++c) {
          const int q = changed[c];
          dst[c] = src[q];
          sgn[c] = wasDropped[static_cast<size_t>(q)] ? src[q] : -src[q];
        }
      }
      for (int a = 0; a < 8; ++a) {
        for (int b = a; b < 8; ++b) {
          const double share = signedRows.row(a).dot(changedRows.row(b));
          dropShare(a, b) += share;
          if (a != b) dropShare(b, a) += share;
        }
      }
    }
    const cv::Matx<double, 8, 8> hw = hessian - dropShare;
    cv::Vec<double, 8> dp;
    if (!cv::solve(hw, g, dp, cv::DECOMP_CHOLESKY)) return std::nullopt;
    for (int a = 0; a < 8; ++a) {
      if (!std::isfinite(dp[a])) return std::nullopt;
    }
    const cv::Matx33d update = updateOf(dp);
    normWarp = normWarp * update.inv();
    if (middleMove(update, unit) < stopMove) break;
  }
  warp = normWarp * toNorm;
  return warpedCorrelation(tmpl, input, warp);
}

// The shift (dx, dy) of level `level` (OpenCV axes) carrying `a` onto `b`, by phase correlation,
// the best-matching unwrapping and Gauss-Newton refinement; `aGradX` and `aGradY` are a's
// gradients (views of the prepared frame's, of a's size).
cv::Point2d levelShift(const cv::Mat& a, const cv::Mat& b, const cv::Mat& aGradX, const cv::Mat& aGradY) {
  // The correlation's transforms dominate the cost: they run on halved copies when those still
  // hold enough picture, and Gauss-Newton on the full level recovers the precision.
  cv::Point2d shift;
  if (std::min(a.cols, a.rows) >= 2 * kHalvedCorrelationMinSide) {
    cv::Mat ha, hb;
    cv::resize(a, ha, cv::Size(a.cols / 2, a.rows / 2), 0, 0, cv::INTER_AREA);
    cv::resize(b, hb, cv::Size(b.cols / 2, b.rows / 2), 0, 0, cv::INTER_AREA);
    shift = unwrapShift(ha, hb, phaseShift(ha, hb)) * 2.0;
  } else {
    shift = unwrapShift(a, b, phaseShift(a, b));
  }
  const int ix = static_cast<int>(std::lround(shift.x));
  const int iy = static_cast<int>(std::lround(shift.y));
  cv::Rect overlap(std::max(0, -ix), std::max(0, -iy), a.cols - std::abs(ix), a.rows - std::abs(iy));
  if (overlap.width < 32 || overlap.height < 32) return shift;
  cv::Mat pa = a(overlap), pb = b(overlap + cv::Point(ix, iy));
  return cv::Point2d(ix, iy) + refineShift(pa, pb, shift - cv::Point2d(ix, iy), aGradX(overlap), aGradY(overlap));
}

// The motion of the scene behind whatever else moves in the region. A picture may hold two
// motions, the camera's, seen in the scene, and that of something large moving in front of it (a
// box turned by hand that fills the middle), and the strongest one need not be the camera's.
// Blocks of the region, each followed on its own from `shift` (the template pixel (i, j), relative
// to `rect`'s corner, first taken to input point (i, j) + shift), vote: every pair of blocks
// proposes a similarity, a textured block's vote counts more and one near the region's border more
// again (a subject sits in the middle of a picture, the scene reaches its edges), and the winning
// set is grown by the affine map it fits (a plane seen in perspective moves by more than a
// similarity describes). Answers the winning blocks' motion (template pixels → input pixels) and
// every voting block (template pixels, relative to `rect`'s corner) with where it was found and
// whether it is one of the winners; nothing when no motion wins clearly,
// the winning motion carries `oneMotionShare` of the votes or more (the picture moves as one), or
// it stays within `minMove` level pixels of the shift.
struct VotedBlock {
  cv::Rect area;
  cv::Point2d centre, moved;  // template pixels, input pixels
  bool agrees = false;
};

struct SceneMotion {
  cv::Matx33d motion;
  std::vector<VotedBlock> voted;
};

// Where the homography `m` takes the point `p`.
cv::Point2d projected(const cv::Matx33d& m, cv::Point2d p) {
  const cv::Vec3d q = m * cv::Vec3d(p.x, p.y, 1);
  return {q[0] / q[2], q[1] / q[2]};
}

std::optional<SceneMotion> sceneMotion(const RegistrationFrame::Impl& ref, const cv::Rect& rect, int level,
                                       const cv::Mat& input, cv::Point2d shift, double minMove, double oneMotionShare) {
  const cv::Matx33d warp = translationMatx(shift.x, shift.y);
  const size_t li = static_cast<size_t>(level);
  const cv::Mat tmpl = ref.levels[li](rect), tgx = ref.gradX[li](rect), tgy = ref.gradY[li](rect);
  const int cols = rect.width / kBlockSide, rows = rect.height / kBlockSide;
  if (cols * rows < 6) return std::nullopt;
  struct Block {
    cv::Point2d centre, predicted, moved;
    double weight = 0;
    cv::Rect area;
  };
  std::vector<Block> blocks;
  const float maxX = static_cast<float>(input.cols - 2), maxY = static_cast<float>(input.rows - 2);
  const double ci = (rect.width - 1) / 2.0, cj = (rect.height - 1) / 2.0;
  for (int by = 0; by < rows; ++by) {
    for (int bx = 0; bx < cols; ++bx) {
      const int x0 = bx * rect.width / cols, x1 = (bx + 1) * rect.width / cols;
      const int y0 = by * rect.height / rows, y1 = (by + 1) * rect.height / rows;
      const double area = static_cast<double>((x1 - x0) * (y1 - y0));
      // The gradients' tensor and sums, each row four columns at a time in single precision, the
      // rows summed in double.
      double sxx = 0, sxy = 0, syy = 0, sgx = 0, sgy = 0;
      for (int j = y0; j < y1; ++j) {
        const float* gx = tgx.ptr<float>(j);
        const float* gy = tgy.ptr<float>(j);
        Lanes4 lxx{}, lxy{}, lyy{}, lx{}, ly{};
        int i = x0;
        for (; i + 4 <= x1; i += 4) {
          const Lanes4 a = lanes4At(gx + i), b = lanes4At(gy + i);
          lxx += a * a;
          lxy += a * b;
          lyy += b * b;
          lx += a;
          ly += b;
        }
        float txx = 0, txy = 0, tyy = 0, tx = 0, ty = 0;
        for (; i < x1; ++i) {
          txx += gx[i] * gx[i];
          txy += gx[i] * gy[i];
          tyy += gy[i] * gy[i];
          tx += gx[i];
          ty += gy[i];
        }
        sxx += withLanes(txx, lxx);
        sxy += withLanes(txy, lxy);
        syy += withLanes(tyy, lyy);
        sgx += withLanes(tx, lx);
        sgy += withLanes(ty, ly);
      }
      const double det = sxx * syy - sxy * sxy;
      const double minEigen = 0.5 * (sxx + syy - std::sqrt((sxx - syy) * (sxx - syy) + 4 * sxy * sxy));
      if (!(minEigen > kBlockMinTexture * area) || !(det > 0)) continue;
      // The block's own shift on top of the warp, by Gauss-Newton on its pixels; its mean
      // difference is taken out, so a change of brightness between the frames drops out. Every
      // pixel of the block moves alike: one set of bilinear weights, rows read four at a time.
      double dx = 0, dy = 0;
      bool inside = true;
      for (int step = 0; step < 6; ++step) {
        const double firstX = x0 + shift.x + dx, firstY = y0 + shift.y + dy;
        if (!(firstX >= 0 && firstY >= 0 && firstX + (x1 - 1 - x0) < maxX && firstY + (y1 - 1 - y0) < maxY)) {
          inside = false;
          break;
        }
        const double floorX = std::floor(firstX), floorY = std::floor(firstY);
        const float fx = static_cast<float>(firstX - floorX), fy = static_cast<float>(firstY - floorY);
        const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
        const int ox = static_cast<int>(floorX) - x0, oy = static_cast<int>(floorY) - y0;
        double ex = 0, ey = 0, sumE = 0;
        for (int j = y0; j < y1; ++j) {
          const float* tr = tmpl.ptr<float>(j);
          const float* gx = tgx.ptr<float>(j);
          const float* gy = tgy.ptr<float>(j);
          const float* r0 = input.ptr<float>(j + oy) + ox;
          const float* r1 = input.ptr<float>(j + oy + 1) + ox;
          const RowErrorLanes lanes = rowErrorLanes(r0, r1, tr, gx, gy, x0, x1, w00, w10, w01, w11);
          float rowX = 0, rowY = 0, rowE = 0;
          for (int i = lanes.end; i < x1; ++i) {
            const float e = w00 * r0[i] + w10 * r0[i + 1] + w01 * r1[i] + w11 * r1[i + 1] - tr[i];
            rowX += gx[i] * e;
            rowY += gy[i] * e;
            rowE += e;
          }
          ex += withLanes(rowX, lanes.x);
          ey += withLanes(rowY, lanes.y);
          sumE += withLanes(rowE, lanes.e);
        }
        ex -= sgx * sumE / area;
        ey -= sgy * sumE / area;
        const double ux = (syy * ex - sxy * ey) / det, uy = (sxx * ey - sxy * ex) / det;
        dx -= ux;
        dy -= uy;
        if (std::hypot(ux, uy) < 0.02) break;
      }
      if (!inside || !(std::hypot(dx, dy) < kBlockReach)) continue;
      Block b;
      b.centre = {(x0 + x1 - 1) / 2.0, (y0 + y1 - 1) / 2.0};
      b.predicted = b.centre + shift;
      b.moved = b.predicted + cv::Point2d(dx, dy);
      b.area = cv::Rect(x0, y0, x1 - x0, y1 - y0);
      const double border = std::max(std::abs(b.centre.x - ci) / ci, std::abs(b.centre.y - cj) / cj);
      b.weight = std::sqrt(minEigen / area) * (1 + kBorderVote * border);
      blocks.push_back(b);
    }
  }
  if (blocks.size() < 6) return std::nullopt;
  double total = 0;
  for (const Block& b : blocks) total += b.weight;

  std::vector<uint8_t> agree(blocks.size()), best;
  double bestScore = -1;
  for (size_t a = 0; a < blocks.size(); ++a) {
    for (size_t c = a + 1; c < blocks.size(); ++c) {
      const std::complex<double> p1(blocks[a].centre.x, blocks[a].centre.y), p2(blocks[c].centre.x, blocks[c].centre.y);
      const std::complex<double> q1(blocks[a].moved.x, blocks[a].moved.y), q2(blocks[c].moved.x, blocks[c].moved.y);
      if (std::abs(p2 - p1) < 2 * kBlockSide) continue;
      const std::complex<double> k = (q2 - q1) / (p2 - p1);
      if (std::abs(std::abs(k) - 1) > 0.05) continue;
      const std::complex<double> t = q1 - k * p1;
      double score = 0;
      for (size_t i = 0; i < blocks.size(); ++i) {
        const std::complex<double> p(blocks[i].centre.x, blocks[i].centre.y), q(blocks[i].moved.x, blocks[i].moved.y);
        agree[i] = std::norm(k * p + t - q) < kBlockAgreement * kBlockAgreement;
        if (agree[i]) score += blocks[i].weight;
      }
      if (score > bestScore) {
        bestScore = score;
        best = agree;
      }
    }
  }
  if (best.empty()) return std::nullopt;

  // The affine map carrying the agreeing blocks from where the warp puts them to where they were
  // found, by weighted least squares.
  auto fitAffine = [&](const std::vector<uint8_t>& set) -> std::optional<cv::Matx33d> {
    cv::Matx33d normal = cv::Matx33d::zeros();
    cv::Vec3d rhsX(0, 0, 0), rhsY(0, 0, 0);
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!set[i]) continue;
      const cv::Vec3d p(blocks[i].predicted.x, blocks[i].predicted.y, 1);
      normal += blocks[i].weight * p * p.t();
      rhsX += blocks[i].weight * blocks[i].moved.x * p;
      rhsY += blocks[i].weight * blocks[i].moved.y * p;
    }
    cv::Vec3d ax, ay;
    if (!cv::solve(normal, rhsX, ax, cv::DECOMP_SVD) || !cv::solve(normal, rhsY, ay, cv::DECOMP_SVD))
      return std::nullopt;
    const cv::Matx33d m(ax[0], ax[1], ax[2], ay[0], ay[1], ay[2], 0, 0, 1);
    for (double v : m.val) {
      if (!std::isfinite(v)) return std::nullopt;
    }
    return m;
  };
  std::optional<cv::Matx33d> correction = fitAffine(best);
  for (int round = 0; round < 2 && correction; ++round) {
    double score = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const cv::Vec3d q = *correction * cv::Vec3d(blocks[i].predicted.x, blocks[i].predicted.y, 1);
      agree[i] = std::hypot(q[0] - blocks[i].moved.x, q[1] - blocks[i].moved.y) < kBlockAgreement;
      if (agree[i]) score += blocks[i].weight;
    }
    if (score < bestScore) break;
    std::optional<cv::Matx33d> refit = fitAffine(agree);
    if (!refit) break;
    best = agree;
    bestScore = score;
    correction = refit;
  }
  if (!correction || bestScore < kMinVoteShare * total || bestScore >= oneMotionShare * total) return std::nullopt;
  // A motion within `minMove` of the warp at every block leaves the warp as it is.
  double move = 0;
  for (const Block& b : blocks) {
    const cv::Vec3d q = *correction * cv::Vec3d(b.predicted.x, b.predicted.y, 1);
    move = std::max(move, std::hypot(q[0] - b.predicted.x, q[1] - b.predicted.y));
  }
  if (!(move >= minMove)) return std::nullopt;
  SceneMotion scene{*correction * warp, {}};
  for (size_t i = 0; i < blocks.size(); ++i) {
    scene.voted.push_back({blocks[i].area, blocks[i].centre, blocks[i].moved, best[i] != 0});
  }
  return scene;
}

// Phase correlation answers the strongest motion of the picture, which may be that of something
// large moving in front of the scene. When the scene's motion (sceneMotion, from that shift)
// lies clearly elsewhere, the shift moves onto it, read at the middle of the overlap.
cv::Point2d sceneShift(const RegistrationFrame::Impl& a, const RegistrationFrame::Impl& b, cv::Point2d shift) {
  constexpr int kMargin = 8;
  const cv::Mat& la = a.levels[0];
  const int ix = static_cast<int>(std::lround(shift.x)), iy = static_cast<int>(std::lround(shift.y));
  const cv::Rect overlap =
      cv::Rect(std::max(0, -ix), std::max(0, -iy), la.cols - std::abs(ix), la.rows - std::abs(iy)) &
      cv::Rect(kMargin, kMargin, la.cols - 2 * kMargin, la.rows - 2 * kMargin);
  if (overlap.width < 3 * kBlockSide || overlap.height < 2 * kBlockSide) return shift;
  const std::optional<SceneMotion> scene =
      sceneMotion(a, overlap, 0, b.levels[0], cv::Point2d(overlap.x + shift.x, overlap.y + shift.y), kSceneShiftMove,
                  kOneMotionShare);
  if (!scene) return shift;
  const cv::Vec3d c((overlap.width - 1) / 2.0, (overlap.height - 1) / 2.0, 1);
  const cv::Vec3d moved = scene->motion * c;
  const cv::Point2d answer(moved[0] / moved[2] - c[0] - overlap.x, moved[1] / moved[2] - c[1] - overlap.y);
  return std::isfinite(answer.x) && std::isfinite(answer.y) ? answer : shift;
}

// A busy object that moves otherwise (a box turned by hand) pulls the alignment's compromise off
// the scene. Between frames taken as they are the blocks vote (frameSceneMotion: sceneMotion from
// `start`, a translation of the template onto the input, however large the winning share). The
// finest level is aligned without the blocks that move otherwise (the pixels othersLeftOut keeps,
// judged against `warp`, the coarser level's answer), and when the scene's motion still puts one of
// the winning blocks more than kSceneAlignmentGap level pixels from where the alignment does, it is
// aligned again from the scene's motion on those blocks alone (alignOnScene: the new alignment's
// correlation, with `warp` replaced; nothing, with `warp` kept, when that is not needed or fails).
std::optional<SceneMotion> frameSceneMotion(const RegistrationFrame::Impl& ref, const cv::Rect& rect,
                                            const cv::Mat& input, const cv::Matx33d& start) {
  return sceneMotion(ref, rect, 0, input, cv::Point2d(start(0, 2), start(1, 2)), 0,
                     std::numeric_limits<double>::infinity());
}

cv::Mat othersLeftOut(const cv::Rect& rect, const SceneMotion& scene, const cv::Matx33d& warp) {
  auto away = [](const cv::Matx33d& m, const VotedBlock& b) { return cv::norm(projected(m, b.centre) - b.moved); };
  std::vector<const VotedBlock*> off;
  for (const VotedBlock& b : scene.voted) {
    if (!b.agrees && away(scene.motion, b) > kOtherMotion) off.push_back(&b);
  }
  if (off.empty()) return {};
  bool oneSurface = true;
  for (const VotedBlock& b : scene.voted) oneSurface = oneSurface && away(warp, b) <= kOtherMotion;
  if (oneSurface) return {};
  // The object's edges fall in the blocks beside those, where a block's own motion splits
  // between the object and the scene: half a block around each is left out too, short of the
  // winning blocks.
  cv::Mat keep(rect.size(), CV_8U, cv::Scalar(1));
  const cv::Rect whole(0, 0, rect.width, rect.height);
  constexpr int kMargin = kBlockSide / 2;
  for (const VotedBlock* b : off) {
    keep((b->area - cv::Point(kMargin, kMargin) + cv::Size(2 * kMargin, 2 * kMargin)) & whole).setTo(0);
  }
  for (const VotedBlock& b : scene.voted) {
    if (b.agrees) keep(b.area).setTo(1);
  }
  return keep;
}

std::optional<double> alignOnScene(const RegistrationFrame::Impl& ref, const cv::Rect& rect, const cv::Mat& input,
                                   const SceneMotion& scene, cv::Matx33d& warp) {
  double gap = 0;
  for (const VotedBlock& b : scene.voted) {
    if (b.agrees) gap = std::max(gap, cv::norm(projected(scene.motion, b.centre) - projected(warp, b.centre)));
  }
  if (!(gap > kSceneAlignmentGap)) return std::nullopt;
  cv::Mat only(rect.size(), CV_8U, cv::Scalar(0));
  for (const VotedBlock& b : scene.voted) {
    if (b.agrees) only(b.area).setTo(1);
  }
  cv::Matx33d onScene = scene.motion;
  const std::optional<double> correlation =
      alignLevel(ref, rect, 0, input, onScene, kFinestSteps, 0.01, false, true, false, only);
  if (correlation) warp = onScene;
  return correlation;
}

// Fills the pyramid and gradients of a frame whose working level is in place.
void buildPyramid(RegistrationFrame::Impl* f) {
  f->levels.resize(1);
  f->gradX.clear();
  f->gradY.clear();
  f->strong.clear();
  f->flat = isFlat(f->levels[0]);
  while (std::min(f->levels.back().cols, f->levels.back().rows) >= 2 * kPyramidMinSide) {
    cv::Mat down;
    cv::pyrDown(f->levels.back(), down);
    f->levels.push_back(down);
  }
  for (const cv::Mat& level : f->levels) {
    cv::Mat gx, gy;
    cv::Sobel(level, gx, CV_32F, 1, 0, 3, 1.0 / 8);
    cv::Sobel(level, gy, CV_32F, 0, 1, 3, 1.0 / 8);
    f->strong.push_back(strongMask(gx, gy));
    f->gradX.push_back(gx);
    f->gradY.push_back(gy);
  }
}

// The prepared frame of a picture `width` × `height`, its working level made by `reduce(factor)`.
template <typename Reduce>
RegistrationFrame preparedFrame(int width, int height, Reduce reduce) {
  prepareOpenCv();
  auto f = std::make_shared<RegistrationFrame::Impl>();
  f->width = width;
  f->height = height;
  f->factor = workingFactor(width, height);
  f->levels.push_back(reduce(f->factor));
  buildPyramid(f.get());
  return RegistrationFrame(std::move(f));
}

}  // namespace

RegistrationFrame prepareRegistrationFrame(const PixelBuffer& frame) {
  if (!hasPixels(frame, 16)) return {};
  return preparedFrame(frame.width(), frame.height(), [&frame](int factor) { return reducedGray(frame, factor); });
}

RegistrationFrame prepareRegistrationFrame(const LumaPlane& luma) {
  if (luma.empty() || luma.width < 16 || luma.height < 16) return {};
  // A plane whose black and white levels are the same has no picture to speak of: taken as full range.
  const bool ranged = luma.white > luma.black;
  return preparedFrame(luma.width, luma.height, [&luma, ranged](int factor) {
    return blockMean(luma.row(0), luma.bytesPerRow, luma.width, luma.height, factor, ranged ? luma.black : 0,
                     ranged ? luma.white : 255);
  });
}

RegistrationFrame transformRegistrationFrame(const RegistrationFrame& frame, const AffineTransform& transform) {
  const RegistrationFrame::Impl* source = frame.impl();
  if (source == nullptr) return {};
  auto f = std::make_shared<RegistrationFrame::Impl>();
  f->width = source->width;
  f->height = source->height;
  f->factor = source->factor;
  // Output level pixel → frame (bottom-left) → untransformed frame → source level pixel.
  const cv::Matx33d toLevel = frameToLevel(*source, 0);
  const cv::Matx33d back = toLevel * matxOf(invertTransform(transform)) * toLevel.inv();
  const cv::Matx23d map(back(0, 0), back(0, 1), back(0, 2), back(1, 0), back(1, 1), back(1, 2));
  cv::Mat out;
  cv::warpAffine(source->levels[0], out, map, source->levels[0].size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  f->levels.push_back(out);
  buildPyramid(f.get());
  return RegistrationFrame(std::move(f));
}

AnalysisAnswer<TranslationAlignment> registerTranslation(const RegistrationFrame& reference,
                                                         const RegistrationFrame& current) {
  const RegistrationFrame::Impl* a = reference.impl();
  const RegistrationFrame::Impl* b = current.impl();
  if (a == nullptr || b == nullptr) return unanswered<TranslationAlignment>(AnalysisOutcome::emptyImage);
  if (a->width != b->width || a->height != b->height) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, "frames of different sizes");
  }
  if (a->flat || b->flat) return unanswered<TranslationAlignment>(AnalysisOutcome::nothingFound);
  try {
    const cv::Point2d level = sceneShift(*a, *b, levelShift(a->levels[0], b->levels[0], a->gradX[0], a->gradY[0]));
    const cv::Point2d shift = level * static_cast<double>(a->factor);
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) {
      return unanswered<TranslationAlignment>(AnalysisOutcome::nonFinite);
    }
    return answered(TranslationAlignment{shift.x, -shift.y});
  } catch (const cv::Exception& e) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, e.err);
  }
}

AnalysisAnswer<TranslationAlignment> registerTranslation(const RegistrationFrame& reference,
                                                         const PixelRect& referenceRect,
                                                         const RegistrationFrame& current,
                                                         const PixelRect& currentRect) {
  const RegistrationFrame::Impl* a = reference.impl();
  const RegistrationFrame::Impl* b = current.impl();
  if (a == nullptr || b == nullptr) return unanswered<TranslationAlignment>(AnalysisOutcome::emptyImage);
  if (a->factor != b->factor)
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, "frames of different scales");
  const cv::Rect ra = levelRect(*a, 0, referenceRect);
  cv::Rect rb = levelRect(*b, 0, currentRect);
  const int w = std::min(ra.width, rb.width), h = std::min(ra.height, rb.height);
  if (w < 8 || h < 8) return unanswered<TranslationAlignment>(AnalysisOutcome::emptyImage);
  // Both views keep one size; each starts where its rectangle does, so the whole-pixel offset of
  // one rectangle's corner in the level grid is carried into the answer.
  const cv::Rect inA(ra.x, ra.y, w, h);
  const cv::Mat va = a->levels[0](inA);
  const cv::Mat vb = b->levels[0](cv::Rect(rb.x, rb.y, w, h));
  if (isFlat(va) || isFlat(vb)) return unanswered<TranslationAlignment>(AnalysisOutcome::nothingFound);
  try {
    const cv::Point2d level = levelShift(va, vb, a->gradX[0](inA), a->gradY[0](inA));
    // Level pixel (i, j) of a view is the frame point whose level coordinates are (x + i, y + j).
    const cv::Matx33d fromA = frameToLevel(*a, 0).inv(), fromB = frameToLevel(*b, 0).inv();
    const cv::Vec3d pa = fromA * cv::Vec3d(ra.x, ra.y, 1);
    const cv::Vec3d pb = fromB * cv::Vec3d(rb.x + level.x, rb.y + level.y, 1);
    const double tx = (pb[0] - currentRect.x) - (pa[0] - referenceRect.x);
    const double ty = (pb[1] - currentRect.y) - (pa[1] - referenceRect.y);
    if (!std::isfinite(tx) || !std::isfinite(ty)) return unanswered<TranslationAlignment>(AnalysisOutcome::nonFinite);
    return answered(TranslationAlignment{tx, ty});
  } catch (const cv::Exception& e) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, e.err);
  }
}

AnalysisAnswer<Matrix3f> registerHomography(const RegistrationFrame& reference, const PixelRect& referenceRect,
                                            const RegistrationFrame& current, const PixelRect& currentRect,
                                            const AffineTransform& currentWarp, double minCorrelation) {
  const RegistrationFrame::Impl* ref = reference.impl();
  const RegistrationFrame::Impl* cur = current.impl();
  if (ref == nullptr || cur == nullptr || referenceRect.width < 16 || referenceRect.height < 16) {
    return unanswered<Matrix3f>(AnalysisOutcome::emptyImage);
  }
  if (ref->factor != cur->factor) return unanswered<Matrix3f>(AnalysisOutcome::failed, "frames of different scales");
  if (ref->flat || cur->flat) return unanswered<Matrix3f>(AnalysisOutcome::nothingFound);
  try {
    // The answer H maps reference-region coordinates to current-region ones; at each level the
    // alignment's warp is (current level ← current region) · H · (reference region ← template).
    const cv::Matx33d unwarp = matxOf(invertTransform(currentWarp));
    cv::Matx33d h = cv::Matx33d::eye();
    const int levels = static_cast<int>(std::min(ref->levels.size(), cur->levels.size()));
    std::optional<double> correlation;
    bool alignedFinest = false;
    bool alignedAny = false;
    for (int level = levels - 1; level >= 0; --level) {
      const cv::Rect rect = levelRect(*ref, level, referenceRect);
      if (rect.width < kMinTemplateSide || rect.height < kMinTemplateSide) continue;
      const cv::Matx33d toRegion = translationMatx(-referenceRect.x, -referenceRect.y) *
                                   frameToLevel(*ref, level).inv() * translationMatx(rect.x, rect.y);
      const cv::Matx33d fromRegion = frameToLevel(*cur, level) * unwarp * translationMatx(currentRect.x, currentRect.y);
      cv::Matx33d warp = fromRegion * h * toRegion;
      const bool finest = level == 0;
      const cv::Mat& input = cur->levels[static_cast<size_t>(level)];
      // Between frames taken as they are, the scene's blocks have a say in the finest answer.
      // A warped current frame (a frame matched against one seen a while before) is left to the
      // alignment: there the blocks disagree mostly because of the scene's depth.
      const std::optional<SceneMotion> scene =
          finest && isIdentity(currentWarp) ? frameSceneMotion(*ref, rect, input, fromRegion * toRegion) : std::nullopt;
      const cv::Mat keep = scene ? othersLeftOut(rect, *scene, warp) : cv::Mat();
      correlation = alignLevel(*ref, rect, level, input, warp, finest ? kFinestSteps : kCoarseSteps,
                               finest ? 0.01 : 0.02, !alignedAny, finest, false, keep);
      // Between frames that differ by more than noise (a large change of the scene, something laid
      // over it) the weaker gradients' share of the evidence matters: the finest level is then
      // aligned again on every pixel; the blocks' own motions are then not clear enough to leave
      // any out.
      if (finest && correlation && *correlation < kStrongPixelsMinCorrelation) {
        correlation = alignLevel(*ref, rect, level, input, warp, kFinestSteps, 0.01, false, true, true);
      }
      alignedAny = true;
      if (!correlation) return unanswered<Matrix3f>(AnalysisOutcome::notConverged, "alignment left the image");
      // Finer levels only sharpen a match, and the correlation they reach is lower (the coarse
      // levels are smoother): one that is already short of the floor on a coarse level is given
      // up there. The slack shrinks with the room above the floor, so a strict floor (the same
      // view asked for) spares the finest level of most matches that would fail it there. The
      // level next to the finest correlates almost as the finest does (on real footage never more
      // than 0.0002 lower), so it gets a tenth of the slack.
      const double slack =
          kCoarseCorrelationSlack * std::sqrt((1 - minCorrelation) / (1 - kMinCorrelation)) * (level == 1 ? 0.1 : 1.0);
      if (!finest && *correlation < minCorrelation - slack) {
        return unanswered<Matrix3f>(AnalysisOutcome::notConverged, "correlation " + std::to_string(*correlation));
      }
      if (scene) {
        if (std::optional<double> onScene = alignOnScene(*ref, rect, input, *scene, warp)) correlation = onScene;
      }
      h = fromRegion.inv() * warp * toRegion.inv();
      alignedFinest = finest;
    }
    if (!alignedFinest) return unanswered<Matrix3f>(AnalysisOutcome::emptyImage);
    if (!(*correlation >= minCorrelation)) {
      return unanswered<Matrix3f>(AnalysisOutcome::notConverged, "correlation " + std::to_string(*correlation));
    }
    return answeredHomography(h);
  } catch (const cv::Exception& e) {
    return unanswered<Matrix3f>(AnalysisOutcome::notConverged, e.err);
  }
}

}  // namespace quorvel::vision
