#include "roto/box_blur.h"

#include <algorithm>
#include <cstddef>
#include <memory>

namespace quorvel::vision {

namespace {

constexpr int kLanes = 8;

// Running sums along `lanes` rows (at most eight) from `in` to `out`, both `width` apart. The
// rows advance together: each row's sum is still formed in the same order, but eight
// independent chains keep the processor busy.
void blurRows(const float* in, float* out, int width, int lanes, int r) {
  const float norm = 1.0f / static_cast<float>(2 * r + 1);
  const size_t w = static_cast<size_t>(width);
  const float* rows[kLanes];
  float* dsts[kLanes];
  float sums[kLanes] = {};
  for (int l = 0; l < lanes; ++l) {
    rows[l] = in + static_cast<size_t>(l) * w;
    dsts[l] = out + static_cast<size_t>(l) * w;
    for (int k = -r; k <= r; ++k) sums[l] += rows[l][std::clamp(k, 0, width - 1)];
    dsts[l][0] = sums[l] * norm;
  }
  for (int k = 1; k < width; ++k) {
    const int gain = std::min(k + r, width - 1);
    const int lose = std::max(k - r - 1, 0);
    for (int l = 0; l < lanes; ++l) {
      sums[l] += rows[l][gain];
      sums[l] -= rows[l][lose];
      dsts[l][k] = sums[l] * norm;
    }
  }
}

}  // namespace

std::vector<float> boxBlurFloat2D(std::vector<float> plane, int width, int height, int radius) {
  if (radius <= 0 || width <= 1 || height <= 1 ||
      plane.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
    return plane;
  }
  const int r = std::min(radius, std::min(width, height) - 1);
  const size_t w = static_cast<size_t>(width);
  const float norm = 1.0f / static_cast<float>(2 * r + 1);

  // Horizontal sums are made eight rows at a time, a block when its first row is first needed;
  // the vertical pass at row k reads rows k − r − 1 … k + r, so the ring holds 2r + 9 rows,
  // rounded to whole blocks. A block is made from rows at or below the one being written, which
  // are still the input.
  const int ringRows = (2 * r + 9 + kLanes - 1) / kLanes * kLanes;
  const auto ring = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(ringRows) * w);
  int madeBlocks = 0;
  auto horizontal = [&](int row) -> const float* {
    while (madeBlocks * kLanes <= row) {
      const int first = madeBlocks * kLanes;
      const int slot = first % ringRows;
      blurRows(plane.data() + static_cast<size_t>(first) * w, ring.get() + static_cast<size_t>(slot) * w, width,
               std::min(kLanes, height - first), r);
      ++madeBlocks;
    }
    return ring.get() + static_cast<size_t>(row % ringRows) * w;
  };

  // One running sum per column, walking the rows, which gives the same sums as walking each
  // column while reading memory in order.
  const auto sums = std::make_unique<float[]>(w);
  for (int k = -r; k <= r; ++k) {
    const float* row = horizontal(std::clamp(k, 0, height - 1));
    for (size_t x = 0; x < w; ++x) sums[x] += row[x];
  }
  float* out = plane.data();
  for (size_t x = 0; x < w; ++x) out[x] = sums[x] * norm;
  for (int k = 1; k < height; ++k) {
    const float* gain = horizontal(std::min(k + r, height - 1));
    const float* lose = horizontal(std::max(k - r - 1, 0));
    float* dst = out + static_cast<size_t>(k) * w;
    for (size_t x = 0; x < w; ++x) {
      sums[x] += gain[x];
      sums[x] -= lose[x];
      dst[x] = sums[x] * norm;
    }
  }
  return plane;
}

}  // namespace quorvel::vision
