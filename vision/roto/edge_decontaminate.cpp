/*
 * Writes a premultiplied BGRA frame whose soft edges borrow colour from nearby solid foreground. A
 * first pass samples source and matte into a half-size grid of weighted colours, box blurs then
 * spread those colours outward, and a last pass over the full frame blends them in where the matte
 * is partly transparent. The grid must be complete before that last pass, which only reads it.
 */
#include "roto/edge_decontaminate.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "roto/box_blur.h"
#include "roto/mask_math.h"
#include "roto/parallel_bands.h"

namespace quorvel::vision {

// The steps join without a jump: 960 / 240 gives 4, and 3360 would give 14. The radius counts grid
// cells, each about two pixels wide in frames of 128 or more.
int decontaminationGridRadius(int width) {
  if (width < 960) return 4;
  if (width < 3360) return width / 240;
  return 14;
}

void renderEdgeDecontaminatedAlpha(const PixelBuffer& source, const GrayMask& matte, PixelBuffer& out, int width,
                                   int height) {
  if (width <= 0 || height <= 0 || source.empty() || out.empty() || source.width() < width ||
      source.height() < height || out.width() < width || out.height() < height || matte.width != width ||
      matte.height != height || matte.pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
    return;
  }
  const int gw = std::max(width, 128) / 2;
  const int gh = std::max(height, 128) / 2;
  const size_t cells = static_cast<size_t>(gw) * static_cast<size_t>(gh);
  std::vector<float> red(cells, 0.0f), green(cells, 0.0f), blue(cells, 0.0f), weight(cells, 0.0f);

  for (int i = 0; i < gh; ++i) {
    // The product is widened to 64 bits before the division, and the cap keeps the sample inside
    // the frame.
    const int y = std::min(static_cast<int>(static_cast<long long>(height) * i / gh), height - 1);
    const uint8_t* srcRow = source.row(y);
    for (int j = 0; j < gw; ++j) {
      const int x = std::min(static_cast<int>(static_cast<long long>(width) * j / gw), width - 1);
      const float m = static_cast<float>(matte.at(x, y)) / 255.0f;
      // A matte byte of 204 (0.8) weighs nothing and 245 (about 0.96) weighs fully, so background
      // colour stays out of the grid.
      const float w = smoothstep(0.8f, 0.96f, m);
      if (w > 0.001f) {
        const size_t cell = static_cast<size_t>(i) * static_cast<size_t>(gw) + static_cast<size_t>(j);
        const uint8_t* px = srcRow + static_cast<size_t>(x) * 4;
        weight[cell] = w;
        blue[cell] = w * static_cast<float>(px[0]) / 255.0f;
        green[cell] = w * static_cast<float>(px[1]) / 255.0f;
        red[cell] = w * static_cast<float>(px[2]) / 255.0f;
      }
    }
  }
  const int radius = decontaminationGridRadius(width);
  // Colours already carry their weight, so all four planes need the same radius: blurred colour
  // over blurred weight is then the weighted mean, and empty cells do not darken it.
  red = boxBlurFloat2D(std::move(red), gw, gh, radius);
  green = boxBlurFloat2D(std::move(green), gw, gh, radius);
  blue = boxBlurFloat2D(std::move(blue), gw, gh, radius);
  weight = boxBlurFloat2D(std::move(weight), gw, gh, radius);

  forEachBand(height, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* srcRow = source.row(y);
      uint8_t* dstRow = out.row(y);
      const int gy = std::min(static_cast<int>(static_cast<long long>(gh) * y / height), gh - 1);
      for (int x = 0; x < width; ++x) {
        const uint8_t a = matte.at(x, y);
        uint8_t* dst = dstRow + static_cast<size_t>(x) * 4;
        if (a == 0) {
          dst[0] = dst[1] = dst[2] = dst[3] = 0;
          continue;
        }
        const uint8_t* px = srcRow + static_cast<size_t>(x) * 4;
        const float level = static_cast<float>(a) / 255.0f;
        float b = static_cast<float>(px[0]) / 255.0f;
        float g = static_cast<float>(px[1]) / 255.0f;
        float r = static_cast<float>(px[2]) / 255.0f;
        if (level < 0.94f) {
          const int gx = std::min(static_cast<int>(static_cast<long long>(gw) * x / width), gw - 1);
          const size_t cell = static_cast<size_t>(gy) * static_cast<size_t>(gw) + static_cast<size_t>(gx);
          const float w = weight[cell];
          // Also keeps the divisions below away from a zero weight.
          if (w > 0.015f) {
            // The edges are reversed, so the pull grows as the matte falls: none at 0.94, half at
            // 0.72, full from 0.5 down.
            const float t = smoothstep(0.94f, 0.5f, level);
            r += t * (clamp(red[cell] / w, 0.0f, 1.0f) - r);
            g += t * (clamp(green[cell] / w, 0.0f, 1.0f) - g);
            b += t * (clamp(blue[cell] / w, 0.0f, 1.0f) - b);
          }
        }
        // Colour is multiplied by the matte only after the blend, which works on unpremultiplied
        // values; alpha keeps the matte byte exactly.
        dst[0] = unitToByte(level * b);
        dst[1] = unitToByte(level * g);
        dst[2] = unitToByte(level * r);
        dst[3] = a;
      }
    }
  });
}

}  // namespace quorvel::vision
