/*
 * Judges how well a candidate quad matches a tracked planar patch. A luma grid sampled inside the
 * reference quad serves as the template; the same grid is laid into the candidate quad and
 * correlated with it cell by cell, so equal indices mean equal relative positions in both quads.
 * The correlation, which may be absent, then scales a confidence built from geometric penalties.
 * Corners are expected in the order upper left, upper right, lower left, lower right, with a
 * bottom-left origin.
 */
#include "tracking/patch_correlation.h"

#include <algorithm>
#include <cmath>

namespace quorvel::vision {
namespace {

// Reads blue, green, red from bytes 0 to 2. There is no bounds check, so callers must pass a pixel
// inside the image.
double lumaAt(const PixelBuffer& pb, int column, int row) {
  const uint8_t* p = pb.row(row) + static_cast<size_t>(column) * 4;
  return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
}

QuadPatchTemplate emptyTemplate(int gridSize) {
  QuadPatchTemplate t;
  t.gridSize = gridSize;
  return t;
}

}  // namespace

QuadPatchTemplate sampleQuadLumaGrid(const PixelBuffer& pb, const Quad& cornersBL, int gridSize) {
  const int W = pb.width();
  const int H = pb.height();
  // The size check guarantees the 2 × 2 neighbourhood needed for interpolation. The returned
  // template has no samples, which computeQuadNCC recognises and rejects.
  if (cornersBL.size() != 4 || W <= 2 || H <= 2 || pb.empty() || gridSize <= 0) return emptyTemplate(gridSize);

  QuadPatchTemplate t = emptyTemplate(gridSize);
  const size_t cells = static_cast<size_t>(gridSize) * static_cast<size_t>(gridSize);
  t.samples.assign(cells, 0.0);
  t.valid.assign(cells, false);
  const double d = gridSize < 3 ? 1.0 : gridSize - 1.0;
  const QuadPoint ul = cornersBL[0], ur = cornersBL[1], ll = cornersBL[2], lr = cornersBL[3];
  for (int i = 0; i < gridSize; ++i) {
    // Cells run from 6% to 94% of the quad, keeping samples off its border, where small corner
    // errors would pull in background.
    const double v = (i / d) * 0.88 + 0.06;
    for (int j = 0; j < gridSize; ++j) {
      const double u = (j / d) * 0.88 + 0.06;
      const QuadPoint top{ul.x * (1 - u) + ur.x * u, ul.y * (1 - u) + ur.y * u};
      const QuadPoint bottom{ll.x * (1 - u) + lr.x * u, ll.y * (1 - u) + lr.y * u};
      const double x = top.x * (1 - v) + bottom.x * v;
      const double y = H - (top.y * (1 - v) + bottom.y * v);
      // Cells outside the image stay invalid instead of taking an edge value. Written as a
      // negation so that NaN coordinates are skipped too.
      if (!(x >= 0 && x <= W - 1 && y >= 0 && y <= H - 1)) continue;
      // Stopping at W - 2 keeps x0 + 1 readable: for W = 10 and x = 9, x0 is 8 with fraction 1,
      // which yields the last column exactly.
      const int x0 = std::clamp(static_cast<int>(std::floor(x)), 0, W - 2);
      const int y0 = std::clamp(static_cast<int>(std::floor(y)), 0, H - 2);
      const double a = lumaAt(pb, x0, y0) + (x - x0) * (lumaAt(pb, x0 + 1, y0) - lumaAt(pb, x0, y0));
      const double b = lumaAt(pb, x0, y0 + 1) + (x - x0) * (lumaAt(pb, x0 + 1, y0 + 1) - lumaAt(pb, x0, y0 + 1));
      const size_t index = static_cast<size_t>(i) * static_cast<size_t>(gridSize) + static_cast<size_t>(j);
      t.samples[index] = a + (y - y0) * (b - a);
      t.valid[index] = true;
      t.validCount += 1;
    }
  }
  if (t.validCount >= 9) {
    double sum = 0;
    for (size_t k = 0; k < cells; ++k) {
      if (t.valid[k]) sum += t.samples[k];
    }
    const double mean = sum / t.validCount;
    double squares = 0;
    for (size_t k = 0; k < cells; ++k) {
      if (t.valid[k]) squares += (t.samples[k] - mean) * (t.samples[k] - mean);
    }
    t.stdDev = std::sqrt(squares / t.validCount);
  }
  return t;
}

std::optional<double> computeQuadNCC(const QuadPatchTemplate& tmpl, const PixelBuffer& currPb,
                                     const Quad& candCornersBL) {
  // Too few cells or too little contrast makes a correlation meaningless, so there is no answer
  // rather than a low one.
  if (tmpl.validCount < 32 || tmpl.stdDev < 2.5) return std::nullopt;
  const QuadPatchTemplate cur = sampleQuadLumaGrid(currPb, candCornersBL, tmpl.gridSize);
  if (cur.samples.size() != tmpl.samples.size() || cur.samples.empty()) return std::nullopt;

  std::vector<size_t> common;
  for (size_t k = 0; k < tmpl.samples.size(); ++k) {
    if (tmpl.valid[k] && cur.valid[k]) common.push_back(k);
  }
  // At least a third of the template must be visible in both, and never fewer than 32 cells: 300
  // valid cells require 100. The two rules meet at 96.
  const size_t needed = tmpl.validCount < 96 ? 32 : static_cast<size_t>(tmpl.validCount / 3);
  if (common.size() < needed) return std::nullopt;

  // Means are taken again over the shared cells only, so cells missing on one side do not bias
  // them. Removing the mean and dividing by the spread makes the result indifferent to uniform
  // changes of brightness or contrast.
  double tMean = 0, cMean = 0;
  for (size_t k : common) {
    tMean += tmpl.samples[k];
    cMean += cur.samples[k];
  }
  tMean /= static_cast<double>(common.size());
  cMean /= static_cast<double>(common.size());
  double cross = 0, cSquares = 0, tSquares = 0;
  for (size_t k : common) {
    const double dt = tmpl.samples[k] - tMean;
    const double dc = cur.samples[k] - cMean;
    cross += dt * dc;
    cSquares += dc * dc;
    tSquares += dt * dt;
  }
  const double denominator = std::sqrt(cSquares * tSquares);
  // A flat patch counts as no match. Unlike an absent value, which leaves the score alone in
  // scorePlanarConfidence, 0.0 cuts it to 35%.
  if (!(denominator > 0.000001)) return 0.0;
  return std::clamp(cross / denominator, -1.0, 1.0);
}

// Both cand and prev need four corners, since at() throws otherwise.
double scorePlanarConfidence(const Quad& cand, const Quad& prev, const std::optional<Quad>& transCorners,
                             std::optional<double> ncc, double baseScore, double maxDim) {
  const QuadPoint cc = quadCentroid(cand);
  const QuadPoint pc = quadCentroid(prev);
  const double sx = cc.x - pc.x;
  const double sy = cc.y - pc.y;
  const double tolerance = quadShapeTolerance(prev);

  double deviation = 0;
  for (size_t i = 0; i < 4; ++i) {
    // The centroid shift is taken out first, so pure movement costs nothing and only a change of
    // shape counts.
    deviation = std::max(deviation, std::hypot(cand.at(i).x - prev.at(i).x - sx, cand.at(i).y - prev.at(i).y - sy));
  }
  const double shapePenalty = std::min(0.14 * deviation / tolerance, 0.15);

  const auto e = quadEdgeLengths(cand);
  const auto f = quadEdgeLengths(prev);
  double worstRatio = 0;
  for (size_t i = 0; i < 4; ++i) {
    const double r = std::fabs(e[i] / std::max(f[i], 1.0) - 1);
    if (!std::isnan(r)) worstRatio = std::max(worstRatio, r);
  }
  // An edge that changed by 6% costs 0.05; from 12% on the cost stays at 0.1.
  const double edgePenalty = std::min(0.1 * worstRatio / 0.12, 0.1);

  double translationPenalty = 0;
  if (transCorners) {
    const QuadPoint tc = quadCentroid(*transCorners);
    // With maxDim = 1000 the scale is 30 pixels, so centroids 30 pixels apart cost 0.14. The
    // 16-pixel minimum keeps small images from being punished for slight disagreement.
    translationPenalty = std::min(0.14 * std::hypot(cc.x - tc.x, cc.y - tc.y) / std::max(0.03 * maxDim, 16.0), 0.18);
  }

  double score = std::clamp(baseScore - shapePenalty - edgePenalty - translationPenalty, 0.35, 0.99);
  if (!ncc) return score;
  const double q = (*ncc - 0.25) / 0.7;
  // A correlation of 0.95 or more leaves the score as it is, and 0.25 or less multiplies it by
  // 0.35. In between it is linear: 0.6 gives q = 0.5 and factor 0.675, turning 0.8 into 0.54.
  const double factor = q >= 1 ? 1.0 : 0.35 + 0.65 * std::max(q, 0.0);
  score = std::min(factor * score, 0.99);
  return std::max(score, 0.1);
}

}  // namespace quorvel::vision
