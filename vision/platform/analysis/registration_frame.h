// The prepared frame behind RegistrationFrame (frame/analysis.h), and what the translation, the
// alignment, the scene's vote and the entry points share about it: the mapping of the frame's
// bottom-left coordinates to a level's pixels, and sums over float planes four columns at a time.
//
// Coordinates: OpenCV places pixel centres at whole numbers with y down; the layer's frame has
// its origin at the bottom-left corner with y up, so a pixel's centre (x, y) in OpenCV is at
// (x + 0.5, h − 0.5 − y) for an image h rows high.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "frame/affine_transform.h"
#include "frame/analysis.h"

namespace quorvel::vision {

// The chosen pixels of one level, row by row: the columns (in increasing order) of row j are
// columns[rowStarts[j] … rowStarts[j + 1]). Kept as lists because an alignment takes a region's
// pixels from them many times over, and walking only the chosen ones costs a fraction of walking
// the whole region.
struct StrongRows {
  std::vector<uint16_t> columns;
  std::vector<uint32_t> rowStarts;
};

struct RegistrationFrame::Impl {
  int width = 0;  // the frame's size
  int height = 0;
  int factor = 1;               // working pixels are factor × factor blocks of the frame
  std::vector<cv::Mat> levels;  // CV_32F grey, level 0 at the working scale, then halvings
  std::vector<cv::Mat> gradX;   // per level: d/dx and d/dy in the level's pixels
  std::vector<cv::Mat> gradY;
  // Per level: the pixels the alignment works on, by row (StrongRows).
  std::vector<StrongRows> strong;
  bool flat = false;
};

namespace registration_detail {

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
inline double deviationOf(double sum, double squares, double n) {
  const double mean = sum / n;
  return std::sqrt(std::max(squares / n - mean * mean, 0.0));
}

// Below a grey-level standard deviation of half a grey level a plane holds nothing to register.
bool isFlat(const cv::Mat& gray);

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

// Maps the frame's bottom-left coordinates to the pixels (OpenCV axes) of pyramid level `level`.
cv::Matx33d frameToLevel(const RegistrationFrame::Impl& f, int level);

inline cv::Matx33d matxOf(const AffineTransform& t) { return {t.a, t.c, t.tx, t.b, t.d, t.ty, 0, 0, 1}; }

inline bool isIdentity(const AffineTransform& t) {
  return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == 0 && t.ty == 0;
}

inline cv::Matx33d translationMatx(double x, double y) { return {1, 0, x, 0, 1, y, 0, 0, 1}; }

// Where the homography `m` takes the point `p`.
inline cv::Point2d projected(const cv::Matx33d& m, cv::Point2d p) {
  const cv::Vec3d q = m * cv::Vec3d(p.x, p.y, 1);
  return {q[0] / q[2], q[1] / q[2]};
}

// The level pixels of a bottom-left frame rectangle whose whole footprint lies inside it.
cv::Rect levelRect(const RegistrationFrame::Impl& f, int level, const PixelRect& r);

// The keep-th largest of values[0…count) (none negative, 1 ≤ keep ≤ count; `scratch` is working
// space). Selecting among a tile's values branches unpredictably at every comparison. The order
// of non-negative floats is that of their bits, so two counts narrow the choice first: by binary
// exponent, then by the top eight bits of the mantissa among the values that share the answer's
// exponent; a handful of values is left to select among. The values a count keeps are written out
// without branches.
float largestAt(const float* values, size_t count, size_t keep, std::vector<float>& scratch);

}  // namespace registration_detail
}  // namespace quorvel::vision
