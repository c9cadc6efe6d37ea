// Registration of two frames over crops around a planar region: the reference frame is cut to
// refRect and the current frame to currRect (bottom-left-origin pixel rectangles), each moved to
// the origin, and one registration request carries the reference corners into the current frame
// (crop offsets added back). Nothing when the request gives no answer or a non-finite one.
//
// The region routines below register the pixels inside the region's quad (and, with
// options.surround, the surface around it where that moves with it), over luma pyramids built
// once per frame, so a background that moves otherwise has no say.
#pragma once

#include <optional>

#include "frame/image_types.h"
#include "frame/region_registration.h"
#include "tracking/quad_geometry.h"

namespace quorvel::vision {

// The frame's pixels inside `rect` (bottom-left origin) as an image of the rect's size whose
// lower-left pixel is the rect's origin; parts outside the frame are zero.
PixelBuffer makeCroppedCI(const PixelBuffer& pb, const CropRect& rect);

std::optional<Quad> runCroppedHomography(const PixelBuffer& refPb, const CropRect& refRect, const Quad& refCorners,
                                         const PixelBuffer& currPb, const CropRect& currRect);

std::optional<Quad> runCroppedTranslation(const PixelBuffer& refPb, const CropRect& refRect, const Quad& refCorners,
                                          const PixelBuffer& currPb, const CropRect& currRect);

// `refCorners` of the reference frame carried into the current frame by a homography of the
// region alone, refined from the one that maps them onto `guess`; with `search`, the region is
// first looked for around the guess.
std::optional<Quad> runRegionHomography(const LumaPyramid& refPyr, const Quad& refCorners, const LumaPyramid& currPyr,
                                        const Quad& guess, const RegionRegistrationOptions& options = {});

// `refCorners` shifted by the translation of the region alone from the reference frame into the
// current one.
std::optional<Quad> runRegionTranslation(const LumaPyramid& refPyr, const Quad& refCorners, const LumaPyramid& currPyr);

}  // namespace quorvel::vision
