#include "roto/box_blur.h"

#include <algorithm>
#include <cstddef>

namespace quorvel::vision {

namespace {

// One running-sum pass along rows. The vertical pass keeps one running sum per column and walks
// the rows, which gives the same sums as walking each column while reading memory in order.
void blurRows(const float* in, float* out, int width, int height, int r) {
  const float norm = 1.0f / static_cast<float>(2 * r + 1);
  for (int y = 0; y < height; ++y) {
    const float* row = in + static_cast<size_t>(y) * static_cast<size_t>(width);
    float* dst = out + static_cast<size_t>(y) * static_cast<size_t>(width);
    float sum = 0.0f;
    for (int k = -r; k <= r; ++k) sum += row[std::clamp(k, 0, width - 1)];
    dst[0] = sum * norm;
    for (int k = 1; k < width; ++k) {
      sum += row[std::min(k + r, width - 1)];
      sum -= row[std::max(k - r - 1, 0)];
      dst[k] = sum * norm;
    }
  }
}

void blurColumns(const float* in, float* out, int width, int height, int r) {
  const float norm = 1.0f / static_cast<float>(2 * r + 1);
  const size_t w = static_cast<size_t>(width);
  std::vector<float> sums(w, 0.0f);
  for (int k = -r; k <= r; ++k) {
    const float* row = in + static_cast<size_t>(std::clamp(k, 0, height - 1)) * w;
    for (size_t x = 0; x < w; ++x) sums[x] += row[x];
  }
  for (size_t x = 0; x < w; ++x) out[x] = sums[x] * norm;
  for (int k = 1; k < height; ++k) {
    const float* gain = in + static_cast<size_t>(std::min(k + r, height - 1)) * w;
    const float* lose = in + static_cast<size_t>(std::max(k - r - 1, 0)) * w;
    float* dst = out + static_cast<size_t>(k) * w;
    for (size_t x = 0; x < w; ++x) {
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
  blurRows(plane.data(), horizontal.data(), width, height, r);
  std::vector<float> result(plane.size());
  blurColumns(horizontal.data(), result.data(), width, height, r);
  return result;
}

}  // namespace quorvel::vision
