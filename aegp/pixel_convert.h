// The host's rendered pixels (alpha, red, green, blue at 8, 16 or 32-bit float per channel) to
// 8-bit RGBA with opaque alpha, composited over the composition's background colour. These run
// on the host's main thread for every pixel, hence tight per-row loops.
// Included only by QuorvelAEGP.cpp (the plug-in's one unit) and its tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "host/aegp_host.h"

namespace quorvel::aegp {

// The background colour as bytes; black means no compositing at all.
struct Background {
  uint8_t r = 0, g = 0, b = 0;
  bool black() const { return r == 0 && g == 0 && b == 0; }
};

inline double roundHalfAway(double x) { return std::round(x); }

// A host colour channel (0-1) as a byte: not a positive finite number gives 0, 1 or more 255.
inline uint8_t colourByte(double c) {
  if (!(std::isfinite(c) && c > 0)) return 0;
  if (c >= 1) return 255;
  return static_cast<uint8_t>(roundHalfAway(c * 255.0));
}

inline uint8_t over8(uint8_t c, uint8_t a, uint8_t bg) {
  if (bg == 0 || a == 255) return c;
  return static_cast<uint8_t>(std::min(255, c + ((255 - a) * bg + 127) / 255));
}

// Each routine reads h rows of w pixels, rows row_bytes apart, and writes w × h × 4 bytes.
inline void convert8(const uint8_t* base, size_t row_bytes, int w, int h, Background bg, uint8_t* out) {
  for (int y = 0; y < h; ++y) {
    const auto* px = reinterpret_cast<const AEGP_Pixel8*>(base + static_cast<size_t>(y) * row_bytes);
    uint8_t* o = out + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, o += 4) {
      o[0] = over8(px[x].red, px[x].alpha, bg.r);
      o[1] = over8(px[x].green, px[x].alpha, bg.g);
      o[2] = over8(px[x].blue, px[x].alpha, bg.b);
      o[3] = 255;
    }
  }
}

// 16-bit channels run 0-32768; values above are clamped.
inline uint8_t from16(uint16_t v) { return static_cast<uint8_t>((std::min<uint32_t>(v, 32768) * 255 + 16384) >> 15); }

inline void convert16(const uint8_t* base, size_t row_bytes, int w, int h, Background bg, uint8_t* out) {
  for (int y = 0; y < h; ++y) {
    const auto* px = reinterpret_cast<const AEGP_Pixel16*>(base + static_cast<size_t>(y) * row_bytes);
    uint8_t* o = out + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, o += 4) {
      const uint8_t a = from16(px[x].alpha);
      o[0] = over8(from16(px[x].red), a, bg.r);
      o[1] = over8(from16(px[x].green), a, bg.g);
      o[2] = over8(from16(px[x].blue), a, bg.b);
      o[3] = 255;
    }
  }
}

inline bool positiveFinite(float v) { return std::isfinite(v) && v > 0.0f; }

// sRGB byte to linear light.
inline float byteToLinear(uint8_t byte) {
  const float x = static_cast<float>(byte) / 255.0f;
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

// Linear light to an sRGB byte; NaN, infinities and negatives give 0.
inline uint8_t linearToByte(float value) {
  if (value >= 1.0f) return 255;
  if (!positiveFinite(value)) return 0;
  const float v = value <= 0.0031308f ? value * 12.92f : 1.055f * std::pow(value, 1.0f / 2.4f) - 0.055f;
  if (v >= 1.0f) return 255;
  if (!(v > 0.0f)) return 0;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

// Float worlds are linear light, premultiplied; the background is added in linear light too.
inline void convert32(const uint8_t* base, size_t row_bytes, int w, int h, Background bg, uint8_t* out) {
  const bool black = bg.black();
  const float lr = byteToLinear(bg.r), lg = byteToLinear(bg.g), lb = byteToLinear(bg.b);
  for (int y = 0; y < h; ++y) {
    const auto* px = reinterpret_cast<const AEGP_PixelFloat*>(base + static_cast<size_t>(y) * row_bytes);
    uint8_t* o = out + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, o += 4) {
      const float a = px[x].alpha;
      const float k = positiveFinite(a) ? 1.0f - std::min(a, 1.0f) : 1.0f;
      const float r = positiveFinite(px[x].red) ? px[x].red : 0.0f;
      const float g = positiveFinite(px[x].green) ? px[x].green : 0.0f;
      const float b = positiveFinite(px[x].blue) ? px[x].blue : 0.0f;
      o[0] = linearToByte(black ? r : r + lr * k);
      o[1] = linearToByte(black ? g : g + lg * k);
      o[2] = linearToByte(black ? b : b + lb * k);
      o[3] = 255;
    }
  }
}

}  // namespace quorvel::aegp
