/*
 * Warps a grey image at a list of points and gathers the sums for a photometric match on the way.
 * Both public functions go through sample, which cuts the points into runs, hands the whole groups
 * of eight in a run to sampleWide when the wide path is on and the rest to sampleNarrow, and adds
 * the run's float sums to the double totals. The two samplers use the same inside test and corner
 * clamping, so a change to one has to be made in the other. Only the processor check is remembered
 * between calls.
 */
#include "analysis/warp_sampling.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorvel::vision {

namespace {

// Sums run in single precision over this many points at a time, where the values stay small,
// then in double.
constexpr size_t kRun = 256;

// The float counterpart of WarpSampleSums, in the same field order, which the brace-initialised
// returns and addRun depend on.
struct RunSums {
  float input = 0, tmpl = 0, inputSq = 0, tmplSq = 0, cross = 0;
  size_t inside = 0;
};

void addRun(WarpSampleSums& sums, const RunSums& run) {
  sums += WarpSampleSums{run.input, run.tmpl, run.inputSq, run.tmplSq, run.cross, run.inside};
}

// Points [k0, k1) one at a time.
RunSums sampleNarrow(const float* image, int cols, int rows, size_t stride, const float m[9], const float* px,
                     const float* py, const float* t, size_t k0, size_t k1, float* warped) {
  const float maxX = static_cast<float>(cols - 1), maxY = static_cast<float>(rows - 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  RunSums run;
  for (size_t k = k0; k < k1; ++k) {
    // Where the map is singular the divisor is 0 and inv is infinite, so x and y become infinite
    // or NaN and the test below turns the point away.
    const float inv = 1.0f / (m[6] * px[k] + m[7] * py[k] + m[8]);
    const float x = (m[0] * px[k] + m[1] * py[k] + m[2]) * inv, y = (m[3] * px[k] + m[4] * py[k] + m[5]) * inv;
    // Written as a negation so that a NaN coordinate, which fails every comparison, lands in this
    // branch. It must come before the casts to int, which are undefined for NaN and for values out
    // of range.
    if (!(x >= 0 && y >= 0 && x <= maxX && y <= maxY)) {
      warped[k] = nan;
      continue;
    }
    // The clamp keeps the right and lower corners inside the image. With 37 columns, x = 36 gives
    // x0 = 35 and fx = 1, so the value is all pixel 36 and column 37 is never read.
    const int x0 = std::min(static_cast<int>(x), cols - 2), y0 = std::min(static_cast<int>(y), rows - 2);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    const float* r0 = image + static_cast<size_t>(y0) * stride + x0;
    const float* r1 = r0 + stride;
    const float top = r0[0] + fx * (r0[1] - r0[0]);
    const float iv = top + fy * (r1[0] + fx * (r1[1] - r1[0]) - top);
    warped[k] = iv;
    run.input += iv;
    // The template is summed only over points that land inside, so both sides of the match cover
    // the same points.
    run.tmpl += t[k];
    run.inputSq += iv * iv;
    run.tmplSq += t[k] * t[k];
    run.cross += iv * t[k];
    run.inside += 1;
  }
  return run;
}

// Adds the eight lanes by halving: 8 to 4, 4 to 2, 2 to 1. The target attribute compiles this one
// function for AVX2 whatever the build flags, so it may run only after hasWideGathers has said
// yes.
__attribute__((target("avx2,fma"))) float laneSum(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(quarter, _mm_shuffle_ps(quarter, quarter, 1)));
}

// The floats at[q] and at[q] + 1 of `base`, for the four indices, as four 64-bit pairs. (The masked
// form, every lane on: the plain one leaves the compiler warning of an unset source.)
__attribute__((target("avx2,fma"))) __m256 gatherPairs(const float* base, __m128i at) {
  // A gather loads the lanes whose mask has its top bit set; all ones sets it in all four.
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  // The scale of 4 makes the indices count floats, though each load takes 8 bytes, so index 5
  // fetches floats 5 and 6.
  return _mm256_castpd_ps(
      _mm256_mask_i32gather_pd(_mm256_setzero_pd(), reinterpret_cast<const double*>(base), at, all, 4));
}

// Points [k0, k1), whole groups of eight, on 256-bit registers. Points outside the image read
// the image's first pixel and are masked out of the sums and the result.
__attribute__((target("avx2,fma"))) RunSums sampleWide(const float* image, int cols, int rows, size_t stride,
                                                       const float m[9], const float* px, const float* py,
                                                       const float* t, size_t k0, size_t k1, float* warped) {
  const __m256 m00 = _mm256_set1_ps(m[0]), m01 = _mm256_set1_ps(m[1]), m02 = _mm256_set1_ps(m[2]);
  const __m256 m10 = _mm256_set1_ps(m[3]), m11 = _mm256_set1_ps(m[4]), m12 = _mm256_set1_ps(m[5]);
  const __m256 m20 = _mm256_set1_ps(m[6]), m21 = _mm256_set1_ps(m[7]), m22 = _mm256_set1_ps(m[8]);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 maxX = _mm256_set1_ps(static_cast<float>(cols - 1)), maxY = _mm256_set1_ps(static_cast<float>(rows - 1));
  const __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
  const __m256i lastX = _mm256_set1_epi32(cols - 2), lastY = _mm256_set1_epi32(rows - 2);
  // Offsets are worked out in 32-bit lanes, so y0 · stride + x0 has to fit a signed 32-bit integer
  // for the whole image.
  const __m256i rowStep = _mm256_set1_epi32(static_cast<int>(stride));
  const __m256i pairOrder = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  // The same offsets applied one row down give the two lower corners.
  const float* below = image + stride;
  __m256 sumI = zero, sumT = zero, sumII = zero, sumTT = zero, sumIT = zero;
  size_t inside = 0;
  for (size_t k = k0; k < k1; k += 8) {
    const __m256 x = _mm256_loadu_ps(px + k), y = _mm256_loadu_ps(py + k);
    const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(m20, x, _mm256_fmadd_ps(m21, y, m22)));
    const __m256 wx = _mm256_mul_ps(_mm256_fmadd_ps(m00, x, _mm256_fmadd_ps(m01, y, m02)), inv);
    const __m256 wy = _mm256_mul_ps(_mm256_fmadd_ps(m10, x, _mm256_fmadd_ps(m11, y, m12)), inv);
    // Ordered comparisons: a NaN coordinate is outside.
    const __m256 in =
        _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(wx, zero, _CMP_GE_OQ), _mm256_cmp_ps(wy, zero, _CMP_GE_OQ)),
                      _mm256_and_ps(_mm256_cmp_ps(wx, maxX, _CMP_LE_OQ), _mm256_cmp_ps(wy, maxY, _CMP_LE_OQ)));
    // Clearing the outside lanes before the conversion to integers turns them into offset 0, so
    // that no gather follows a wild or NaN coordinate.
    const __m256 sx = _mm256_and_ps(wx, in), sy = _mm256_and_ps(wy, in);
    const __m256i x0 = _mm256_min_epi32(_mm256_cvttps_epi32(sx), lastX);
    const __m256i y0 = _mm256_min_epi32(_mm256_cvttps_epi32(sy), lastY);
    const __m256 fx = _mm256_sub_ps(sx, _mm256_cvtepi32_ps(x0)), fy = _mm256_sub_ps(sy, _mm256_cvtepi32_ps(y0));
    // Each corner pair side by side in a row is one 64-bit load: four gathers of four pairs, half
    // the loads of eight single corners each. Points 0, 1, 4, 5 and 2, 3, 6, 7 are gathered
    // together, so that splitting the pairs leaves every corner in its point's lane.
    const __m256i at = _mm256_permutevar8x32_epi32(_mm256_add_epi32(_mm256_mullo_epi32(y0, rowStep), x0), pairOrder);
    const __m128i atLow = _mm256_castsi256_si128(at), atHigh = _mm256_extracti128_si256(at, 1);
    const __m256 abLow = gatherPairs(image, atLow), abHigh = gatherPairs(image, atHigh);
    const __m256 cdLow = gatherPairs(below, atLow), cdHigh = gatherPairs(below, atHigh);
    // abLow holds a0 b0 a1 b1 | a4 b4 a5 b5 and abHigh a2 b2 a3 b3 | a6 b6 a7 b7. The shuffle
    // works within each 128-bit half, so taking the even floats yields a0 a1 a2 a3 | a4 a5 a6 a7,
    // and the odd ones yield b in the same order.
    const __m256 a = _mm256_shuffle_ps(abLow, abHigh, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 b = _mm256_shuffle_ps(abLow, abHigh, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 c = _mm256_shuffle_ps(cdLow, cdHigh, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 d = _mm256_shuffle_ps(cdLow, cdHigh, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 top = _mm256_fmadd_ps(fx, _mm256_sub_ps(b, a), a);
    const __m256 bottom = _mm256_fmadd_ps(fx, _mm256_sub_ps(d, c), c);
    const __m256 iv = _mm256_fmadd_ps(fy, _mm256_sub_ps(bottom, top), top);
    _mm256_storeu_ps(warped + k, _mm256_blendv_ps(nan, iv, in));
    // Outside lanes become 0 and add nothing to the five sums; the NaN stored in warped must not
    // reach them.
    const __m256 ivIn = _mm256_and_ps(iv, in), tIn = _mm256_and_ps(_mm256_loadu_ps(t + k), in);
    sumI = _mm256_add_ps(sumI, ivIn);
    sumT = _mm256_add_ps(sumT, tIn);
    sumII = _mm256_fmadd_ps(ivIn, ivIn, sumII);
    sumTT = _mm256_fmadd_ps(tIn, tIn, sumTT);
    sumIT = _mm256_fmadd_ps(ivIn, tIn, sumIT);
    // The mask has one sign bit per lane, so the number of set bits is the number of points
    // inside.
    inside += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(in))));
  }
  return {laneSum(sumI), laneSum(sumT), laneSum(sumII), laneSum(sumTT), laneSum(sumIT), inside};
}

