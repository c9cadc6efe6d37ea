#include "roto/temporal_smoothing.h"

#include <algorithm>
#include <cmath>

namespace quorvel::vision {

std::vector<float> smoothMaskTemporally(const std::vector<float>& mask, const std::vector<WindowFrameView>& window,
                                        size_t current, float strength) {
  if (window.size() < 2 || current >= window.size()) return mask;
  const size_t n = mask.size();
  const float f = strength / 100.0f;
  const float sigma = 1.35f * f + 0.55f;
  const float spread = 0.085f * f + 0.045f;
  const float sharpness = 1.0f / std::max(spread * spread, 0.00001f);

  std::vector<float> numerator(n, 0.0f);
  std::vector<float> weight(n, 0.0f);
  const std::vector<float>& g = *window[current].guide;
  for (size_t j = 0; j < window.size(); ++j) {
    if (j == current) {
      for (size_t i = 0; i < n; ++i) {
        numerator[i] += mask[i];
        weight[i] += 1.0f;
      }
      continue;
    }
    const float dj = static_cast<float>(j) - static_cast<float>(current);
    const float temporal = std::exp(-0.5f * dj * dj / (sigma * sigma)) * f;
    const std::vector<float>& gj = *window[j].guide;
    const std::vector<float>& mj = *window[j].rawMask;
    for (size_t i = 0; i < n; ++i) {
      const float d = g[i] - gj[i];
      const float wt = temporal * std::exp(-sharpness * d * d);
      numerator[i] += wt * mj[i];
      weight[i] += wt;
    }
  }
  std::vector<float> result(n);
  for (size_t i = 0; i < n; ++i) result[i] = weight[i] > 0.0f ? std::min(numerator[i] / weight[i], 1.0f) : mask[i];
  return result;
}

}  // namespace quorvel::vision
