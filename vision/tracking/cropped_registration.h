// Registration of two frames over crops around a planar region: the reference frame is cut to
// refRect and the current frame to currRect (bottom-left-origin pixel rectangles), each moved to
// the origin, and one registration request carries the reference corners into the current frame
// (crop offsets added back). Nothing when the request gives no answer or a non-finite one.
#pragma once

#include <optional>

#include "frame/image_types.h"
#include "tracking/quad_geometry.h"

namespace quorvel::vision {

// The frame's pixels inside `rect` (bottom-left origin) as an image of the rect's size whose
// lower-left pixel is the rect's origin; parts outside the frame are zero.
PixelBuffer makeCroppedCI(const PixelBuffer& pb, const CropRect& rect);

std::optional<Quad> runCroppedHomography(const PixelBuffer& refPb, const CropRect& refRect, const Quad& refCorners,
                                         const PixelBuffer& currPb, const CropRect& currRect);

std::optional<Quad> runCroppedTranslation(const PixelBuffer& refPb, const CropRect& refRect, const Quad& refCorners,
                                          const PixelBuffer& currPb, const CropRect& currRect);

}  // namespace quorvel::vision
