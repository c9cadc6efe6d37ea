#include "roto/motion_blur_recovery.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "roto/box_blur.h"
#include "roto/mask_math.h"
#include "roto/parallel_bands.h"

namespace quorvel::vision {

std::vector<float> recoverMotionBlur(std::vector<float> mask, const MotionNeighbours& around, int width, int height,
                                     float strength) {
  const size_t w = static_cast<size_t>(width);
  const std::vector<float>& g = *around.guide;
  const std::vector<float>& gp = *around.prevGuide;
  const std::vector<float>& gq = *around.nextGuide;

  // Clear background (≤ 0.04) becomes 0 and solid matte (≥ 1) stays 1 whatever the motion, so
  // motion energy is only needed over the band between, and its blur (radius 6) reads nothing
  // farther than 6 pixels: it is worked out on the band's bounding box grown by 6 (a frame edge
  // stays an edge, so its replication is the same). The mask is refined in its own storage:
  // each value depends only on itself there, and the band's values are read before they change.
  constexpr int kEnergyRadius = 6;
  auto inBand = [](float m) { return m > 0.04f && m < 1.0f; };
  int x0 = width, y0 = height, x1 = 0, y1 = 0;
  for (int y = 0; y < height; ++y) {
    float* row = mask.data() + static_cast<size_t>(y) * w;
    int first = 0;
    while (first < width && !inBand(row[first])) ++first;
    if (first < width) {
      int last = width - 1;
      while (!inBand(row[last])) --last;
      x0 = std::min(x0, first);
      x1 = std::max(x1, last + 1);
      y0 = std::min(y0, y);
      y1 = y + 1;
    }
    for (int x = 0; x < width; ++x) {
      const float m = row[x];
      row[x] = inBand(m) ? m : m <= 0.04f ? 0.0f : 1.0f;
    }
  }
  if (x1 <= x0) return mask;
  x0 = std::max(x0 - kEnergyRadius, 0);
  y0 = std::max(y0 - kEnergyRadius, 0);
  x1 = std::min(x1 + kEnergyRadius, width);
  y1 = std::min(y1 + kEnergyRadius, height);
  const int cw = x1 - x0, ch = y1 - y0;
  std::vector<float> energy(static_cast<size_t>(cw) * static_cast<size_t>(ch));
  for (int y = y0; y < y1; ++y) {
    const size_t at = static_cast<size_t>(y) * w + static_cast<size_t>(x0);
    const float* a = g.data() + at;
    const float* p = gp.data() + at;
    const float* q = gq.data() + at;
    float* e = energy.data() + static_cast<size_t>(y - y0) * static_cast<size_t>(cw);
    for (int x = 0; x < cw; ++x) e[x] = std::max(std::fabs(a[x] - p[x]), std::fabs(a[x] - q[x]));
  }
  energy = boxBlurFloat2D(std::move(energy), cw, ch, kEnergyRadius);

  const std::vector<float>& mp = *around.prevMask;
  const std::vector<float>& mq = *around.nextMask;
  const float k = strength / 100.0f;
  // The matte re-toned at motion level `level` (0…1).
  auto retone = [k](float m, float level) {
    const float a = m - 0.04f;
    const float b = clamp(a / 0.96f, 0.0f, 1.0f);
    const float level2 = (0.65f * level + 0.35f) * k;
    // b is 0 or 1 over most of a frame, where the power is known without computing it.
    const float toned = b == 0.0f || b == 1.0f ? b : std::pow(b, std::max(1.0f - 0.65f * level2, 0.32f));
    const float t = std::max(0.88f - 0.52f * level2, 0.28f);
    const float u = t - 0.04f;
    const float step =
        std::fabs(u) < 0.000001f ? (m >= t ? 1.0f : 0.0f) : smoothstep(0.0f, 1.0f, clamp(a / u, 0.0f, 1.0f));
    return std::min(std::max({0.5f * toned + 0.5f * step, m, 0.0f}), 1.0f);
  };
  // Where nothing moves (level 0) a value is re-toned on its own; masks hold bytes / 255, so
  // those results are worked out once for each byte.
  std::array<float, 256> still{};
  for (int byte = 0; byte < 256; ++byte) {
    still[static_cast<size_t>(byte)] = retone(static_cast<float>(byte) * (1.0f / 255.0f), 0.0f);
  }
  forEachBand(
      ch,
      [&](int rowBegin, int rowEnd) {
        for (int cy = rowBegin; cy < rowEnd; ++cy) {
          for (int cx = 0; cx < cw; ++cx) {
            const size_t i = static_cast<size_t>(y0 + cy) * w + static_cast<size_t>(x0 + cx);
            float m = mask[i];
            if (!(m > 0.04f && m < 1.0f)) continue;
            const float e = energy[static_cast<size_t>(cy) * static_cast<size_t>(cw) + static_cast<size_t>(cx)];
            const float level = smoothstep(0.0f, 1.0f, clamp((e - 0.015f) / 0.095f, 0.0f, 1.0f));
            if (level == 0.0f) {
              const int byte = quantisedByte(m);
              mask[i] = byte >= 0 ? still[static_cast<size_t>(byte)] : retone(m, 0.0f);
              continue;
            }
            if (m > 0.08f && m < 0.85f && level > 0.15f) {
              const float neighbour = std::max(mp[i], mq[i]);
              if (m < neighbour) m = m + 0.28f * k * level * (neighbour - m);
            }
            mask[i] = retone(m, level);
          }
        }
      },
      16);
  return mask;
}

}  // namespace quorvel::vision
