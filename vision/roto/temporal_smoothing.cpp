#include "roto/temporal_smoothing.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "roto/parallel_bands.h"

namespace quorvel::vision {

namespace {

// The byte a quantised value came from (value = byte × (1 / 255)), or −1 for any other value.
inline int quantisedByte(float value) {
  const float scaled = value * 255.0f;
  if (!(scaled >= 0.0f && scaled <= 255.0f)) return -1;
  const int byte = static_cast<int>(scaled + 0.5f);
  return static_cast<float>(byte) * (1.0f / 255.0f) == value ? byte : -1;
}

// Where every frame agrees on clear background or solid matte the average is that value.
inline bool windowAgreesOnSolid(const std::vector<WindowFrameView>& window, size_t current, size_t i, float m) {
  if (m != 0.0f && m != 1.0f) return false;
  for (size_t j = 0; j < window.size(); ++j) {
    if (j != current && (*window[j].rawMask)[i] != m) return false;
  }
  return true;
}

}  // namespace

std::vector<float> smoothMaskTemporally(const std::vector<float>& mask, const std::vector<WindowFrameView>& window,
                                        size_t current, float strength) {
  if (window.size() < 2 || current >= window.size()) return mask;
  const size_t n = mask.size();
  const float f = strength / 100.0f;
  const float sigma = 1.35f * f + 0.55f;
  const float spread = 0.085f * f + 0.045f;
  const float sharpness = 1.0f / std::max(spread * spread, 0.00001f);

  std::vector<float> temporal(window.size());
  for (size_t j = 0; j < window.size(); ++j) {
    const float dj = static_cast<float>(j) - static_cast<float>(current);
    temporal[j] = std::exp(-0.5f * dj * dj / (sigma * sigma)) * f;
  }
  // Luminance planes hold bytes / 255, so a luminance difference is one of 511 steps: the weights
  // of those steps are worked out once per neighbour (index: byte difference + 255).
  std::vector<std::array<float, 511>> stepWeight(window.size());
  for (size_t j = 0; j < window.size(); ++j) {
    for (int k = -255; k <= 255; ++k) {
      const float d = static_cast<float>(k) * (1.0f / 255.0f);
      stepWeight[j][static_cast<size_t>(k + 255)] = temporal[j] * std::exp(-sharpness * d * d);
    }
  }

  const std::vector<float>& g = *window[current].guide;
  std::vector<float> result(n);
  const bool haveBytes = std::all_of(window.begin(), window.end(), [n](const WindowFrameView& v) {
    return v.guideBytes != nullptr && v.guideBytes->size() == n;
  });
  if (haveBytes) {
    forEachBand(
        static_cast<int>(n),
        [&](int begin, int end) {
          const uint8_t* own = window[current].guideBytes->data();
          for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            const float m = mask[i];
            if (windowAgreesOnSolid(window, current, i, m)) {
              result[i] = m;
              continue;
            }
            const int byte = own[i];
            float numerator = 0.0f;
            float weight = 0.0f;
            for (size_t j = 0; j < window.size(); ++j) {
              if (j == current) {
                numerator += m;
                weight += 1.0f;
                continue;
              }
              const float wt = stepWeight[j][static_cast<size_t>(byte - (*window[j].guideBytes)[i] + 255)];
              numerator += wt * (*window[j].rawMask)[i];
              weight += wt;
            }
            result[i] = weight > 0.0f ? std::min(numerator / weight, 1.0f) : m;
          }
        },
        16384);
    return result;
  }
  forEachBand(
      static_cast<int>(n),
      [&](int begin, int end) {
        for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
          const float m = mask[i];
          if (windowAgreesOnSolid(window, current, i, m)) {
            result[i] = m;
            continue;
          }
          const int byte = quantisedByte(g[i]);
          // Sums in window order, the frame itself contributing its refined value with weight 1.
          float numerator = 0.0f;
          float weight = 0.0f;
          for (size_t j = 0; j < window.size(); ++j) {
            if (j == current) {
              numerator += m;
              weight += 1.0f;
              continue;
            }
            const float gj = (*window[j].guide)[i];
            const int byteJ = byte < 0 ? -1 : quantisedByte(gj);
            float wt;
            if (byteJ >= 0) {
              wt = stepWeight[j][static_cast<size_t>(byte - byteJ + 255)];
            } else {
              const float d = g[i] - gj;
              wt = temporal[j] * std::exp(-sharpness * d * d);
            }
            numerator += wt * (*window[j].rawMask)[i];
            weight += wt;
          }
          result[i] = weight > 0.0f ? std::min(numerator / weight, 1.0f) : m;
        }
      },
      16384);
  return result;
}

}  // namespace quorvel::vision
