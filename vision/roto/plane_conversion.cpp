/*
 * Converts frames and bytes to float planes, and planes back to mask images. A frame or plane that
 * cannot be used yields zeros of the requested size, not an error.
 */
#include "roto/plane_conversion.h"

#include <algorithm>
#include <cstddef>

#include "frame/image_ops.h"
#include "roto/mask_math.h"

namespace quorvel::vision {

namespace {

std::vector<float> zeros(int width, int height) {
  // A negative side counts as 0; cast to size_t as it stands, it would become a huge length.
  return std::vector<float>(static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0)), 0.0f);
}

std::vector<float> planeOf(const GrayMask& grey, int width, int height) {
  if (grey.width != width || grey.height != height) return zeros(width, height);
  return renderFloatPlane(grey).values;
}

}  // namespace

std::vector<float> renderGrayFloatPlane(const PixelBuffer& frame, int width, int height) {
  if (frame.empty() || width <= 0 || height <= 0) return zeros(width, height);
  if (frame.width() == width && frame.height() == height) return planeOf(renderGrayMask(frame), width, height);
  return planeOf(renderGrayMask(scale(frame, width, height)), width, height);
}

std::vector<float> unitPlaneOfBytes(const std::vector<uint8_t>& bytes) {
  std::vector<float> plane(bytes.size());
  // Multiplied, not divided: quantisedByte compares a value with this same product for exact
  // equality, and a quotient could differ in the last bit.
  constexpr float kByte = 1.0f / 255.0f;
  for (size_t i = 0; i < bytes.size(); ++i) plane[i] = static_cast<float>(bytes[i]) * kByte;
  return plane;
}

FloatPlane floatPlaneToMaskImage(const std::vector<float>& plane, int width, int height, int targetWidth,
                                 int targetHeight) {
  const size_t n = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0));
  if (plane.size() != n || n == 0) return FloatPlane::create(targetWidth, targetHeight, 0.0f);
  FloatPlane quantised{width, height, std::vector<float>(n)};
  constexpr float kByte = 1.0f / 255.0f;
  // A value of 0.5 gives 127.5, becomes byte 128 and is stored as about 0.50196. Rounding comes
  // before scaling, so resized values may fall between 1/255 steps.
  for (size_t i = 0; i < n; ++i) quantised.values[i] = static_cast<float>(unitToByte(plane[i])) * kByte;
  if (width == targetWidth && height == targetHeight) return quantised;
  return scale(quantised, targetWidth, targetHeight);
}

}  // namespace quorvel::vision