bool hasWideGathers() {
  // Asked of the processor once, on the first call. Both features are needed, since the wide code
  // uses fused multiply-adds as well as gathers.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

WarpSampleSums sample(const float* image, int cols, int rows, size_t stride, const float m[9], const float* x,
                      const float* y, const float* t, size_t n, float* warped, bool wide) {
  WarpSampleSums sums;
  for (size_t k0 = 0; k0 < n; k0 += kRun) {
    const size_t k1 = std::min(n, k0 + kRun);
    // Rounds the run down to whole groups of eight. For n = 1005 the last run starts at 768 and
    // has 237 points: 232 go wide, up to 1000, and the last 5 go narrow. With wide off, whole
    // equals k0 and the full run is narrow.
    const size_t whole = wide ? k0 + (k1 - k0) / 8 * 8 : k0;
    if (whole > k0) addRun(sums, sampleWide(image, cols, rows, stride, m, x, y, t, k0, whole, warped));
    if (k1 > whole) addRun(sums, sampleNarrow(image, cols, rows, stride, m, x, y, t, whole, k1, warped));
  }
  return sums;
}

}  // namespace

WarpSampleSums sampleThroughHomography(const float* image, int cols, int rows, size_t stride, const float m[9],
                                       const float* x, const float* y, const float* t, size_t n, float* warped) {
  return sample(image, cols, rows, stride, m, x, y, t, n, warped, hasWideGathers());
}

WarpSampleSums sampleThroughHomographyNarrow(const float* image, int cols, int rows, size_t stride, const float m[9],
                                             const float* x, const float* y, const float* t, size_t n, float* warped) {
  return sample(image, cols, rows, stride, m, x, y, t, n, warped, false);
}

}  // namespace quorvel::vision
