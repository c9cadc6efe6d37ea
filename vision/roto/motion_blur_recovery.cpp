#include "roto/motion_blur_recovery.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "roto/box_blur.h"
#include "roto/mask_math.h"
#include "roto/parallel_bands.h"

namespace quorvel::vision {

std::vector<float> recoverMotionBlur(const std::vector<float>& mask, const MotionNeighbours& around, int width,
                                     int height, float strength) {
  const size_t n = mask.size();
  const std::vector<float>& g = *around.guide;
  const std::vector<float>& gp = *around.prevGuide;
  const std::vector<float>& gq = *around.nextGuide;
  std::vector<float> energy(n);
  for (size_t i = 0; i < n; ++i) energy[i] = std::max(std::fabs(g[i] - gp[i]), std::fabs(g[i] - gq[i]));
  energy = boxBlurFloat2D(energy, width, height, 6);

  const std::vector<float>& mp = *around.prevMask;
  const std::vector<float>& mq = *around.nextMask;
  const float k = strength / 100.0f;
  std::vector<float> result(n);
  forEachBand(static_cast<int>(n), [&](int begin, int end) {
  for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
    float m = mask[i];
    if (m <= 0.04f) {
      result[i] = 0.0f;
      continue;
    }
    const float level = smoothstep(0.0f, 1.0f, clamp((energy[i] - 0.015f) / 0.095f, 0.0f, 1.0f));
    if (m > 0.08f && m < 0.85f && level > 0.15f) {
      const float neighbour = std::max(mp[i], mq[i]);
      if (m < neighbour) m = m + 0.28f * k * level * (neighbour - m);
    }
    const float a = m - 0.04f;
    const float b = clamp(a / 0.96f, 0.0f, 1.0f);
    const float level2 = (0.65f * level + 0.35f) * k;
    // b is 0 or 1 over most of a frame, where the power is known without computing it.
    const float toned = b == 0.0f || b == 1.0f ? b : std::pow(b, std::max(1.0f - 0.65f * level2, 0.32f));
    const float t = std::max(0.88f - 0.52f * level2, 0.28f);
    const float u = t - 0.04f;
    const float step = std::fabs(u) < 0.000001f ? (m >= t ? 1.0f : 0.0f) : smoothstep(0.0f, 1.0f, clamp(a / u, 0.0f, 1.0f));
    result[i] = std::min(std::max({0.5f * toned + 0.5f * step, m, 0.0f}), 1.0f);
  }
  }, 16384);
  return result;
}

}  // namespace quorvel::vision
