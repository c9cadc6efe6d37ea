// The mask utilities of the face targets: drawing into a fresh grey bitmap, wrapping bytes as a
// grey image, and resampling a grey image to another size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "frame/drawing.h"
#include "frame/image_types.h"

namespace quorvel::vision {

// width · height bytes: a zero-filled antialiased grey bitmap handed to `draw`, read back after
// drawing (rows top to bottom). When the bitmap cannot be made the zero bytes come back undrawn.
std::vector<uint8_t> rasterizeGrayMask(int width, int height, const std::function<void(GraySurface&)>& draw);

// The bytes as a grey image of width × height (one byte a pixel, `width` bytes a row); nothing
// when the sizes are not positive or the byte count does not match.
std::optional<GrayMask> makeGrayCGImage(std::vector<uint8_t> from, int width, int height);

// The image drawn with high-quality interpolation over the whole of a zero-filled
// targetWidth × targetHeight grey bitmap; its bytes.
std::vector<uint8_t> scaleGrayCGImageToBytes(const GrayMask& image, int targetWidth, int targetHeight);

}  // namespace quorvel::vision
