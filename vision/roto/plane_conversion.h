// Moving a mask or a frame between images and float planes, through 8-bit grey as the matte
// movie stores it, so every plane the filters see is quantised to 1/255 steps.
//
// renderGrayFloatPlane: the frame scaled to width × height (when its size differs), rendered to
// grey bytes (its Rec. 709 luma) and read back as byte × (1 / 255). An empty frame gives
// width × height zeros.
// floatPlaneToMaskImage: the plane's values quantised to bytes (round half away from zero,
// clamped to 0…255) and made a mask image of the target size (scaled when the sizes differ).
// Mask images are FloatPlanes of the frame's size with values in [0, 1].
// unitPlaneOfBytes: each byte × (1 / 255), the values renderFloatPlane gives for the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/image_types.h"

namespace quorvel::vision {

std::vector<float> renderGrayFloatPlane(const PixelBuffer& frame, int width, int height);

std::vector<float> unitPlaneOfBytes(const std::vector<uint8_t>& bytes);

FloatPlane floatPlaneToMaskImage(const std::vector<float>& plane, int width, int height, int targetWidth,
                                 int targetHeight);

}  // namespace quorvel::vision
