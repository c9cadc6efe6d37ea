// The translation of one level by phase correlation and Gauss-Newton, and the robust
// inverse-compositional alignment of one level's homography.
#include "analysis/frame_alignment.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/phase_correlation.h"
#include "analysis/warp_sampling.h"

namespace quorvel::vision::registration_detail {

using analysis_detail::phaseShift;

namespace {

// The translation's phase correlation runs on halved copies of levels at least twice this side.
constexpr int kHalvedCorrelationMinSide = 64;
// A pixel whose residual lies beyond kOutlierSigmas robust deviations belongs to something that
// moved otherwise; the deviation is kDeviationPerMedian times the median absolute residual (as
// for normally distributed noise), taken on every kMedianStride-th pixel, and the cut never falls
// below kMinOutlierCut grey levels.
constexpr float kOutlierSigmas = 3.0f;
constexpr float kDeviationPerMedian = 1.4826f;
constexpr size_t kMedianStride = 7;
constexpr float kMinOutlierCut = 1e-3f;
// Templates of fewer than this many pixels are aligned on all of them.
constexpr size_t kMinStrongPixels = 2048;
// The correlation that judges a match is taken on every other row of a template of at least
// this many rows: half the samples, and on real footage the same verdicts on all but one
// anchor match in five hundred.
constexpr int kCorrelationEveryRowBelow = 64;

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

// Phase correlation's sub-pixel peak leans towards whole pixels. A few Gauss-Newton steps of
// the translation alone, started from that estimate, remove the lean; the estimate stands when
// the steps wander more than a pixel from it. `aGradX` and `aGradY` are a's gradients as a
// prepared frame holds them (Sobel, scaled by 1/8), views of the same size as a.
cv::Point2d refineShift(const cv::Mat& a, const cv::Mat& b, cv::Point2d start, const cv::Mat& aGradX,
                        const cv::Mat& aGradY) {
  // The steps run on the window less a border of kMargin pixels, kSteps of them at most, the
  // last one moving the shift by less than kStopStep pixels.
  constexpr int kMargin = 6;
  constexpr int kSteps = 5;
  constexpr double kStopStep = 1e-3;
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
  for (int step = 0; step < kSteps; ++step) {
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
    if (cv::norm(delta) < kStopStep) break;
  }
  return cv::norm(d - start) > 1.0 ? start : d;
}

// Lane masks as four lanes' comparisons give them: all ones where the comparison holds.
using Mask4 = int32_t __attribute__((vector_size(4 * sizeof(int32_t))));

// Four lane masks as four bytes (lane k in byte k), 1 where the lane is set. The compiler turns a
// plain narrowing of the lanes into one lane at a time; two saturating packs do it at once.
uint32_t maskBytes(Mask4 m) {
#if defined(__SSE2__)
  const __m128i words = _mm_packs_epi32(std::bit_cast<__m128i>(m), std::bit_cast<__m128i>(m));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packs_epi16(words, words))) & 0x01010101u;
#else
  return static_cast<uint32_t>((m[0] & 1) | (m[1] & 1) << 8 | (m[2] & 1) << 16 | (m[3] & 1) << 24);
#endif
}

// Four bytes (byte k for lane k) as lane masks, all ones where the byte is not 0.
Mask4 byteMasks(uint32_t bytes) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i b = _mm_cvtsi32_si128(static_cast<int>(bytes));
  return std::bit_cast<Mask4>(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero)) != 0;
#else
  const Mask4 lanes = {static_cast<int32_t>(bytes & 0xFF), static_cast<int32_t>(bytes >> 8 & 0xFF),
                       static_cast<int32_t>(bytes >> 16 & 0xFF), static_cast<int32_t>(bytes >> 24)};
  return lanes != 0;
#endif
}

// e = gain · warped − offset − t, four pixels at a time.
void residualsOf(const float* warped, const float* t, size_t n, float gain, float offset, float* e) {
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const Lanes4 v = lanes4At(warped + k) * gain - offset - lanes4At(t + k);
    std::memcpy(e + k, &v, sizeof v);
  }
  for (; k < n; ++k) e[k] = gain * warped[k] - offset - t[k];
}

