/*
 * Draws grey masks, wraps bytes as masks and resizes them. Resizing prefers the smooth image
 * scaler and otherwise goes through the same drawing routine as any other mask.
 */
#include "face/mask_raster.h"

#include <algorithm>

#include "frame/image_ops.h"

namespace quorvel::vision {

namespace {
// Negative sizes count as 0, since casting them directly would wrap to a huge allocation.
size_t byteCount(int w, int h) { return static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)); }
}  // namespace

std::vector<uint8_t> rasterizeGrayMask(int width, int height, const std::function<void(GraySurface&)>& draw) {
  std::optional<GraySurface> surface = GraySurface::create(width, height);
  if (!surface) return std::vector<uint8_t>(byteCount(width, height), 0);
  draw(*surface);
  return std::move(surface->bytes().pixels);
}

std::optional<GrayMask> makeGrayCGImage(std::vector<uint8_t> from, int width, int height) {
  // The size check must come before the bytes are moved out.
  if (width <= 0 || height <= 0 || from.size() != byteCount(width, height)) return std::nullopt;
  return GrayMask{width, height, std::move(from)};
}

std::vector<uint8_t> scaleGrayCGImageToBytes(const GrayMask& image, int targetWidth, int targetHeight) {
  // Enlarged masks are interpolated smoothly (bicubic), so a model's cells do not show as a grid.
  if (targetWidth >= image.width && targetHeight >= image.height && image.width > 0 && image.height > 0 &&
      image.pixels.size() == byteCount(image.width, image.height)) {
    GrayMask enlarged = scale(image, targetWidth, targetHeight);
    if (enlarged.width == targetWidth && enlarged.height == targetHeight) return std::move(enlarged.pixels);
  }
  // Reached when either side shrinks, such as 100 × 100 to 200 × 50, when the image's byte count
  // does not match its size, or when the scaler returns another size.
  return rasterizeGrayMask(targetWidth, targetHeight, [&](GraySurface& s) {
    s.drawImage(image, {0, 0, static_cast<double>(targetWidth), static_cast<double>(targetHeight)});
  });
}

}  // namespace quorvel::vision
