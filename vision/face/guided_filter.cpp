/*
 * Smooths float planes with a box mean and builds an edge-following filter on top of it. The box
 * mean is one strided running-sum routine, run along the rows and then along the columns. The
 * guided filter takes box means of the guide, the input and their products, solves a 3 × 3 system
 * per pixel for a local linear model, averages the model coefficients with the same box and
 * applies them to the guide.
 */
#include "face/guided_filter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quorvel::vision {

namespace {

// One running-sum pass along lines of length n: element k of line i sits at base(i) + k · step.
void boxPass(const float* src, float* dst, int lines, int n, ptrdiff_t lineStride, ptrdiff_t step, int r) {
  const float norm = 1.0f / static_cast<float>(2 * r + 1);
  for (int i = 0; i < lines; ++i) {
    const float* s = src + i * lineStride;
    float* d = dst + i * lineStride;
    // Indices past either end repeat the edge sample: with n = 3 and r = 2 the first window reads
    // 0, 0, 0, 1, 2.
    auto at = [&](int k) { return s[static_cast<ptrdiff_t>(std::clamp(k, 0, n - 1)) * step]; };
    float sum = 0;
    for (int k = -r; k <= r; ++k) sum += at(k);
    d[0] = sum * norm;
    for (int x = 1; x < n; ++x) {
      // Sliding the window adds one sample and drops one: for r = 2, x = 3 adds index 5 and drops
      // index 0. The sum restarts on every line, so rounding error cannot build up across the
      // plane.
      sum += at(x + r);
      sum -= at(x - r - 1);
      d[static_cast<ptrdiff_t>(x) * step] = sum * norm;
    }
  }
}

std::vector<float> product(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
  return out;
}

}  // namespace

std::vector<float> boxFilterFloat(const std::vector<float>& src, int w, int h, int r) {
  if (r <= 0 || w < 2 || h < 2 || src.size() < static_cast<size_t>(w) * static_cast<size_t>(h)) return src;
  std::vector<float> horizontal(src.size());
  boxPass(src.data(), horizontal.data(), h, w, w, 1, r);
  std::vector<float> out(src.size());
  // Columns are lines one element apart whose samples are w apart. Each pass needs its own
  // destination, because the window still reads source samples behind the position being written.
  boxPass(horizontal.data(), out.data(), w, h, 1, w, r);
  return out;
}

std::vector<float> guidedFilterColor(const std::vector<float>& guideR, const std::vector<float>& guideG,
                                     const std::vector<float>& guideB, const std::vector<float>& inputP, int w, int h,
                                     int radius, float eps) {
  // Negative sizes become 0 before the cast, which would otherwise wrap them to huge counts.
  const size_t n = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
  if (radius < 1 || n == 0 || inputP.size() != n || guideR.size() != n || guideG.size() != n || guideB.size() != n) {
    return inputP;
  }
  auto box = [&](const std::vector<float>& v) { return boxFilterFloat(v, w, h, radius); };
  const std::vector<float> muR = box(guideR), muG = box(guideG), muB = box(guideB), muP = box(inputP);
  const std::vector<float> rr = box(product(guideR, guideR)), rg = box(product(guideR, guideG)),
                           rb = box(product(guideR, guideB)), gg = box(product(guideG, guideG)),
                           gb = box(product(guideG, guideB)), bb = box(product(guideB, guideB)),
                           rp = box(product(guideR, inputP)), gp = box(product(guideG, inputP)),
                           bp = box(product(guideB, inputP));

  std::vector<float> aR(n), aG(n), aB(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    // Variance is the mean of squares minus the square of the mean. In a flat window only eps
    // remains on the diagonal: eps = 1e-3 gives a determinant near 1e-9, still above the threshold
    // below.
    const float vRR = rr[i] - muR[i] * muR[i] + eps;
    const float cRG = rg[i] - muR[i] * muG[i];
    const float cRB = rb[i] - muR[i] * muB[i];
    const float vGG = gg[i] - muG[i] * muG[i] + eps;
    const float cGB = gb[i] - muG[i] * muB[i];
    const float vBB = bb[i] - muB[i] * muB[i] + eps;
    const float cRp = rp[i] - muR[i] * muP[i];
    const float cGp = gp[i] - muG[i] * muP[i];
    const float cBp = bp[i] - muB[i] * muP[i];
    // Cofactors of the symmetric matrix; the determinant expanded along the first row.
    const float c00 = vGG * vBB - cGB * cGB;
    const float c01 = cGB * cRB - cRG * vBB;
    const float c02 = cRG * cGB - vGG * cRB;
    const float c11 = vRR * vBB - cRB * cRB;
    const float c12 = cRB * cRG - vRR * cGB;
    const float c22 = vRR * vGG - cRG * cRG;
    const float det = vRR * c00 + cRG * c01 + cRB * c02;
    float x = 0, y = 0, z = 0;
    if (std::abs(det) > 1e-12f) {
      const float inv = 1.0f / det;
      x = (c00 * cRp + c01 * cGp + c02 * cBp) * inv;
      y = (c01 * cRp + c11 * cGp + c12 * cBp) * inv;
      z = (c02 * cRp + c12 * cGp + c22 * cBp) * inv;
    }
    aR[i] = x;
    aG[i] = y;
    aB[i] = z;
    // The offset makes the model reproduce the input's mean at the guide's mean; with x, y and z
    // left at 0 it is that mean itself.
    b[i] = muP[i] - (x * muR[i] + y * muG[i] + z * muB[i]);
  }
  // Every pixel lies in many windows, so their models are averaged before use.
  const std::vector<float> maR = box(aR), maG = box(aG), maB = box(aB), mb = box(b);
  std::vector<float> q(n);
  for (size_t i = 0; i < n; ++i) {
    q[i] = std::clamp(maR[i] * guideR[i] + maG[i] * guideG[i] + maB[i] * guideB[i] + mb[i], 0.0f, 1.0f);
  }
  return q;
}

}  // namespace quorvel::vision
