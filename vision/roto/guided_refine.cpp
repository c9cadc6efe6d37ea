#include "roto/guided_refine.h"

#include <algorithm>
#include <cstddef>

#include "roto/box_blur.h"
#include "roto/mask_math.h"
#include "roto/parallel_bands.h"

namespace quorvel::vision {

namespace {
constexpr int kRadius = 4;
constexpr float kEps = 0.0025f;
}  // namespace

std::vector<float> guidedRefineMask(const std::vector<float>& mask, const std::vector<float>& guide, int width,
                                    int height) {
  const size_t n = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0));
  if (mask.size() != n || guide.size() != n) return mask;

  // The four means of the fit, then the two of its coefficients, two at a time.
  std::vector<float> corrII, corrIP, meanI, meanP;
  runSideBySide(
      [&] {
        std::vector<float> squares(n);
        for (size_t i = 0; i < n; ++i) squares[i] = guide[i] * guide[i];
        corrII = boxBlurFloat2D(squares, width, height, kRadius);
        meanI = boxBlurFloat2D(guide, width, height, kRadius);
      },
      [&] {
        std::vector<float> products(n);
        for (size_t i = 0; i < n; ++i) products[i] = guide[i] * mask[i];
        corrIP = boxBlurFloat2D(products, width, height, kRadius);
        meanP = boxBlurFloat2D(mask, width, height, kRadius);
      });

  std::vector<float> slope(n), offset(n);
  forEachBand(static_cast<int>(n), [&](int begin, int end) {
    for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
      float varI = std::max(corrII[i] - meanI[i] * meanI[i], 0.0f);
      float a = (corrIP[i] - meanI[i] * meanP[i]) / (varI + kEps);
      slope[i] = a;
      offset[i] = meanP[i] - a * meanI[i];
    }
  }, 65536);
  std::vector<float> meanA, meanB;
  runSideBySide([&] { meanA = boxBlurFloat2D(slope, width, height, kRadius); },
                [&] { meanB = boxBlurFloat2D(offset, width, height, kRadius); });

  std::vector<float> result(n);
  for (size_t i = 0; i < n; ++i) {
    const float m = mask[i];
    if (m <= 0.015f) {
      result[i] = 0.0f;
    } else if (m >= 0.975f) {
      result[i] = m;
    } else {
      const float q = meanA[i] * guide[i] + meanB[i];
      result[i] = 0.35f * m + 0.65f * clamp(q, 0.0f, 1.0f);
    }
  }
  return result;
}

}  // namespace quorvel::vision
