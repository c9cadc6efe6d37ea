#include "roto/box_blur.h"

#include <algorithm>
#include <cstddef>

namespace quorvel::vision {

namespace {

// Running sums along rows y0…y1 (the whole pass reads and writes memory about as fast as it can,
// so it stays on one core). Eight rows advance together: each row's sum is still formed in
// the same order, but eight independent chains keep the processor busy.
void blurRows(const float* in, float* out, int width, int y0, int y1, int r) {
  constexpr int kLanes = 8;
  const float norm = 1.0f / static_cast<float>(2 * r + 1);
  const size_t w = static_cast<size_t>(width);
  for (int yb = y0; yb < y1; yb += kLanes) {
    const int lanes = std::min(kLanes, y1 - yb);
    const float* rows[kLanes];
    float* dsts[kLanes];
    float sums[kLanes] = {};
    for (int l = 0; l < lanes; ++l) {
      rows[l] = in + static_cast<size_t>(yb + l) * w;
      dsts[l] = out + static_cast<size_t>(yb + l) * w;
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
}

// The vertical pass for columns x0…x1: one running sum per column, walking the rows, which gives
// the same sums as walking each column while reading memory in order.
void blurColumns(const float* in, float* out, int width, int height, int x0, int x1, int r) {
  const float norm = 1.0f / static_cast<float>(2 * r + 1);
  const size_t w = static_cast<size_t>(width);
  const size_t first = static_cast<size_t>(x0), last = static_cast<size_t>(x1);
  std::vector<float> sums(w, 0.0f);
  for (int k = -r; k <= r; ++k) {
    const float* row = in + static_cast<size_t>(std::clamp(k, 0, height - 1)) * w;
    for (size_t x = first; x < last; ++x) sums[x] += row[x];
  }
  for (size_t x = first; x < last; ++x) out[x] = sums[x] * norm;
  for (int k = 1; k < height; ++k) {
    const float* gain = in + static_cast<size_t>(std::min(k + r, height - 1)) * w;
    const float* lose = in + static_cast<size_t>(std::max(k - r - 1, 0)) * w;
    float* dst = out + static_cast<size_t>(k) * w;
    for (size_t x = first; x < last; ++x) {
      sums[x] += gain[x];
      sums[x] -= lose[x];
      dst[x] = sums[x] * norm;
    }
  }
}

}  // namespace

std::vector<float> boxBlurFloat2D(const std::vector<float>& plane, int width, int height, int radius) {
  if (radius <= 0 || width <= 1 || height <= 1 ||
      plane.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
    return plane;
  }
  const int r = std::min(radius, std::min(width, height) - 1);
  std::vector<float> horizontal(plane.size());
  blurRows(plane.data(), horizontal.data(), width, 0, height, r);
  std::vector<float> result(plane.size());
  blurColumns(horizontal.data(), result.data(), width, height, 0, width, r);
  return result;
}

}  // namespace quorvel::vision
