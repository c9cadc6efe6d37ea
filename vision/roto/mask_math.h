// Scalar helpers of the matte filters, in single precision like every filter here.
//
// clamp(x, low, high) takes the max with low first, then the min with high.
// smoothstep(edge0, edge1, x): Hermite step t²(3 − 2t) of t = clamp((x − edge0) / (edge1 − edge0));
// when the edges coincide (|edge1 − edge0| < 1e-6) it is a hard step: 1 from edge1 on, else 0.
// Edges may be given in falling order (smoothstep(0.94, 0.5, x) rises as x falls).
#pragma once

#include <algorithm>
#include <cmath>

namespace quorvel::vision {

inline float clamp(float x, float low, float high) { return std::min(std::max(x, low), high); }

inline float smoothstep(float edge0, float edge1, float x) {
  if (std::fabs(edge1 - edge0) < 0.000001f) return x >= edge1 ? 1.0f : 0.0f;
  float t = clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// A [0, 1] value as a byte: round(value × 255) with halves away from zero, clamped to 0…255.
// (The fraction test is exact for these magnitudes and, unlike a call to round, vectorises.)
inline unsigned char unitToByte(float value) {
  const float scaled = value * 255.0f;
  if (!(scaled > 0.0f)) return 0;  // also NaN
  if (scaled >= 255.0f) return 255;
  const int whole = static_cast<int>(scaled);
  return static_cast<unsigned char>(whole + (scaled - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// The byte a plane value came from (value = byte × (1 / 255), as planes made from bytes hold
// them), or −1 for any other value.
inline int quantisedByte(float value) {
  const float scaled = value * 255.0f;
  if (!(scaled >= 0.0f && scaled <= 255.0f)) return -1;
  const int byte = static_cast<int>(scaled + 0.5f);
  return static_cast<float>(byte) * (1.0f / 255.0f) == value ? byte : -1;
}

}  // namespace quorvel::vision