// About one pixel in seven drops out, at no foreseeable place: the drops are marked a byte a
// pixel (1 where dropped) four pixels at a time, without branches, and a dropped pixel's residual
// becomes 0. A pixel stays when its residual lies within `cut` (not a number: outside the input)
// and, unless this step chooses afresh (`chooses`, which records the choice in `kept`), it was
// kept when last chosen.
void markDrops(float* e, size_t n, float cut, bool chooses, uint8_t* kept, uint8_t* dropMark) {
  const Mask4 magnitudeBits = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    const Mask4 bits = std::bit_cast<Mask4>(lanes4At(e + q));
    const Mask4 within = std::bit_cast<Lanes4>(bits & magnitudeBits) <= cut;
    uint32_t before;
    std::memcpy(&before, kept + q, sizeof before);
    const Mask4 stays = chooses ? within : within & byteMasks(before);
    const uint32_t stayed = maskBytes(stays);
    const uint32_t dropped = stayed ^ 0x01010101u;
    if (chooses) std::memcpy(kept + q, &stayed, sizeof stayed);
    std::memcpy(dropMark + q, &dropped, sizeof dropped);
    const Mask4 kept4 = bits & stays;
    std::memcpy(e + q, &kept4, sizeof kept4);
  }
  for (; q < n; ++q) {
    const bool within = std::abs(e[q]) <= cut;
    if (chooses) kept[q] = within;
    const bool drop = !within || kept[q] == 0;
    dropMark[q] = drop;
    e[q] = drop ? 0.0f : e[q];
  }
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

// Template pixel coordinates (relative to `rect`'s corner) of the pixels the alignment works on:
// the level's strong pixels inside `rect`, or every pixel when `everyPixel` or when the template
// is too small to spare any; with `only` (8-bit, the template's size), just those of them where
// it is not 0.
struct AlignPixels {
  std::unique_ptr<float[]> x, y;  // the first `count` entries
  size_t count = 0;
};

AlignPixels strongPixels(const StrongRows& strong, const cv::Rect& rect, bool everyPixel, const cv::Mat& only) {
  AlignPixels out;
  const size_t n = static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height);
  const bool all = everyPixel || n < kMinStrongPixels;
  // Every candidate is written and the count moves on past the chosen ones: no branch to
  // mispredict. Left unset beyond the count: zeroing them first would cost as much as the choice.
  out.x = std::make_unique_for_overwrite<float[]>(n);
  out.y = std::make_unique_for_overwrite<float[]>(n);
  size_t count = 0;
  for (int j = 0; j < rect.height; ++j) {
    const uint8_t* o = only.empty() ? nullptr : only.ptr<uint8_t>(j);
    const float fj = static_cast<float>(j);
    if (all) {
      for (int i = 0; i < rect.width; ++i) {
        out.x[count] = static_cast<float>(i);
        out.y[count] = fj;
        count += (o == nullptr || o[i] != 0) ? 1 : 0;
      }
      continue;
    }
    const size_t row = static_cast<size_t>(rect.y + j);
    const uint16_t* end = strong.columns.data() + strong.rowStarts[row + 1];
    const uint16_t* c = std::lower_bound(strong.columns.data() + strong.rowStarts[row], end, rect.x);
    for (; c != end && *c < rect.x + rect.width; ++c) {
      const int i = *c - rect.x;
      out.x[count] = static_cast<float>(i);
      out.y[count] = fj;
      count += (o == nullptr || o[i] != 0) ? 1 : 0;
    }
  }
  out.count = count;
  return out;
}

}  // namespace

