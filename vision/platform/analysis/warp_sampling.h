// Sampling a grey image through a homography at a list of points, for the alignment's steps: the
// bilinear value at m·(x, y, 1) of every point, NaN where it falls outside the image, with the
// sums the photometric match needs over the points that fall inside. The work is done on 256-bit
// registers (eight points at a time, the four corners gathered) when the processor has AVX2 and
// FMA, otherwise one point at a time; the two agree to a float's rounding.
#pragma once

#include <cstddef>

namespace quorvel::vision {

struct WarpSampleSums {
  double input = 0, tmpl = 0, inputSq = 0, tmplSq = 0, cross = 0;  // Σ I, Σ T, Σ I², Σ T², Σ I·T
  size_t inside = 0;
};

// Adds the sums over other points.
inline WarpSampleSums& operator+=(WarpSampleSums& sums, const WarpSampleSums& more) {
  sums.input += more.input;
  sums.tmpl += more.tmpl;
  sums.inputSq += more.inputSq;
  sums.tmplSq += more.tmplSq;
  sums.cross += more.cross;
  sums.inside += more.inside;
  return sums;
}

// `image`: rows × cols floats (cols, rows ≥ 2), rows `stride` floats apart. `m`: row-major 3 × 3,
// mapping point coordinates to image pixels (pixel centres at whole numbers). `t` holds the
// template's value at each point, for the sums. Writes `warped[0…n)`.
WarpSampleSums sampleThroughHomography(const float* image, int cols, int rows, size_t stride, const float m[9],
                                       const float* x, const float* y, const float* t, size_t n, float* warped);

// The same, one point at a time whatever the processor (for comparing the two).
WarpSampleSums sampleThroughHomographyNarrow(const float* image, int cols, int rows, size_t stride, const float m[9],
                                             const float* x, const float* y, const float* t, size_t n, float* warped);

}  // namespace quorvel::vision
