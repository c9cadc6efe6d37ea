#include "roto/guided_refine.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "roto/box_blur.h"
#include "roto/mask_math.h"
#include "roto/parallel_bands.h"

namespace quorvel::vision {

namespace {

constexpr int kRadius = 4;
constexpr float kEps = 0.0025f;

bool uncertain(float m) { return m > 0.015f && m < 0.975f; }

// Rows y0…y1 and columns x0…x1 of a plane (half-open).
struct Region {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

std::vector<float> cropPlane(const std::vector<float>& plane, int width, const Region& r) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(r.width()) * static_cast<size_t>(r.height()));
  for (int y = r.y0; y < r.y1; ++y) {
    const auto row = plane.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * static_cast<size_t>(width));
    out.insert(out.end(), row + r.x0, row + r.x1);
  }
  return out;
}

// The guided filter's local linear fit q = mean(a) · I + mean(b) over a plane. Every blur works
// in the storage of the plane it blurs, and the coefficients take the places of the correlations
// they are made from.
std::vector<float> guidedFit(const std::vector<float>& mask, const std::vector<float>& guide, int width, int height) {
  const size_t n = mask.size();
  // The four means of the fit, then the two of its coefficients, two at a time.
  std::vector<float> corrII, corrIP, meanI, meanP;
  runSideBySide(
      [&] {
        std::vector<float> squares = guide;
        for (float& v : squares) v = v * v;
        corrII = boxBlurFloat2D(std::move(squares), width, height, kRadius);
        meanI = boxBlurFloat2D(guide, width, height, kRadius);
      },
      [&] {
        std::vector<float> products = guide;
        for (size_t i = 0; i < n; ++i) products[i] = products[i] * mask[i];
        corrIP = boxBlurFloat2D(std::move(products), width, height, kRadius);
        meanP = boxBlurFloat2D(mask, width, height, kRadius);
      });

  std::vector<float>& slope = corrII;
  std::vector<float>& offset = corrIP;
  forEachBand(
      static_cast<int>(n),
      [&](int begin, int end) {
        for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
          float varI = std::max(corrII[i] - meanI[i] * meanI[i], 0.0f);
          float a = (corrIP[i] - meanI[i] * meanP[i]) / (varI + kEps);
          slope[i] = a;
          offset[i] = meanP[i] - a * meanI[i];
        }
      },
      65536);
  std::vector<float> meanA, meanB;
  runSideBySide([&] { meanA = boxBlurFloat2D(std::move(slope), width, height, kRadius); },
                [&] { meanB = boxBlurFloat2D(std::move(offset), width, height, kRadius); });
  for (size_t i = 0; i < n; ++i) meanA[i] = meanA[i] * guide[i] + meanB[i];
  return meanA;
}

}  // namespace

std::vector<float> guidedRefineMask(std::vector<float> mask, const std::vector<float>& guide, int width, int height) {
  const size_t n = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0));
  if (mask.size() != n || guide.size() != n) return mask;

  // Only the uncertain band takes the fit, and the fit at a pixel reads nothing farther than two
  // box radii away: the filter runs on the band's bounding box grown by that much (a frame edge
  // stays an edge, so its replication is the same).
  Region band{width, height, 0, 0};
  for (int y = 0; y < height; ++y) {
    const float* row = mask.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
    int first = 0;
    while (first < width && !uncertain(row[first])) ++first;
    if (first == width) continue;
    int last = width - 1;
    while (!uncertain(row[last])) --last;
    band.x0 = std::min(band.x0, first);
    band.x1 = std::max(band.x1, last + 1);
    band.y0 = std::min(band.y0, y);
    band.y1 = y + 1;
  }
  if (band.x1 <= band.x0) {
    for (float& m : mask) m = m <= 0.015f ? 0.0f : m;
    return mask;
  }

  const Region region{std::max(band.x0 - 2 * kRadius, 0), std::max(band.y0 - 2 * kRadius, 0),
                      std::min(band.x1 + 2 * kRadius, width), std::min(band.y1 + 2 * kRadius, height)};
  const bool whole = region.width() == width && region.height() == height;
  const std::vector<float> fit = whole ? guidedFit(mask, guide, width, height)
                                       : guidedFit(cropPlane(mask, width, region), cropPlane(guide, width, region),
                                                   region.width(), region.height());
  // The mask is refined in its own storage once the fit has read it: clear background first
  // (uncertain values lie above it and are left as they were), then the uncertain band.
  for (float& m : mask) m = m <= 0.015f ? 0.0f : m;
  for (int y = region.y0; y < region.y1; ++y) {
    float* row = mask.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
    const float* fitRow = fit.data() + static_cast<size_t>(y - region.y0) * static_cast<size_t>(region.width());
    for (int x = region.x0; x < region.x1; ++x) {
      const float m = row[x];
      if (!uncertain(m)) continue;
      row[x] = 0.35f * m + 0.65f * clamp(fitRow[x - region.x0], 0.0f, 1.0f);
    }
  }
  return mask;
}

}  // namespace quorvel::vision