std::optional<double> alignLevel(const RegistrationFrame::Impl& ref, const cv::Rect& rect, int level,
                                 const cv::Mat& input, cv::Matx33d& warp, const AlignLevelOptions& options) {
  const size_t li = static_cast<size_t>(level);
  const cv::Mat tmpl = ref.levels[li](rect);
  const cv::Mat tgx = ref.gradX[li](rect);
  const cv::Mat tgy = ref.gradY[li](rect);
  const int tw = rect.width, th = rect.height;
  const AlignPixels pixels = strongPixels(ref.strong[li], rect, options.everyPixel, options.only);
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
    // The values are gathered first (the gradients into their rows, the coordinates into the
    // last two), then the products run four pixels at a time.
    const float scale = static_cast<float>(unit);
    for (size_t k = 0; k < n; ++k) {
      const int i = static_cast<int>(pixels.x[k]), j = static_cast<int>(pixels.y[k]);
      rows[2][k] = tgx.ptr<float>(j)[i] * scale;
      rows[5][k] = tgy.ptr<float>(j)[i] * scale;
      rows[6][k] = columnX[static_cast<size_t>(i)];
      rows[7][k] = rowY[static_cast<size_t>(j)];
      t[k] = tmpl.ptr<float>(j)[i];
    }
    auto put = [](float* row, size_t k, Lanes4 v) { std::memcpy(row + k, &v, sizeof v); };
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const Lanes4 ax = lanes4At(rows[2] + k), ay = lanes4At(rows[5] + k);
      const Lanes4 xn = lanes4At(rows[6] + k), yn = lanes4At(rows[7] + k);
      const Lanes4 r = ax * xn + ay * yn;
      put(rows[0], k, ax * xn);
      put(rows[1], k, ax * yn);
      put(rows[3], k, ay * xn);
      put(rows[4], k, ay * yn);
      put(rows[6], k, -xn * r);
      put(rows[7], k, -yn * r);
    }
    for (; k < n; ++k) {
      const float ax = rows[2][k], ay = rows[5][k], xn = rows[6][k], yn = rows[7][k];
      const float r = ax * xn + ay * yn;
      rows[0][k] = ax * xn;
      rows[1][k] = ax * yn;
      rows[3][k] = ay * xn;
      rows[4][k] = ay * yn;
      rows[6][k] = -xn * r;
      rows[7][k] = -yn * r;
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
  magnitude.reserve(n / kMedianStride + 1);
  const float* t = tv.ptr<float>(0);
  float* e = residual.ptr<float>(0);
  const float* px = pixels.x.get();
  const float* py = pixels.y.get();
  for (int iteration = 0; iteration < options.maxSteps; ++iteration) {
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
    residualsOf(warped.data(), t, n, gain, offset, e);
    // Pixels far beyond the typical residual belong to something that moved otherwise (or to
    // a surface at another depth): they are dropped. On the coarser levels the choice is made on
    // the level's first step (on the first level aligned, after one step with every pixel) and
    // again two steps later, and kept in between, so those steps solve one fixed problem and
    // settle quickly; the finest level, which decides the answer, chooses afresh at every step.
    const int choosingStep = options.firstLevel ? 1 : 0;
    const bool chooses = iteration >= choosingStep &&
                         (options.choosesAtEveryStep || iteration == choosingStep || iteration == choosingStep + 2);
    // Between choices a pixel stays as it was chosen, and drops out only where the warp leaves
    // the input.
    float cut = std::numeric_limits<float>::max();
    if (chooses) {
      // The typical residual from every kMedianStride-th pixel: the median needs no more.
      magnitude.clear();
      for (size_t q = 0; q < n; q += kMedianStride) {
        if (std::isfinite(e[q])) magnitude.push_back(std::abs(e[q]));
      }
      if (magnitude.empty()) return std::nullopt;
      const float median =
          largestAt(magnitude.data(), magnitude.size(), magnitude.size() - magnitude.size() / 2, medianScratch);
      cut = std::max(kOutlierSigmas * kDeviationPerMedian * median, kMinOutlierCut);
    }
    markDrops(e, n, cut, chooses, kept.data(), dropMark.data());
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
    if (middleMove(update, unit) < options.stopMove) break;
  }
  warp = normWarp * toNorm;
  return warpedCorrelation(tmpl, input, warp);
}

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

}  // namespace quorvel::vision::registration_detail
