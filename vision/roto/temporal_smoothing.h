// Steadies a matte over time: each pixel of the frame being refined is averaged with the raw
// masks of the other frames in the window, each weighted by its distance in frames (a Gaussian of
// σ = 1.35 · F + 0.55 frames, F = strength / 100) and by how alike the luminance is there
// (exp(−G · Δ²), G = 1 / (0.085 · F + 0.045)²), so a still background stops flickering while a
// pixel the subject moved across keeps its own value. The frame itself contributes its refined
// mask with weight 1. The result is capped at 1.
//
// `strength` is the --temporal-smoothing setting, 0…100; a window of fewer than two frames gives
// the mask back. Every plane holds the same number of values (the caller guarantees it). The
// mask is smoothed in its own storage (move in a mask that is not needed afterwards).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::vision {

struct WindowFrameView {
  const std::vector<float>* guide = nullptr;    // the frame's luminance
  const std::vector<float>* rawMask = nullptr;  // the frame's raw mask
  // The luminance as the bytes it was read from (guide = bytes / 255), when the caller keeps
  // them: each frame is a neighbour four times, and its bytes need not be recovered each time.
  const std::vector<uint8_t>* guideBytes = nullptr;
  // The raw mask as the bytes it was read from (rawMask = bytes / 255), likewise: with both kinds
  // of bytes for every frame, the neighbours are read a quarter as wide.
  const std::vector<uint8_t>* rawBytes = nullptr;
};

std::vector<float> smoothMaskTemporally(std::vector<float> mask, const std::vector<WindowFrameView>& window,
                                        size_t current, float strength);

}  // namespace quorvel::vision
