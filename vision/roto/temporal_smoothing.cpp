#include "roto/temporal_smoothing.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "roto/mask_math.h"
#include "roto/parallel_bands.h"

namespace quorvel::vision {

namespace {

// The frame's refined value m averaged with its neighbours' raw masks, summed in window order,
// the frame itself contributing m with weight 1.
template <class WeightOf, class RawOf>
inline float windowAverage(size_t frames, size_t current, float m, const WeightOf& weightOf, const RawOf& rawOf) {
  float numerator = 0.0f;
  float weight = 0.0f;
  for (size_t j = 0; j < frames; ++j) {
    if (j == current) {
      numerator += m;
      weight += 1.0f;
      continue;
    }
    const float wt = weightOf(j);
    numerator += wt * rawOf(j);
    weight += wt;
  }
  return weight > 0.0f ? std::min(numerator / weight, 1.0f) : m;
}

// A window whose guides and raw masks are all held as bytes.
constexpr size_t kMaxByteFrames = 8;
struct ByteWindow {
  std::array<const uint8_t*, kMaxByteFrames> guide{};
  std::array<const uint8_t*, kMaxByteFrames> raw{};
  std::array<const float*, kMaxByteFrames> weightOfStep{};  // indexed by byte difference
  size_t current = 0;
};

// Smooths out[from … to) over a window of `Frames` frames given as bytes. The frame count is
// known here, so the neighbours' planes stay in registers. Where every frame agrees on clear
// background or solid matte the average is that value: a run of such pixels is found from the
// bytes a block at a time, and most of a frame is clear background or solid matte.
template <size_t Frames>
void smoothFromBytes(const ByteWindow& window, float* out, size_t from, size_t to) {
  constexpr size_t kBlock = 32;
  const size_t current = window.current;
  std::array<const uint8_t*, Frames> guide, raw;
  std::array<const float*, Frames> weightOfStep;
  std::copy_n(window.guide.begin(), Frames, guide.begin());
  std::copy_n(window.raw.begin(), Frames, raw.begin());
  std::copy_n(window.weightOfStep.begin(), Frames, weightOfStep.begin());
  const uint8_t* own = guide[current];
  size_t i = from;
  while (i < to) {
    const size_t blockEnd = std::min(i + kBlock, to);
    unsigned anySet = 0, allSet = 255;
    bool zeros = true, ones = true;
    for (size_t k = i; k < blockEnd; ++k) {
      zeros = zeros && out[k] == 0.0f;
      ones = ones && out[k] == 1.0f;
    }
    for (size_t j = 0; j < Frames; ++j) {
      if (j == current) continue;
      for (size_t k = i; k < blockEnd; ++k) {
        anySet |= raw[j][k];
        allSet &= raw[j][k];
      }
    }
    if ((zeros && anySet == 0) || (ones && allSet == 255)) {
      i = blockEnd;
      continue;
    }
    for (; i < blockEnd; ++i) {
      const float m = out[i];
      if (m == 0.0f || m == 1.0f) {
        const unsigned solid = m == 0.0f ? 0u : 255u;
        bool agree = true;
        for (size_t j = 0; j < Frames; ++j) agree = agree && (j == current || raw[j][i] == solid);
        if (agree) continue;
      }
      const int byte = own[i];
      out[i] = windowAverage(
          Frames, current, m, [&](size_t j) { return weightOfStep[j][byte - guide[j][i]]; },
          [&](size_t j) { return static_cast<float>(raw[j][i]) * (1.0f / 255.0f); });
    }
  }
}

}  // namespace

std::vector<float> smoothMaskTemporally(std::vector<float> mask, const std::vector<WindowFrameView>& window,
                                        size_t current, float strength) {
  if (window.size() < 2 || current >= window.size()) return mask;
  const size_t n = mask.size();
  const size_t frames = window.size();
  const float f = strength / 100.0f;
  const float sigma = 1.35f * f + 0.55f;
  const float spread = 0.085f * f + 0.045f;
  const float sharpness = 1.0f / std::max(spread * spread, 0.00001f);

  std::vector<float> temporal(frames);
  for (size_t j = 0; j < frames; ++j) {
    const float dj = static_cast<float>(j) - static_cast<float>(current);
    temporal[j] = std::exp(-0.5f * dj * dj / (sigma * sigma)) * f;
  }
  // Luminance planes hold bytes / 255, so a luminance difference is one of 511 steps: the weights
  // of those steps are worked out once per neighbour (index: byte difference + 255).
  std::vector<std::array<float, 511>> stepWeight(frames);
  for (size_t j = 0; j < frames; ++j) {
    for (int k = -255; k <= 255; ++k) {
      const float d = static_cast<float>(k) * (1.0f / 255.0f);
      stepWeight[j][static_cast<size_t>(k + 255)] = temporal[j] * std::exp(-sharpness * d * d);
    }
  }
  // The neighbours' planes as plain pointers, so the loops below read them without going through
  // the views for every pixel.
  std::vector<const float*> raw(frames), guide(frames), weightOfStep(frames);
  std::vector<const uint8_t*> bytes(frames, nullptr), rawBytes(frames, nullptr);
  for (size_t j = 0; j < frames; ++j) {
    raw[j] = window[j].rawMask->data();
    guide[j] = window[j].guide != nullptr ? window[j].guide->data() : nullptr;
    weightOfStep[j] = stepWeight[j].data() + 255;
    if (window[j].guideBytes != nullptr && window[j].guideBytes->size() == n) bytes[j] = window[j].guideBytes->data();
    if (window[j].rawBytes != nullptr && window[j].rawBytes->size() == n) rawBytes[j] = window[j].rawBytes->data();
  }
  auto present = [](const uint8_t* b) { return b != nullptr; };
  const bool haveBytes = std::all_of(bytes.begin(), bytes.end(), present);
  const bool haveRawBytes = haveBytes && std::all_of(rawBytes.begin(), rawBytes.end(), present);

  // Each value depends on the mask only at its own pixel, so the mask is smoothed in its own
  // storage.
  float* out = mask.data();
  auto agreesOnSolid = [&](size_t i, float m) {
    if (m != 0.0f && m != 1.0f) return false;
    for (size_t j = 0; j < frames; ++j) {
      if (j != current && raw[j][i] != m) return false;
    }
    return true;
  };
  if (haveRawBytes && frames <= kMaxByteFrames) {
    ByteWindow bw;
    bw.current = current;
    std::copy(bytes.begin(), bytes.end(), bw.guide.begin());
    std::copy(rawBytes.begin(), rawBytes.end(), bw.raw.begin());
    std::copy(weightOfStep.begin(), weightOfStep.end(), bw.weightOfStep.begin());
    forEachBand(
        static_cast<int>(n),
        [&](int begin, int end) {
          const size_t from = static_cast<size_t>(begin), to = static_cast<size_t>(end);
          switch (frames) {
            case 2: smoothFromBytes<2>(bw, out, from, to); break;
            case 3: smoothFromBytes<3>(bw, out, from, to); break;
            case 4: smoothFromBytes<4>(bw, out, from, to); break;
            case 5: smoothFromBytes<5>(bw, out, from, to); break;
            case 6: smoothFromBytes<6>(bw, out, from, to); break;
            case 7: smoothFromBytes<7>(bw, out, from, to); break;
            default: smoothFromBytes<8>(bw, out, from, to); break;
          }
        },
        16384);
    return mask;
  }
  if (haveBytes) {
    forEachBand(
        static_cast<int>(n),
        [&](int begin, int end) {
          const uint8_t* own = bytes[current];
          for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            const float m = out[i];
            if (agreesOnSolid(i, m)) continue;
            const int byte = own[i];
            out[i] = windowAverage(
                frames, current, m, [&](size_t j) { return weightOfStep[j][byte - bytes[j][i]]; },
                [&](size_t j) { return raw[j][i]; });
          }
        },
        16384);
    return mask;
  }
  forEachBand(
      static_cast<int>(n),
      [&](int begin, int end) {
        const float* g = guide[current];
        for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
          const float m = out[i];
          if (agreesOnSolid(i, m)) continue;
          const int byte = quantisedByte(g[i]);
          auto weightOf = [&](size_t j) {
            const float gj = guide[j][i];
            const int byteJ = byte < 0 ? -1 : quantisedByte(gj);
            if (byteJ >= 0) return weightOfStep[j][byte - byteJ];
            const float d = g[i] - gj;
            return temporal[j] * std::exp(-sharpness * d * d);
          };
          out[i] = windowAverage(frames, current, m, weightOf, [&](size_t j) { return raw[j][i]; });
        }
      },
      16384);
  return mask;
}

}  // namespace quorvel::vision
