// Downscaling of the captured frame before JPEG encoding: separable Lanczos-3, widened when
// reducing so every source pixel contributes (no aliasing). RGBA in (alpha ignored), RGBX out
// with X = 255.
// Included only by QuorvelAEGP.cpp (the plug-in's one unit) and its tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quorvel::aegp {

// Weights for resampling a line of `src` samples to `dst`; each output's weights sum to 1.
struct ResampleTaps {
  std::vector<int> first;      // first source sample of output i
  std::vector<int> count;      // how many source samples output i reads
  std::vector<float> weights;  // count[i] weights for output i, concatenated
  std::vector<size_t> offset;  // where output i's weights start
};

inline ResampleTaps resampleTaps(int src, int dst) {
  constexpr double kLobes = 3.0;
  const double scale = static_cast<double>(dst) / src;
  const double stretch = std::max(1.0, 1.0 / scale);
  const double support = kLobes * stretch;
  auto lanczos = [](double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= kLobes) return 0.0;
    const double px = std::numbers::pi * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
  };
  ResampleTaps taps;
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) / scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(src - 1, static_cast<int>(std::ceil(centre + support)));
    taps.first.push_back(lo);
    taps.offset.push_back(taps.weights.size());
    double sum = 0;
    const size_t start = taps.weights.size();
    for (int j = lo; j <= hi; ++j) {
      const double w = lanczos((j + 0.5 - centre) / stretch);
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    for (size_t k = start; k < taps.weights.size(); ++k) taps.weights[k] = static_cast<float>(taps.weights[k] / sum);
    taps.count.push_back(hi - lo + 1);
  }
  return taps;
}

// `src` holds sw × sh RGBA pixels; the result dw × dh RGBX pixels. Empty when `stop` was set:
// it is looked at every row, so a reply nobody will take does not hold up the quit.
inline std::vector<uint8_t> resampleRgba(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh,
                                         const std::atomic<bool>* stop = nullptr) {
  auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  const ResampleTaps tx = resampleTaps(sw, dw);
  const ResampleTaps ty = resampleTaps(sh, dh);
  std::vector<float> mid(static_cast<size_t>(dw) * sh * 3);
  for (int y = 0; y < sh; ++y) {
    if (stopped()) return {};
    const uint8_t* row = src.data() + static_cast<size_t>(y) * sw * 4;
    float* m = mid.data() + static_cast<size_t>(y) * dw * 3;
    for (int x = 0; x < dw; ++x) {
      const float* w = tx.weights.data() + tx.offset[x];
      const uint8_t* p = row + static_cast<size_t>(tx.first[x]) * 4;
      float r = 0, g = 0, b = 0;
      for (int k = 0; k < tx.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      m[x * 3] = r;
      m[x * 3 + 1] = g;
      m[x * 3 + 2] = b;
    }
  }
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
  std::vector<float> acc(static_cast<size_t>(dw) * 3);
  for (int y = 0; y < dh; ++y) {
    if (stopped()) return {};
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weights.data() + ty.offset[y];
    float* a = acc.data();
    const size_t n = acc.size();
    for (int k = 0; k < ty.count[y]; ++k) {
      const float* m = mid.data() + static_cast<size_t>(ty.first[y] + k) * dw * 3;
      const float wk = w[k];
      for (size_t i = 0; i < n; ++i) a[i] += wk * m[i];
    }
    uint8_t* o = out.data() + static_cast<size_t>(y) * dw * 4;
    for (int x = 0; x < dw; ++x) {
      for (int c = 0; c < 3; ++c) o[x * 4 + c] = static_cast<uint8_t>(std::clamp(acc[x * 3 + c] + 0.5f, 0.0f, 255.0f));
      o[x * 4 + 3] = 255;
    }
  }
  return out;
}

}  // namespace quorvel::aegp
